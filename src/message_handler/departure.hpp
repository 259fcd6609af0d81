#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/client_registry.hpp"

namespace wrenspeak::message_handler {

// A connection's entry is gone: releases its user where it was the last
// connection (this process's users, or the cluster's directory when several
// processes share the users).
boost::asio::awaitable<void> depart(server::AppState& state, server::ConnectionId connection_id,
                                    server::Departure departure);

}  // namespace wrenspeak::message_handler
