// A user's contacts: "contact_add" and "contact_remove" change the user's own
// list (the rows (me, X)); "roster" shows it. With presence scoped to
// contacts, a pair that both list each other hears of each other's presence.
//
// Cost: each request a few statements (the account looked up, the list
// counted, the row written, the pair read back); a list holds at most
// MAX_CONTACTS; a roster is one statement and one frame of at most that many.
// A user may add CONTACT_ADDS_PER_HOUR contacts an hour (100): a stranger's
// name shows in the roster once added, so the directory of users cannot be
// read at speed.

#include "chat/handle_message.hpp"
#include "database/statements.hpp"
#include "logging/log.hpp"
#include "protocol/error_text.hpp"
#include "protocol/server_message.hpp"

namespace wrenspeak::chat {

using server::OutboundMessage;
namespace error_text = protocol::error_text;

namespace {

// The requester, when it may change or see its list; else answered.
std::optional<std::int64_t> owner(server::ConnectionId connection_id, Context& chat) {
  auto& registry = chat.app.registry;
  const auto user = registry.user_of(connection_id);
  if (!user) {
    registry.send_error(connection_id, error_text::authentication_required);
    return std::nullopt;
  }
  if (!chat.app.pool->batches().schema().contacts) {
    registry.send_error(connection_id, error_text::contacts_unsupported);
    return std::nullopt;
  }
  return user;
}

struct Pair {
  std::int64_t user;
  std::int64_t contact;
};

// The requester and the user its request names, when it may change its list
// and names someone else; else answered.
std::optional<Pair> pair_of(const ClientMessage& message, server::ConnectionId connection_id, Context& chat) {
  const auto user = owner(connection_id, chat);
  if (!user) return std::nullopt;
  if (!message.user_id || *message.user_id == *user) {
    chat.app.registry.send_error(connection_id, error_text::invalid_user_id);
    return std::nullopt;
  }
  return Pair{*user, *message.user_id};
}

// Whether both statements of a change succeeded; else logged and answered.
template <class A, class B>
bool saved(const database::Result<A>& first, const database::Result<B>& second, server::ConnectionId connection_id,
           Context& chat) {
  if (first.ok() && second.ok()) return true;
  log::warn(log::target::message_handler, "Failed to save contact: {}",
            first.ok() ? second.error.message : first.error.message);
  chat.app.registry.send_error(connection_id, error_text::save_contact_failed);
  return false;
}

routing::ContactChange change_of(std::int64_t user, std::int64_t contact, bool added, const database::ContactPair& p) {
  return {user, contact, added, p.mutual, p.user_name, p.user_status, p.contact_name, p.contact_status};
}

}  // namespace

boost::asio::awaitable<void> handle_contact_add(const ClientMessage& message, server::ConnectionId connection_id,
                                                Context& chat) {
  auto& state = chat.app;
  auto& registry = state.registry;
  const auto named = pair_of(message, connection_id, chat);
  if (!named) co_return;
  const auto [user, contact] = *named;
  // Each addition shows a name (or that an id has no account): a user has
  // CONTACT_ADDS_PER_HOUR of them however it connects, and a removal gives
  // none back.
  if (chat.contact_adds && !co_await chat.contact_adds->take(user)) {
    registry.send_error(connection_id, error_text::too_many_requests);
    co_return;
  }
  if (!co_await database::user_username_lookup(*state.pool, contact)) {
    registry.send_error(connection_id, error_text::user_not_found);
    co_return;
  }
  const auto count = co_await database::contact_count(*state.pool, user);
  if (!count.ok()) {
    // Unknown whether the list has room: nothing is written.
    log::warn(log::target::message_handler, "Failed to save contact: {}", count.error.message);
    registry.send_error(connection_id, error_text::save_contact_failed);
    co_return;
  }
  if (static_cast<std::size_t>(*count.value) >= chat.options.max_contacts) {
    // At the bound, only a contact already listed may be "added" again
    // (read the other way round, the pair's "mutual" says the user lists it).
    const auto pair = co_await database::contact_pair(*state.pool, contact, user);
    if (!pair.ok() || !pair.value->mutual) {
      registry.send_error(connection_id, error_text::too_many_contacts);
      co_return;
    }
  }
  const auto added = co_await database::contact_insert(*state.pool, user, contact);
  // Plain statements, not co_await inside ?: (which GCC 12 miscompiles).
  database::Result<database::ContactPair> pair;
  if (added.ok()) pair = co_await database::contact_pair(*state.pool, user, contact);
  if (!saved(added, pair, connection_id, chat)) co_return;
  registry.reply(connection_id, OutboundMessage::text(protocol::contact_added(contact)));
  if (!*added.value) co_return;  // listed already: nothing changes
  co_await chat.router->contact_changed(change_of(user, contact, true, *pair.value));
}

boost::asio::awaitable<void> handle_contact_remove(const ClientMessage& message,
                                                   server::ConnectionId connection_id, Context& chat) {
  auto& state = chat.app;
  auto& registry = state.registry;
  const auto named = pair_of(message, connection_id, chat);
  if (!named) co_return;
  const auto [user, contact] = *named;
  // Read before the row goes: whether a pair ends.
  const auto pair = co_await database::contact_pair(*state.pool, user, contact);
  database::Result<bool> removed;
  if (pair.ok()) removed = co_await database::contact_delete(*state.pool, user, contact);
  if (!saved(pair, removed, connection_id, chat)) co_return;
  registry.reply(connection_id, OutboundMessage::text(protocol::contact_removed(contact)));
  if (!*removed.value) co_return;
  co_await chat.router->contact_changed(change_of(user, contact, false, *pair.value));
}

boost::asio::awaitable<double> handle_roster(const ClientMessage&, server::ConnectionId connection_id,
                                             Context& chat) {
  auto& state = chat.app;
  const auto user = owner(connection_id, chat);
  if (!user) co_return 0;
  const auto rows = co_await database::contact_roster(*state.pool, *user);
  if (!rows.ok()) {
    log::warn(log::target::message_handler, "Failed to load contacts: {}", rows.error.message);
    state.registry.send_error(connection_id, error_text::load_contacts_failed);
    co_return 0;
  }
  // A one-sided contact's status is not the requester's to see where
  // presence keeps to mutual contacts.
  std::vector<protocol::RosterEntry> entries;
  entries.reserve(rows.value->size());
  for (const auto& row : *rows.value)
    entries.push_back({row.user_id, row.username,
                       !chat.options.contacts_scope || row.mutual ? std::string_view(row.status) : "unknown"});
  state.registry.reply(connection_id, OutboundMessage::text(protocol::roster(entries)));
  co_return static_cast<double>(entries.size()) / 100;
}

}  // namespace wrenspeak::chat
