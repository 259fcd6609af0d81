#pragma once
// One client's connection, from the WebSocket upgrade to its clean-up.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "server/app_state.hpp"
#include "server/connection_id.hpp"
#include "server/connection_slots.hpp"

namespace wrenspeak::server {

// One accepted connection from WebSocket upgrade to clean-up. Never throws.
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket stream,
                                               ConnectionId connection_id,
                                               std::shared_ptr<AppState> state,
                                               ConnectionSlots::Slot slot);

}  // namespace wrenspeak::server
