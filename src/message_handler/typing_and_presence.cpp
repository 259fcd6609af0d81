/*
 * Passes on short-lived signals: typing goes to one user, presence to every other user. Both need
 * an authenticated connection and are dropped silently without one.
 */
#include "cluster/cluster.hpp"
#include "message_handler/handle_message.hpp"
#include "message_handler/server_message.hpp"

namespace wrenspeak::message_handler {

using server::OutboundMessage;

void handle_typing(const ClientMessage& message, server::ConnectionId connection_id,
                   server::AppState& state) {
  auto& registry = state.registry;
  const auto user = registry.user_of(connection_id);
  // Without a recipient there is nobody to tell, and the sender gets no error.
  if (!user || !message.to) return;
  // A request that leaves the flag out means typing has stopped.
  const bool is_typing = message.is_typing.value_or(false);
  auto frame = OutboundMessage::text(typing(*user, is_typing));
  if (state.cluster)
    state.cluster->deliver(*message.to, std::move(frame), cluster::ForwardedTyping{{}, *user, is_typing});
  else
    registry.send_to_user(*message.to, std::move(frame));
}

boost::asio::awaitable<void> handle_presence(const ClientMessage& message,
                                             server::ConnectionId connection_id,
                                             server::AppState& state) {
  auto& registry = state.registry;
  const auto user = registry.user_of(connection_id);
  if (!user) co_return;
  const std::string_view status =
      message.status ? std::string_view(*message.status) : std::string_view("online");
  // The match is exact, so Online is refused. The check comes before either path, so both see only
  // these three values.
  if (status != "online" && status != "offline" && status != "away") {
    registry.send_error(connection_id, "Invalid status value.");
    co_return;
  }
  if (state.cluster) {
    co_await state.cluster->presence(*user, std::string(status));
    co_return;
  }
  // The version is taken before the suspension below; if the update turns out to be superseded,
  // the broadcast is skipped so that clients are not told an outdated status.
  const auto change = registry.status_change(*user);
  const auto turn =
      co_await state.status.apply(*user, change.version, database::StatusUpdate::status_text(status));
  if (!turn.superseded()) registry.broadcast_except(OutboundMessage::text(presence(*user, status)), *user);
}

}  // namespace wrenspeak::message_handler
