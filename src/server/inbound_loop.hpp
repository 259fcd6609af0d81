#pragma once
// A connection's reading side: one request read and handled at a time.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "server/app_state.hpp"
#include "server/connection_context.hpp"

namespace wrenspeak::server {

// Reads one message at a time and awaits its handling before the next read,
// so a connection's requests are handled in arrival order; answers pings and
// the client's close. Reads no further request once the writer has ended or
// a shutdown began.
boost::asio::awaitable<void> inbound_loop(std::shared_ptr<ConnectionContext> connection,
                                          AppState& state);

}  // namespace wrenspeak::server
