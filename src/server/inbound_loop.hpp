#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/connection_context.hpp"

namespace wrenspeak::server {

// Reads one message at a time and awaits its handling before the next read,
// so a connection's requests are handled in arrival order. Reads no further
// request once the writer has ended or a shutdown began.
boost::asio::awaitable<void> inbound_loop(ConnectionContext& connection, AppState& state);

}  // namespace wrenspeak::server
