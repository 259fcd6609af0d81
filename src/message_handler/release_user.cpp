/*
 * Takes a user offline in order: registry binding, stored status, broadcast, each step finished
 * before the next begins.
 */
#include "message_handler/release_user.hpp"

#include "database/statements.hpp"
#include "logging/log.hpp"
#include "message_handler/server_message.hpp"

namespace wrenspeak::message_handler {

boost::asio::awaitable<void> release_user(server::AppState& state, std::int64_t user_id,
                                          std::string_view connection_id) {
  // Test and removal are one call made before the first suspension; a false result leaves the
  // database and other clients untouched.
  if (!state.registry.unbind_user_if(user_id, connection_id)) co_return;
  co_await database::user_set_offline(*state.pool, user_id);
  state.registry.broadcast_except(server::OutboundMessage::text(presence(user_id, "offline")),
                                  user_id);
  log::info(log::target::server, "User {} disconnected and set offline.", user_id);
}

}  // namespace wrenspeak::message_handler
