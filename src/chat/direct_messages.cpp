#include "chat/handle_message.hpp"
#include "database/statements.hpp"
#include "logging/log.hpp"
#include "metrics/metrics.hpp"
#include "protocol/error_text.hpp"
#include "protocol/server_message.hpp"

namespace wrenspeak::chat {

using server::OutboundMessage;
namespace error_text = protocol::error_text;

namespace {

// 1 to 64 printable ASCII characters.
bool is_client_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

boost::asio::awaitable<void> handle_direct_message(const ClientMessage& message,
                                                   server::ConnectionId connection_id, Context& chat) {
  auto& state = chat.app;
  auto& registry = state.registry;
  const auto sender = registry.user_of(connection_id);
  if (!sender) {
    registry.send_error(connection_id, error_text::authentication_required);
    co_return;
  }
  if (!message.to) {
    registry.send_error(connection_id, error_text::recipient_required);
    co_return;
  }
  if (!message.encrypted_body) {
    registry.send_error(connection_id, error_text::body_required);
    co_return;
  }
  if (!message.nonce) {
    registry.send_error(connection_id, error_text::nonce_required);
    co_return;
  }
  std::optional<std::string_view> client_id;
  if (message.client_id) {
    if (!is_client_id(*message.client_id)) {
      registry.send_error(connection_id, error_text::invalid_client_id);
      co_return;
    }
    // Without the column a resend could not be told from a new message.
    if (!state.pool->batches().schema().client_id) {
      registry.send_error(connection_id, error_text::client_id_unsupported);
      co_return;
    }
    client_id = *message.client_id;
  }
  const std::int64_t to = *message.to;
  const std::string_view message_type =
      message.message_type ? std::string_view(*message.message_type) : std::string_view("text");

  const auto stored = co_await database::message_store(*state.pool, *sender, to, *message.encrypted_body,
                                                       *message.nonce, message_type, client_id);
  if (!stored.ok()) {
    metrics::messages_failed.add();
    log::warn(log::target::message_handler, "Failed to persist message: {}", stored.error.message);
    registry.send_error(connection_id, error_text::save_failed);
    co_return;
  }
  const std::int64_t message_id = stored.value->id;
  if (stored.value->duplicate) {
    // A resend of a stored message: answered as the first was, nothing
    // stored or forwarded again.
    registry.reply(connection_id,
                                OutboundMessage::text(protocol::message_sent(message_id, stored.value->receiver_id)));
    log::info(log::target::message_handler, "Message {} sent again by {}: stored once.", message_id, *sender);
    co_return;
  }
  metrics::messages_stored.add();
  registry.reply(connection_id, OutboundMessage::text(protocol::message_sent(message_id, to)));

  // Stamped delivered only when it reached the queue of a live writer of
  // this process (one that takes it from another process stamps it itself).
  if (chat.router->deliver(to, routing::DirectMessage{*sender, message_id, *message.encrypted_body,
                                                      *message.nonce, message_type, client_id})) {
    metrics::messages_forwarded.add();
    co_await database::message_mark_delivered(*state.pool, message_id);
  }
  log::info(log::target::message_handler, "Message {} routed: {} -> {}", message_id, *sender, to);
}

boost::asio::awaitable<void> handle_ack(const ClientMessage& message, server::ConnectionId connection_id,
                                        Context& chat) {
  const auto user = chat.app.registry.user_of(connection_id);
  if (!user || !message.message_id) co_return;
  // Only the message's receiver can mark it delivered.
  co_await database::message_mark_delivered_once(*chat.app.pool, *message.message_id, *user);
}

boost::asio::awaitable<void> handle_read(const ClientMessage& message, server::ConnectionId connection_id,
                                         Context& chat) {
  auto& state = chat.app;
  const auto reader = state.registry.user_of(connection_id);
  if (!reader || !message.message_id) co_return;
  const std::int64_t message_id = *message.message_id;
  co_await database::message_mark_read(*state.pool, message_id, *reader);
  const auto parties = co_await database::message_sender_lookup(*state.pool, message_id);
  if (!parties || parties->receiver_id != *reader) co_return;
  chat.router->deliver(parties->sender_id, routing::Receipt{message_id, *reader});
}

}  // namespace wrenspeak::chat
