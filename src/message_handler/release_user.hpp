#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "server/app_state.hpp"

namespace wrenspeak::message_handler {

// Ends a user's presence through this connection: unbinds the user, marks the
// user offline and tells every other user. Does nothing while the user's
// binding names another (newer) connection, which keeps the user online.
boost::asio::awaitable<void> release_user(server::AppState& state, std::int64_t user_id,
                                          std::string_view connection_id);

}  // namespace wrenspeak::message_handler
