/*
 * Passes a typing signal or a chosen status from an authenticated connection on to the router; a
 * connection without a user is ignored without an answer.
 */
#include "chat/handle_message.hpp"
#include "protocol/error_text.hpp"

namespace wrenspeak::chat {

void handle_typing(const ClientMessage& message, server::ConnectionId connection_id, Context& chat) {
  const auto user = chat.app.registry.user_of(connection_id);
  if (!user || !message.to) return;
  chat.router->deliver(*message.to, routing::Typing{*user, message.is_typing.value_or(false)});
}

boost::asio::awaitable<void> handle_presence(const ClientMessage& message,
                                             server::ConnectionId connection_id, Context& chat) {
  auto& registry = chat.app.registry;
  const auto user = registry.user_of(connection_id);
  if (!user) co_return;
  // A request without a status counts as "online" and so passes the check below; an empty string
  // is not replaced and gets the error.
  const std::string_view status =
      message.status ? std::string_view(*message.status) : std::string_view("online");
  if (status != "online" && status != "offline" && status != "away") {
    registry.send_error(connection_id, protocol::error_text::invalid_status);
    co_return;
  }
  co_await chat.router->status_chosen(*user, std::string(status));
}

}  // namespace wrenspeak::chat
