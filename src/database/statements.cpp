/*
 * Builds the statements whose text varies and runs the queries and updates on users, messages and
 * contacts. Single-row updates, the username lookup and message storing go through the pool's
 * batches; the other statements use the pool directly, as single statements or as work lent a
 * connection that starts over on a retry. Rows come back as loosely typed values, which each
 * function checks before it builds its own result. The sync page is the one with several steps: it
 * fixes an upper message id under a lock, then reads bodies up to it in rounds sized to a byte
 * budget.
 */
#include "database/statements.hpp"

#include "database/batches.hpp"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <utility>

namespace wrenspeak::database {

namespace asio = boost::asio;

// Rounds up to a power of two, so lists of many lengths share few statement texts: 5 ids take 8
// placeholders, 8 stay at 8, and 0 counts as 1. Lists of up to 1000 ids need just 11 different
// texts.
std::size_t padded_id_count(std::size_t ids) { return std::bit_ceil(std::max<std::size_t>(ids, 1)); }

// Three placeholders give "head IN (?, ?, ?)tail", so the tail brings its own leading space. Zero
// would give "IN ()", which the server rejects; padded_id_count never returns zero.
std::string with_id_list(std::string_view head, std::size_t placeholders, std::string_view tail) {
  std::string text(head);
  text += " IN (";
  for (std::size_t i = 0; i < placeholders; ++i) text += i == 0 ? "?" : ", ?";
  text += ')';
  text += tail;
  return text;
}

namespace sql {

// DO evaluates the subquery for its locks and sends no rows back. The tail closes the parenthesis
// that the head opens.
std::string recipients_lock(std::size_t placeholders) {
  return with_id_list("DO (SELECT COUNT(*) FROM users WHERE id", placeholders, " LOCK IN SHARE MODE)");
}

// Returns the ids whose rows could be locked at once. An id absent from the result is either
// locked by another transaction or not in the table, and the result alone does not tell which.
std::string recipients_lock_unless_held(std::size_t placeholders) {
  return with_id_list("SELECT id FROM users WHERE id", placeholders, " LOCK IN SHARE MODE SKIP LOCKED");
}

// All twelve texts are built on the first call, under the language's thread-safe static
// initialisation, and the returned reference stays valid from then on. The value of `who` is
// itself the last index, so the order of SyncFor must match the order in which the three texts are
// stored.
const std::string& message_sync_page(bool created_at, bool client_id, SyncFor who) {
  static const auto texts = [] {
    std::array<std::array<std::array<std::string, 3>, 2>, 2> t;
    for (int time : {0, 1})
      for (int id : {0, 1}) {
        // A column the database lacks is selected as NULL, so every variant returns the same seven
        // columns and one decoder serves them all. The time is counted in microseconds from 1970:
        // two seconds past it gives 2000000.
        const char* sent = time ? "TIMESTAMPDIFF(MICROSECOND, '1970-01-01 00:00:00', m.created_at)" : "NULL";
        const char* cid = id ? "m.client_id" : "NULL";
        t[time][id][0] = fmt::format(
            "SELECT m.id, m.sender_id, m.encrypted_body, m.nonce, m.message_type, {}, {} FROM messages m "
            "WHERE m.receiver_id = ? AND m.id > ? AND m.id <= ? ORDER BY m.id LIMIT ?",
            sent, cid);
        t[time][id][1] = fmt::format(
            "SELECT m.id, m.sender_id, m.encrypted_body, m.nonce, m.message_type, {}, {} FROM messages m "
            "WHERE m.receiver_id = ? AND m.id > ? AND m.id <= ? AND NOT m.has_copies ORDER BY m.id LIMIT ?",
            sent, cid);
        // The device's own copy in place of the message's body; a message
        // written per device without one for it is passed over.
        t[time][id][2] = fmt::format(
            "SELECT m.id, m.sender_id, COALESCE(c.encrypted_body, m.encrypted_body), COALESCE(c.nonce, m.nonce), "
            "m.message_type, {}, {} FROM messages m "
            "LEFT JOIN message_copies c ON c.message_id = m.id AND c.device_id = ? "
            "WHERE m.receiver_id = ? AND m.id > ? AND m.id <= ? AND (NOT m.has_copies OR c.message_id IS NOT NULL) "
            "ORDER BY m.id LIMIT ?",
            sent, cid);
      }
    return t;
  }();
  return texts[created_at ? 1 : 0][client_id ? 1 : 0][static_cast<int>(who)];
}

}  // namespace sql

// Fills the placeholders left over by repeating the last id, which does not change what an IN list
// matches: 7, 8, 9 for four placeholders become 7, 8, 9, 9. The ids start at `from`, and params
// must not be empty, since its last element is read first.
void pad_ids(std::vector<Param>& params, std::size_t from, std::size_t placeholders) {
  const Param last = params.back();
  while (params.size() - from < placeholders) params.push_back(last);
}

// The lookups and updates below go through the pool's batches: concurrent
// ones share a round trip and a commit, each caller still gets its own outcome.

std::string_view statement_label(std::string_view text) {
  // Maps a statement to a short, fixed name. The four insert variants share one name.
  static constexpr std::pair<std::string_view, std::string_view> labels[] = {
      {sql::user_username_lookup, "user_username_lookup"},
      {sql::user_set_online, "user_set_online"},
      {sql::user_set_offline, "user_set_offline"},
      {sql::user_set_status, "user_set_status"},
      {sql::message_insert, "message_insert"},
      {sql::message_insert_with_client_id, "message_insert"},
      {sql::message_insert_unless_held, "message_insert"},
      {sql::message_insert_with_client_id_unless_held, "message_insert"},
      {sql::message_by_client_id, "message_by_client_id"},
      {sql::message_sync_lock, "message_sync_lock"},
      {sql::message_mark_delivered, "message_mark_delivered"},
      {sql::message_mark_delivered_once, "message_mark_delivered_once"},
      {sql::message_mark_read, "message_mark_read"},
      {sql::message_sender_lookup, "message_sender_lookup"},
      {sql::message_sync_horizon, "message_sync_horizon"},
      {sql::message_sync_more, "message_sync_more"},
      {sql::readiness_probe, "readiness_probe"},
      {sql::contacts_of, "contacts_of"},
      {sql::contact_count, "contact_count"},
      {sql::contact_insert, "contact_insert"},
      {sql::contact_delete, "contact_delete"},
      {sql::contact_pair, "contact_pair"},
      {sql::contact_roster, "contact_roster"},
  };
  // Texts are compared by content and the fixed ones go first, so a fixed text that happens to
  // begin like a built one keeps its own label.
  for (const auto& [statement, label] : labels)
    if (statement == text) return label;
  // Built texts vary with the schema or the number of placeholders, so they are recognised by
  // their unchanging beginning.
  if (text.starts_with("SELECT m.id, m.sender_id, ")) return "message_sync_page";
  if (text.starts_with("DO (SELECT COUNT(*) FROM users WHERE id IN (") ||
      text.starts_with("SELECT id FROM users WHERE id IN ("))
    return "recipients_lock";
  return "other";
}

asio::awaitable<std::optional<std::string>> user_username_lookup(Pool& pool, std::int64_t user_id) {
  co_return co_await pool.batches().username(user_id);
}

asio::awaitable<bool> user_set_online(Pool& pool, std::int64_t user_id) {
  std::vector<Param> params{user_id};
  co_return co_await pool.batches().update(sql::user_set_online, std::move(params));
}

asio::awaitable<bool> user_set_offline(Pool& pool, std::int64_t user_id) {
  std::vector<Param> params{user_id};
  co_return co_await pool.batches().update(sql::user_set_offline, std::move(params));
}

// The parameter holds a view of the status, not a copy, so the caller's text has to stay alive
// while this is awaited.
asio::awaitable<bool> user_set_status(Pool& pool, std::string_view status, std::int64_t user_id) {
  std::vector<Param> params{status, user_id};
  co_return co_await pool.batches().update(sql::user_set_status, std::move(params));
}

// Once at start-up, on its own.
asio::awaitable<Result<std::uint64_t>> user_reset_stale_statuses(Pool& pool) {
  auto result = co_await pool.execute(sql::user_reset_stale_statuses, {});
  if (!result.ok()) co_return Result<std::uint64_t>{std::nullopt, std::move(result.error)};
  co_return Result<std::uint64_t>{result.value->affected_rows, {}};
}

asio::awaitable<Result<InsertedMessage>> message_store(Pool& pool, std::int64_t sender_id,
                                                       std::int64_t receiver_id,
                                                       std::string_view encrypted_body,
                                                       std::string_view nonce,
                                                       std::string_view message_type,
                                                       std::optional<std::string_view> client_id,
                                                       std::span<const MessageCopy> copies,
                                                       std::int64_t unwritten_device) {
  co_return co_await pool.batches().insert_message(sender_id, receiver_id, encrypted_body, nonce,
                                                   message_type, client_id, copies, unwritten_device);
}

// The plain form of message_store: no client_id and no copies per device, and of the stored
// message only the id is handed back.
asio::awaitable<Result<std::int64_t>> message_insert(Pool& pool, std::int64_t sender_id,
                                                     std::int64_t receiver_id,
                                                     std::string_view encrypted_body,
                                                     std::string_view nonce,
                                                     std::string_view message_type) {
  auto stored = co_await message_store(pool, sender_id, receiver_id, encrypted_body, nonce, message_type,
                                       std::nullopt, std::span<const MessageCopy>());
  if (!stored.ok()) co_return Result<std::int64_t>{std::nullopt, std::move(stored.error)};
  co_return Result<std::int64_t>{stored.value->id, {}};
}

// The outcome is dropped here, as in the two functions below: a caller cannot learn from them
// whether the stamp was written.
asio::awaitable<void> message_mark_delivered(Pool& pool, std::int64_t message_id) {
  (void)co_await pool.batches().mark_delivered(message_id);
}

asio::awaitable<void> message_mark_delivered_once(Pool& pool, std::int64_t message_id,
                                                  std::int64_t receiver_id) {
  std::vector<Param> params{message_id, receiver_id};
  (void)co_await pool.batches().update(sql::message_mark_delivered_once, std::move(params));
}

asio::awaitable<void> message_mark_read(Pool& pool, std::int64_t message_id, std::int64_t reader_id) {
  std::vector<Param> params{message_id, reader_id};
  (void)co_await pool.batches().update(sql::message_mark_read, std::move(params));
}

// A failed query, an unknown message and a row that does not decode all give nullopt, so the
// caller cannot take nullopt as proof that the message does not exist.
asio::awaitable<std::optional<MessageParties>> message_sender_lookup(Pool& pool,
                                                                     std::int64_t message_id) {
  std::vector<Param> params{message_id};
  auto result = co_await pool.fetch_optional(sql::message_sender_lookup, std::move(params));
  // Two optionals are nested here: the outer one is empty when the statement failed, the inner one
  // when it returned no row.
  if (!result.ok() || !*result.value) co_return std::nullopt;
  const auto& row = **result.value;
  if (row.size() < 2) co_return std::nullopt;
  const auto* sender = std::get_if<std::int64_t>(&row[0]);
  const auto* receiver = std::get_if<std::int64_t>(&row[1]);
  if (!sender || !receiver) co_return std::nullopt;
  co_return MessageParties{*sender, *receiver};
}

// Returns the receiver's messages after after_id in id order, up to a horizon fixed at the start,
// within max_bytes and sync_page_size. The caller continues from the last id it got while `more`
// is set.
asio::awaitable<Result<SyncPage>> message_sync_page(Pool& pool, std::int64_t receiver_id,
                                                  std::int64_t after_id, std::size_t max_bytes,
                                                  std::optional<std::int64_t> device) {
  const Schema& schema = pool.batches().schema();
  // Without the devices tables the text must name neither has_copies nor message_copies, so a
  // device passed in is then ignored. With them, a caller without a device gets only messages that
  // have no copies.
  const auto who = !schema.devices ? sql::SyncFor::any : device ? sql::SyncFor::device : sql::SyncFor::no_device;
  const auto& page_text = sql::message_sync_page(schema.created_at, schema.client_id, who);
  // These live in the coroutine's frame and the closure fills them by reference from a pool
  // thread; the coroutine is suspended meanwhile, so the two never touch them at once.
  DbError error;
  SyncPage page;
  bool decoded = true;
  // Only reads (the horizon's lock is let go unchanged): any attempt may run
  // again whole.
  auto failed = co_await pool.lend_retrying([&](Session& session) -> std::optional<DbError> {
    // A retry starts with an empty page; otherwise the messages of the failed attempt would appear
    // twice.
    error = {};
    page = {};
    decoded = true;
    // The horizon: the exclusive lock on the user's row is held for two
    // index lookups, never while bodies are read.
    if (!session.begin(error)) return error;
    // A transaction holding the share lock of recipients_lock on this row has to end before the
    // exclusive lock is granted. Without that wait, message 11 could be committed while 10 is
    // still under way: the horizon would be 11, the client would continue after 11, and 10 would
    // never be delivered by a sync.
    auto locked = session.execute(sql::message_sync_lock, {receiver_id});
    if (!locked.ok()) {
      error = std::move(locked.error);
      session.rollback();
      return error;
    }
    auto top = session.fetch_optional(sql::message_sync_horizon, {receiver_id});
    // Null when the query failed, returned no row, or gave NULL or a non-integer; the branch below
    // tells the first case from the others.
    const auto* horizon = top.ok() && *top.value && !(**top.value).empty()
                              ? std::get_if<std::int64_t>(&(**top.value)[0])
                              : nullptr;
    if (!horizon) {
      // Code 0 is not among the codes worth retrying, so an undecodable horizon ends the work at
      // once, while a server error keeps its code and may be tried again.
      error = top.ok() ? DbError{0, "the sync's horizon did not decode"} : std::move(top.error);
      session.rollback();
      return error;
    }
    const std::int64_t up_to = *horizon;
    // Only reads: a failed commit changes nothing that was read.
    if (!session.commit(error)) {
      session.rollback();
      // With at_commit set, worth_retrying would refuse a connection lost here, as it must for
      // writes. Clearing it lets the attempt run again.
      error.at_commit = false;
      return error;
    }

    // Every message of the user up to the horizon is committed and never
    // changes but for its stamps: plain reads see them all.
    std::size_t bytes = 0;
    // The cursor of the rounds: it moves only past messages that were put in the page.
    std::int64_t after = after_id;
    std::int64_t want = 2;  // a first guess; then from the sizes seen
    for (;;) {
      std::vector<Param> params{receiver_id, after, up_to, want};
      // The device's placeholder stands in the JOIN, ahead of those in the WHERE clause, so its
      // value has to come first.
      if (who == sql::SyncFor::device) params.insert(params.begin(), *device);
      auto rows = session.fetch_all(page_text, params);
      if (!rows.ok()) {
        error = std::move(rows.error);
        return error;
      }
      bool full = false;
      for (auto& row : *rows.value) {
        // The chain stops at the first column that is missing or of the wrong type, so a non-null
        // `type` proves that all five required columns are there. The two optional ones are looked
        // at later.
        const auto* id = row.size() == 7 ? std::get_if<std::int64_t>(&row[0]) : nullptr;
        const auto* sender = id ? std::get_if<std::int64_t>(&row[1]) : nullptr;
        auto* body = sender ? std::get_if<std::string>(&row[2]) : nullptr;
        auto* nonce = body ? std::get_if<std::string>(&row[3]) : nullptr;
        auto* type = nonce ? std::get_if<std::string>(&row[4]) : nullptr;
        // Returning no error marks the work as done, since reading the same row again would not
        // help; the flag turns it into an error after the lend.
        if (!type) {
          decoded = false;
          return std::nullopt;
        }
        const std::size_t size = body->size() + nonce->size() + type->size();
        // At least one, however large; then only what fits the budget.
        if (!page.messages.empty() && bytes + size > max_bytes) {
          full = true;
          break;
        }
        bytes += size;
        StoredMessage m{*id, *sender, std::move(*body), std::move(*nonce), std::move(*type), std::nullopt,
                        std::nullopt};
        // NULL, whether stored or selected in place of a missing column, leaves sent_at empty; the
        // same holds for client_id.
        if (const auto* micros = std::get_if<std::int64_t>(&row[5]))
          m.sent_at = std::chrono::system_clock::time_point(std::chrono::microseconds(*micros));
        if (auto* client_id = std::get_if<std::string>(&row[6])) m.client_id = std::move(*client_id);
        after = m.id;
        page.messages.push_back(std::move(m));
        if (page.messages.size() == sql::sync_page_size) {
          full = true;
          break;
        }
      }
      if (full) {
        page.more = true;
        return std::nullopt;
      }
      if (static_cast<std::int64_t>(rows.value->size()) < want) break;  // none left up to the horizon
      // The page cannot be empty here: at least one row was asked for, as many came back, and each
      // was added. The division is therefore safe from zero.
      const std::size_t average = std::max<std::size_t>(1, bytes / page.messages.size());
      // Asks for as many messages as should fit in what is left. With a budget of 10000 and two
      // messages of 1000 bytes together, the average is 500 and the next round asks for 18, if the
      // page size allows. When one large message has overrun the budget, the inner min keeps the
      // unsigned subtraction from wrapping, and the clamp still asks for 1, which shows whether
      // anything follows.
      want = static_cast<std::int64_t>(std::clamp<std::size_t>(
          (max_bytes - std::min(bytes, max_bytes)) / average, 1, sql::sync_page_size - page.messages.size()));
    }
    // Messages committed since the horizon wait for the next page.
    auto later = session.fetch_optional(sql::message_sync_more, {receiver_id, up_to});
    if (!later.ok()) {
      error = std::move(later.error);
      return error;
    }
    const auto* any = *later.value && !(**later.value).empty() ? std::get_if<std::int64_t>(&(**later.value)[0]) : nullptr;
    page.more = any && *any != 0;
    return std::nullopt;
  });
  if (failed) co_return Result<SyncPage>{std::nullopt, std::move(*failed)};
  if (!decoded) co_return Result<SyncPage>{std::nullopt, {0, "a stored message did not decode"}};
  co_return Result<SyncPage>{std::move(page), {}};
}

namespace {

// The rows of one statement, or its error.
asio::awaitable<Result<std::vector<Row>>> rows_of(Pool& pool, std::string_view sql, std::vector<Param> params) {
  // For statements that can return several rows, which the pool's own single-statement calls do
  // not offer. The statement may run more than once, so it should be a read or harmless to repeat.
  Result<std::vector<Row>> rows;
  auto failed = co_await pool.lend_retrying([&](Session& session) -> std::optional<DbError> {
    // params is passed without being moved, as a later attempt needs it again.
    rows = session.fetch_all(sql, params);
    return rows.error_if_any();
  });
  if (failed) co_return Result<std::vector<Row>>{std::nullopt, std::move(*failed)};
  co_return rows;
}


}  // namespace

// Every id in `mutual` is also in `contacts`: rows (7, 1) and (9, 0) give contacts 7 and 9, and
// mutual 7. A mutual flag that does not decode counts as not mutual.
asio::awaitable<Result<ContactList>> contacts_of(Pool& pool, std::int64_t user_id) {
  std::vector<Param> params{user_id};
  auto rows = co_await rows_of(pool, sql::contacts_of, std::move(params));
  if (!rows.ok()) co_return Result<ContactList>{std::nullopt, std::move(rows.error)};
  ContactList list;
  for (const auto& row : *rows.value) {
    const auto* id = integer_at(row, 0);
    const auto* mutual = integer_at(row, 1);
    if (!id) continue;
    list.contacts.push_back(*id);
    if (mutual && *mutual) list.mutual.push_back(*id);
  }
  co_return Result<ContactList>{std::move(list), {}};
}

asio::awaitable<Result<std::int64_t>> contact_count(Pool& pool, std::int64_t user_id) {
  std::vector<Param> params{user_id};
  auto row = co_await pool.fetch_optional(sql::contact_count, std::move(params));
  if (!row.ok()) co_return Result<std::int64_t>{std::nullopt, std::move(row.error)};
  // No row, or a value that is not an integer, counts as zero; only a failed statement is reported
  // as an error.
  const auto* n = *row.value ? integer_at(**row.value, 0) : nullptr;
  co_return Result<std::int64_t>{n ? *n : 0, {}};
}

// False means that the statement ran but changed no row, which is kept apart from a failure;
// contact_delete reports in the same way.
asio::awaitable<Result<bool>> contact_insert(Pool& pool, std::int64_t user_id, std::int64_t contact_id) {
  std::vector<Param> params{user_id, contact_id};
  auto r = co_await pool.execute(sql::contact_insert, std::move(params));
  if (!r.ok()) co_return Result<bool>{std::nullopt, std::move(r.error)};
  co_return Result<bool>{r.value->affected_rows > 0, {}};
}

asio::awaitable<Result<bool>> contact_delete(Pool& pool, std::int64_t user_id, std::int64_t contact_id) {
  std::vector<Param> params{user_id, contact_id};
  auto r = co_await pool.execute(sql::contact_delete, std::move(params));
  if (!r.ok()) co_return Result<bool>{std::nullopt, std::move(r.error)};
  co_return Result<bool>{r.value->affected_rows > 0, {}};
}

asio::awaitable<Result<ContactPair>> contact_pair(Pool& pool, std::int64_t user_id, std::int64_t contact_id) {
  // The values follow the order of the statement's placeholders, in which each id is used twice.
  std::vector<Param> params{contact_id, user_id, user_id, contact_id};
  auto rows = co_await rows_of(pool, sql::contact_pair, std::move(params));
  if (!rows.ok()) co_return Result<ContactPair>{std::nullopt, std::move(rows.error)};
  ContactPair pair;
  for (const auto& row : *rows.value) {
    const auto* id = integer_at(row, 0);
    const auto* name = text_at(row, 1);
    const auto* status = text_at(row, 2);
    const auto* mutual = integer_at(row, 3);
    // The name is not required, as an account may lack one; it then becomes an empty string. A row
    // that is skipped or absent leaves its side of the pair at the defaults.
    if (!id || !status || !mutual) continue;
    // Each row is assigned to a side by its id, so the order in which the server returns them does
    // not matter.
    pair.mutual = *mutual != 0;
    (*id == user_id ? pair.user_name : pair.contact_name) = name ? *name : std::string();
    (*id == user_id ? pair.user_status : pair.contact_status) = *status;
  }
  co_return Result<ContactPair>{std::move(pair), {}};
}

asio::awaitable<Result<std::vector<RosterRow>>> contact_roster(Pool& pool, std::int64_t user_id) {
  std::vector<Param> params{user_id};
  auto rows = co_await rows_of(pool, sql::contact_roster, std::move(params));
  if (!rows.ok()) co_return Result<std::vector<RosterRow>>{std::nullopt, std::move(rows.error)};
  std::vector<RosterRow> roster;
  for (const auto& row : *rows.value) {
    const auto* id = integer_at(row, 0);
    const auto* name = text_at(row, 1);
    const auto* status = text_at(row, 2);
    const auto* mutual = integer_at(row, 3);
    // A contact whose account has no name is left out, as its owner could
    // never authenticate.
    if (id && name && status && mutual) roster.push_back({*id, *name, *status, *mutual != 0});
  }
  co_return Result<std::vector<RosterRow>>{std::move(roster), {}};
}

asio::awaitable<void> message_mark_delivered_many(Pool& pool, std::vector<std::int64_t> ids) {
  // Besides sparing a query, this guards pad_ids, which reads the last element.
  if (ids.empty()) co_return;
  const auto placeholders = padded_id_count(ids.size());
  // Five ids give eight placeholders, the last id filling the final three. The test on
  // delivered_at keeps the first stamp, so running the statement again after a lost connection
  // changes nothing. The text is a local because execute takes only a view of it, which has to
  // last until the await ends.
  const auto text = with_id_list("UPDATE messages SET delivered_at = NOW() WHERE id", placeholders,
                                 " AND delivered_at IS NULL");
  std::vector<Param> params(ids.begin(), ids.end());
  pad_ids(params, 0, placeholders);
  (void)co_await pool.execute(text, std::move(params));
}

}  // namespace wrenspeak::database
