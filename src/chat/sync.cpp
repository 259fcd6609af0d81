// "sync": a client that was away catches up on the messages stored for it.
// The live path stays as it is, so a message may reach a client both live and
// in a sync; clients tell them apart by message_id.

#include <algorithm>
#include <vector>

#include "chat/handle_message.hpp"
#include "database/statements.hpp"
#include "logging/log.hpp"
#include "protocol/error_text.hpp"
#include "protocol/server_message.hpp"
#include "protocol/timestamp.hpp"

namespace wrenspeak::chat {

using server::OutboundMessage;

boost::asio::awaitable<void> handle_sync(const ClientMessage& message, server::ConnectionId connection_id,
                                         Context& chat) {
  auto& state = chat.app;
  auto& registry = state.registry;
  const auto user = registry.user_of(connection_id);
  if (!user) {
    // Answered, so that a client waiting for sync_done is not left hanging.
    registry.send_error(connection_id, protocol::error_text::authentication_required);
    co_return;
  }
  // Message ids are positive: a negative cursor asks for everything, as 0 does.
  const std::int64_t cursor = std::max<std::int64_t>(message.message_id.value_or(0), 0);
  auto page = co_await database::message_sync_page(*state.pool, *user, cursor);
  if (!page.ok()) {
    log::warn(log::target::message_handler, "Failed to load messages: {}", page.error.message);
    registry.send_error(connection_id, protocol::error_text::load_failed);
    co_return;
  }

  std::int64_t last_id = cursor;
  std::vector<std::int64_t> queued;
  queued.reserve(page.value->messages.size());
  bool gone = false;
  for (const auto& m : page.value->messages) {
    // A message counts as delivered only once it was queued for the
    // connection's live writer.
    gone = !registry.send_to_connection(
        connection_id, OutboundMessage::text(protocol::direct_message(m.sender_id, m.id, m.encrypted_body,
                                                            m.nonce, m.message_type,
                                                            protocol::format_timestamp(m.sent_at))));
    if (gone) break;  // nothing from here on reached a writer
    queued.push_back(m.id);
    last_id = m.id;
  }
  co_await database::message_mark_delivered_many(*state.pool, std::move(queued));
  if (!gone)
    registry.send_to_connection(connection_id,
                                OutboundMessage::text(protocol::sync_done(last_id, page.value->more)));
}

}  // namespace wrenspeak::chat
