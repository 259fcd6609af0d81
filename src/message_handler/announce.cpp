/*
 * Waits for the versioned offline update to be applied through state.status, then broadcasts and
 * logs the change only if that update still counts.
 */
#include "message_handler/announce.hpp"

#include "logging/log.hpp"
#include "message_handler/server_message.hpp"

namespace wrenspeak::message_handler {

boost::asio::awaitable<void> announce_offline(server::AppState& state, server::StatusChange change,
                                              std::optional<server::ConnectionId> leaving) {
  const auto turn =
      co_await state.status.apply(change.user_id, change.version, database::StatusUpdate::offline());
  // Without this return, others would be told "offline" although a newer change had already
  // replaced it.
  if (turn.superseded()) co_return;
  state.registry.broadcast_except(server::OutboundMessage::text(presence(change.user_id, "offline")),
                                  change.user_id, leaving);
  log::info(log::target::server, "User {} disconnected and set offline.", change.user_id);
}

}  // namespace wrenspeak::message_handler
