// "sync": a client that was away catches up on the messages stored for it.
// The live path stays as it is, so a message may reach a client both live and
// in a sync; clients tell them apart by message_id. A page never ends past a
// message that is still being stored (see the statement), so `last_id` is a
// cursor that skips nothing.
//
// Cost: one page is loaded at a time (at most 200 messages and half the
// queue bound of bodies, or one larger message), and only while the
// connection's queue is less than half full; each message is queued only
// when it fits under that half. A client that does not read stops its own
// sync instead of filling the server's memory.

#include <algorithm>
#include <chrono>
#include <vector>

#include "chat/handle_message.hpp"
#include "database/statements.hpp"
#include "logging/log.hpp"
#include "protocol/error_text.hpp"
#include "protocol/server_message.hpp"
#include "protocol/timestamp.hpp"

namespace wrenspeak::chat {

using server::OutboundMessage;

boost::asio::awaitable<double> handle_sync(const ClientMessage& message, server::ConnectionId connection_id,
                                           Context& chat) {
  auto& state = chat.app;
  auto& registry = state.registry;
  const auto user = registry.user_of(connection_id);
  if (!user) {
    // Answered, so that a client waiting for sync_done is not left hanging.
    registry.send_error(connection_id, protocol::error_text::authentication_required);
    co_return 0;
  }
  // Message ids are positive: a negative cursor asks for everything, as 0 does.
  const std::int64_t cursor = std::max<std::int64_t>(message.message_id.value_or(0), 0);
  const auto queue = registry.queue_of(connection_id);
  const std::size_t room = state.limits.max_queue_bytes / 2;
  if (!queue || !co_await queue->wait_for_room(0, room)) co_return 0;
  // A device gets its own copies; a connection that is no device, the
  // messages written once for all.
  const auto device = registry.device_of(connection_id);
  auto page = co_await database::message_sync_page(*state.pool, *user, cursor, room, device);
  if (!page.ok()) {
    log::warn(log::target::message_handler, "Failed to load messages: {}", page.error.message);
    registry.send_error(connection_id, protocol::error_text::load_failed);
    co_return 0;
  }

  std::int64_t last_id = cursor;
  std::size_t bytes = 0;
  std::vector<std::int64_t> queued;
  queued.reserve(page.value->messages.size());
  bool gone = false;
  for (auto& m : page.value->messages) {
    // Without the time of sending in the schema, a message has the time
    // the live path would give it: now.
    auto frame = OutboundMessage::text(protocol::direct_message(
        m.sender_id, m.id, m.encrypted_body, m.nonce, m.message_type,
        protocol::format_timestamp(m.sent_at.value_or(std::chrono::system_clock::now())),
        m.client_id ? std::optional<std::string_view>(*m.client_id) : std::nullopt));
    frame.reply = true;
    bytes += frame.bytes();
    std::string().swap(m.encrypted_body);  // the frame holds it now
    // A message counts as delivered only once it was queued for the
    // connection's live writer.
    gone = !co_await queue->wait_for_room(frame.bytes(), room) || !queue->push(std::move(frame));
    if (gone) break;  // nothing from here on reached a writer
    queued.push_back(m.id);
    last_id = m.id;
  }
  co_await database::message_mark_delivered_many(*state.pool, std::move(queued));
  if (!gone) {
    auto done = OutboundMessage::text(protocol::sync_done(last_id, page.value->more));
    done.reply = true;
    queue->push(std::move(done));
  }
  co_return static_cast<double>(page.value->messages.size()) / 10 + static_cast<double>(bytes) / (16 * 1024);
}

}  // namespace wrenspeak::chat
