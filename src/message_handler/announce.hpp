#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/client_registry.hpp"

namespace wrenspeak::message_handler {

// A user's last connection is gone (closed, or authenticated as someone
// else): stores "offline", tells every other user and logs it, unless a newer
// change of the user's status came first. `leaving`, when set, is a
// connection that spoke for the user until now and hears nothing of it.
boost::asio::awaitable<void> announce_offline(server::AppState& state, server::StatusChange change,
                                              std::optional<server::ConnectionId> leaving = {});

}  // namespace wrenspeak::message_handler
