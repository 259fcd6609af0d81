#pragma once
// What the server does with a connection's requests is not the transport's
// business: the inbound loop hands each decoded request, and the connection
// its end, to the handler the server was built with.

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "protocol/client_message.hpp"
#include "server/client_registry.hpp"
#include "server/connection_id.hpp"

namespace wrenspeak::server {

struct RequestHandler {
  // One decoded request; the connection reads its next one once this ends.
  std::function<boost::asio::awaitable<void>(protocol::ClientMessage, ConnectionId)> request;
  // The connection's entry left the registry (what it held comes with it).
  std::function<boost::asio::awaitable<void>(ConnectionId, Departure)> departure;
};

}  // namespace wrenspeak::server
