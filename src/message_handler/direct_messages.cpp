/*
 * Stores a direct message, confirms it to its sender and forwards it, then handles the two reports
 * that come back from the receiver, delivered and read. Each handler takes the user from the
 * registry's binding of the connection, so the ids it acts for never come from the request.
 * Forwarding goes through the cluster when there is one and through the local registry otherwise.
 */
#include <chrono>

#include "cluster/cluster.hpp"
#include "database/statements.hpp"
#include "logging/log.hpp"
#include "message_handler/handle_message.hpp"
#include "message_handler/server_message.hpp"
#include "metrics/metrics.hpp"

namespace wrenspeak::message_handler {

using server::OutboundMessage;

boost::asio::awaitable<void> handle_direct_message(const ClientMessage& message,
                                                   server::ConnectionId connection_id,
                                                   server::AppState& state) {
  auto& registry = state.registry;
  const auto sender = registry.user_of(connection_id);
  if (!sender) {
    registry.send_error(connection_id, "Authentication required.");
    co_return;
  }
  // Each missing field gets its own error and ends the request before the database is touched.
  if (!message.to) {
    registry.send_error(connection_id, "Recipient 'to' field is required.");
    co_return;
  }
  if (!message.encrypted_body) {
    registry.send_error(connection_id, "Message body is required.");
    co_return;
  }
  if (!message.nonce) {
    registry.send_error(connection_id, "Message nonce is required.");
    co_return;
  }
  const std::int64_t to = *message.to;
  // A view into the request or into a literal, so it stays valid across the suspensions below only
  // while the caller keeps the message alive.
  const std::string_view message_type =
      message.message_type ? std::string_view(*message.message_type) : std::string_view("text");

  // The insert comes first because it yields the id that both the confirmation and the forwarded
  // frame carry; if it fails, the recipient sees nothing.
  const auto stored = co_await database::message_insert(*state.pool, *sender, to,
                                                        *message.encrypted_body, *message.nonce,
                                                        message_type);
  if (!stored.ok()) {
    metrics::messages_failed.add();
    log::warn(log::target::message_handler, "Failed to persist message: {}", stored.error.message);
    registry.send_error(connection_id, "Failed to save message.");
    co_return;
  }
  const std::int64_t message_id = *stored.value;
  metrics::messages_stored.add();
  // Confirms storage, not delivery: the sender gets this even when the recipient has no
  // connection.
  registry.send_to_connection(connection_id, OutboundMessage::text(message_sent(message_id, to)));

  // Stamped delivered only when it reached the queue of a live writer (of
  // this process: one that takes it from Redis stamps it itself).
  auto forward = OutboundMessage::text(direct_message(*sender, message_id, *message.encrypted_body,
                                                      *message.nonce, message_type,
                                                      format_timestamp(std::chrono::system_clock::now())));
  // The cluster gets the finished frame and also the separate fields. When this yields false the
  // message stays stored without the delivered stamp, and the sender is not told.
  const bool queued =
      state.cluster ? state.cluster->deliver(to, std::move(forward),
                                             cluster::ForwardedMessage{{}, *sender, message_id,
                                                                       *message.encrypted_body,
                                                                       *message.nonce,
                                                                       std::string(message_type)})
                    : registry.send_to_user(to, std::move(forward));
  if (queued) {
    metrics::messages_forwarded.add();
    co_await database::message_mark_delivered(*state.pool, message_id);
  }
  log::info(log::target::message_handler, "Message {} routed: {} -> {}", message_id, *sender, to);
}

boost::asio::awaitable<void> handle_ack(const ClientMessage& message, server::ConnectionId connection_id,
                                        server::AppState& state) {
  const auto user = state.registry.user_of(connection_id);
  // Acknowledgements without a user or an id are dropped without an error.
  if (!user || !message.message_id) co_return;
  // Only the message's receiver can mark it delivered.
  co_await database::message_mark_delivered_once(*state.pool, *message.message_id, *user);
}

boost::asio::awaitable<void> handle_read(const ClientMessage& message, server::ConnectionId connection_id,
                                         server::AppState& state) {
  auto& registry = state.registry;
  const auto reader = registry.user_of(connection_id);
  if (!reader || !message.message_id) co_return;
  const std::int64_t message_id = *message.message_id;
  co_await database::message_mark_read(*state.pool, message_id, *reader);
  const auto parties = co_await database::message_sender_lookup(*state.pool, message_id);
  // The receipt goes out only for the message's own receiver. For a message from user 3 to user 8,
  // a read by 8 notifies 3, while a read by 5 or an unknown id ends here.
  if (!parties || parties->receiver_id != *reader) co_return;
  auto receipt = OutboundMessage::text(read_receipt(message_id, *reader));
  if (state.cluster)
    state.cluster->deliver(parties->sender_id, std::move(receipt),
                           cluster::ForwardedReceipt{{}, message_id, *reader});
  else
    registry.send_to_user(parties->sender_id, std::move(receipt));
}

}  // namespace wrenspeak::message_handler
