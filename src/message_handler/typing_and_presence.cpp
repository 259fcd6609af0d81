#include "database/statements.hpp"
#include "message_handler/handle_message.hpp"
#include "message_handler/server_message.hpp"

namespace wrenspeak::message_handler {

using server::OutboundMessage;

void handle_typing(const ClientMessage& message, std::string_view connection_id,
                   server::AppState& state) {
  auto& registry = state.registry;
  const auto user = registry.user_of(connection_id);
  if (!user || !message.to) return;
  if (const auto recipient = registry.connection_of(*message.to))
    registry.send_to_connection(*recipient,
                                OutboundMessage::text(typing(*user, message.is_typing.value_or(false))));
}

boost::asio::awaitable<void> handle_presence(const ClientMessage& message,
                                             std::string_view connection_id,
                                             server::AppState& state) {
  auto& registry = state.registry;
  const auto user = registry.user_of(connection_id);
  if (!user) co_return;
  const std::string_view status =
      message.status ? std::string_view(*message.status) : std::string_view("online");
  if (status != "online" && status != "offline" && status != "away") {
    registry.send_error(connection_id, "Invalid status value.");
    co_return;
  }
  co_await database::user_set_status(*state.pool, status, *user);
  registry.broadcast_except(OutboundMessage::text(presence(*user, status)), *user);
}

}  // namespace wrenspeak::message_handler
