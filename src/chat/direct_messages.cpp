// "message", "ack" and "read": a direct message stored and forwarded (once
// for all of the recipient's connections, or a copy per device), delivery
// stamped, read receipts to the sender.

// g++ 12, inlining Asio's coroutine frame allocation here, takes the
// frames' own operator delete for a mismatched one: a false report.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <iterator>

#include "chat/handle_message.hpp"
#include "database/devices.hpp"
#include "database/statements.hpp"
#include "logging/log.hpp"
#include "metrics/metrics.hpp"
#include "protocol/device_message.hpp"
#include "protocol/error_text.hpp"
#include "protocol/server_message.hpp"

namespace wrenspeak::chat {

using server::OutboundMessage;
namespace error_text = protocol::error_text;

namespace {

// A non-empty list of copies, each naming one device once, with its body
// and nonce, and no body of the message's own beside them.
bool are_copies(const ClientMessage& message) {
  if ((message.malformed & ClientMessage::copies_malformed) || !message.copies || message.copies->empty() ||
      message.encrypted_body || message.nonce)
    return false;
  std::vector<std::int64_t> devices;
  for (const auto& c : *message.copies) {
    if (!c.device_id || *c.device_id <= 0 || !c.encrypted_body || !c.nonce) return false;
    devices.push_back(*c.device_id);
  }
  std::sort(devices.begin(), devices.end());
  return std::adjacent_find(devices.begin(), devices.end()) == devices.end();
}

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
  // Written once per device of the recipient, or once for all.
  const bool with_copies = message.copies || (message.malformed & ClientMessage::copies_malformed);
  if (with_copies) {
    if (!state.pool->batches().schema().devices) {
      registry.send_error(connection_id, error_text::devices_unsupported);
      co_return;
    }
    if (!are_copies(message)) {
      registry.send_error(connection_id, error_text::invalid_copies);
      co_return;
    }
  } else if (!message.encrypted_body) {
    registry.send_error(connection_id, error_text::body_required);
    co_return;
  } else if (!message.nonce) {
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

  std::vector<database::MessageCopy> copies;
  std::vector<routing::Copy> routed;
  if (with_copies) {
    for (const auto& c : *message.copies) {
      copies.push_back({*c.device_id, *c.encrypted_body, *c.nonce});
      routed.push_back({*c.device_id, *c.encrypted_body, *c.nonce});
    }
  }
  // With copies the message's own body and nonce are empty, not NULL: the
  // columns are NOT NULL on every schema.
  const std::string_view body = with_copies ? std::string_view("") : std::string_view(*message.encrypted_body);
  const std::string_view nonce = with_copies ? std::string_view("") : std::string_view(*message.nonce);

  // Copies are stored only if they are for exactly the recipient's current
  // devices (to oneself, one's own but the sending one), as the storing
  // transaction reads them: a sender whose list is out of date is told
  // what to add and what to drop.
  const std::int64_t unwritten = to == *sender ? registry.device_of(connection_id).value_or(0) : 0;
  const auto stored = co_await database::message_store(*state.pool, *sender, to, body, nonce, message_type,
                                                       client_id, copies, unwritten);
  if (!stored.ok()) {
    metrics::messages_failed.add();
    log::warn(log::target::message_handler, "Failed to persist message: {}", stored.error.message);
    registry.send_error(connection_id, error_text::save_failed);
    co_return;
  }
  if (const auto& m = stored.value->mismatch) {
    registry.reply(connection_id, OutboundMessage::text(protocol::devices_mismatch(to, m->missing, m->extra, client_id)));
    co_return;
  }
  const std::int64_t message_id = stored.value->id;
  if (stored.value->duplicate) {
    // A resend of a stored message: answered as the first was, and stored
    // once. Forwarded again only if it never reached its recipient (the
    // first attempt's answer or route was lost), as it was stored.
    const auto receiver = stored.value->receiver_id;
    registry.reply(connection_id, OutboundMessage::text(protocol::message_sent(message_id, receiver)));
    log::info(log::target::message_handler, "Message {} sent again by {}: stored once.", message_id, *sender);
    const auto& first = stored.value->undelivered;
    if (!first) co_return;
    // A message written per device is forwarded with its stored copies.
    std::vector<database::StoredCopy> stored_copies;
    if (state.pool->batches().schema().devices) {
      auto found = co_await database::copies_of(*state.pool, message_id);
      if (found.ok()) stored_copies = std::move(*found.value);
    }
    std::vector<routing::Copy> again;
    for (const auto& c : stored_copies) again.push_back({c.device_id, c.encrypted_body, c.nonce});
    if (chat.router->deliver(receiver, routing::DirectMessage{*sender, message_id, first->encrypted_body, first->nonce,
                                                              first->message_type, client_id, again})) {
      metrics::messages_forwarded.add();
      co_await database::message_mark_delivered(*state.pool, message_id);
    }
    co_return;
  }
  metrics::messages_stored.add();
  registry.reply(connection_id, OutboundMessage::text(protocol::message_sent(message_id, to)));
  // Those of the recipient's devices that are offline are woken.
  std::vector<std::int64_t> copy_devices;
  copy_devices.reserve(copies.size());
  for (const auto& c : copies) copy_devices.push_back(c.device_id);
  chat.push->stored(to, std::move(copy_devices));

  // Stamped delivered only when it reached the queue of a live writer of
  // this process (one that takes it from another process stamps it itself).
  if (chat.router->deliver(to, routing::DirectMessage{*sender, message_id, body, nonce, message_type, client_id,
                                                      routed})) {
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
