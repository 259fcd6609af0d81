#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "server/app_state.hpp"
#include "server/websocket.hpp"

namespace wrenspeak::server {

// Reads one message at a time and awaits its handling before the next read,
// so a connection's requests are handled in arrival order.
boost::asio::awaitable<void> inbound_loop(std::shared_ptr<WebSocket> socket,
                                          std::string connection_id,
                                          std::shared_ptr<AppState> state);

}  // namespace wrenspeak::server
