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

// What a request costs of its connection's request rate, in requests (a
// ping costs one), and whether it is announced to others: at most a few of
// those go at once however full the bucket.
struct RequestCost {
  double tokens = 1;
  bool announced = false;
};

struct RequestHandler {
  // What a request costs before it is carried out.
  std::function<RequestCost(const protocol::ClientMessage&)> cost;
  // One decoded request; the connection reads its next one once this ends.
  // What it turned out to cost beyond that (the rows it read) is charged to
  // the connection afterwards.
  std::function<boost::asio::awaitable<double>(protocol::ClientMessage, ConnectionId)> request;
  // The connection's entry left the registry (what it held comes with it).
  std::function<boost::asio::awaitable<void>(ConnectionId, Departure)> departure;
};

}  // namespace wrenspeak::server
