// The batch runners: message inserts (with their copies), delivery stamps,
// status updates and name lookups, each gathered into one statement or
// transaction, retried as the database asks.

// g++ 12, inlining Asio's coroutine frame allocation here, takes the
// frames' own operator delete for a mismatched one: a false report.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "database/batches.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "database/retry.hpp"
#include "database/statements.hpp"
#include "logging/log.hpp"
#include "metrics/metrics.hpp"

namespace wrenspeak::database {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds of one batch. Inserts also stop at about 4 MiB of text, well inside
// the server's default max_allowed_packet (a heavier row still goes alone).
constexpr std::size_t max_insert_rows = 200;
constexpr std::size_t max_insert_bytes = 4 << 20;
constexpr std::size_t max_id_list = 256;
constexpr std::size_t max_updates = 100;

// Multi-row inserts go in chunks of a power of two rows, so that only eight
// texts of each kind reach each connection's statement cache. A batch takes
// its recipients' locks (sql::recipients_lock) first, so its rows need no
// lock of their own. With the client_id column a duplicate fails the
// chunk, and the batch goes row by row, where duplicates are told apart.
const std::string& insert_text(std::size_t rows, bool returning, bool client_id) {
  static const auto texts = [] {
    std::array<std::array<std::array<std::string, 2>, 2>, 8> t;
    for (std::size_t i = 0; i < t.size(); ++i)
      for (int with : {0, 1}) {
        std::string text = with ? "INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce, message_type, client_id) VALUES "
                                : "INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce, message_type) VALUES ";
        const char* row = with ? "(?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?)";
        for (std::size_t r = 0; r < (std::size_t{1} << i); ++r) {
          if (r) text += ", ";
          text += row;
        }
        t[i][with][0] = text;
        t[i][with][1] = text + " RETURNING id";
      }
    return t;
  }();
  return texts[static_cast<std::size_t>(std::countr_zero(rows))][client_id ? 1 : 0][returning ? 1 : 0];
}

// The chunk sizes that make up `rows`: powers of two, largest first.
std::vector<std::size_t> chunks_of(std::size_t rows, bool one_row) {
  std::vector<std::size_t> out;
  if (one_row) return std::vector<std::size_t>(rows, 1);
  // Starts at 128, the largest text insert_text has. For example, 200 rows become 128, 64 and 8.
  // Raising this start requires more entries there.
  for (std::size_t size = std::size_t{1} << 7; size > 0; size >>= 1)
    while (rows >= size) {
      out.push_back(size);
      rows -= size;
    }
  return out;
}

// The batch shares one wait for a connection, so the request with the least time left sets the
// limit for all of them.
Clock::time_point earliest_deadline(const std::vector<std::shared_ptr<BatchItem>>& batch) {
  Clock::time_point at = Clock::time_point::max();
  for (const auto& item : batch) at = std::min(at, item->deadline);
  return at;
}

// The cast is unchecked. It relies on each queue receiving a single item type, the one its runner
// expects, from the request methods below.
template <class T>
T& as(const std::shared_ptr<BatchItem>& item) {
  return static_cast<T&>(*item);
}

}  // namespace

namespace {

// MariaDB's version as major * 100 + minor; 0 for any other server.
int mariadb_version(std::string_view version) {
  if (version.find("MariaDB") == std::string_view::npos) return 0;
  int major = 0, minor = 0;
  const char* p = version.data();
  const char* end = p + version.size();
  auto r = std::from_chars(p, end, major);
  if (r.ec == std::errc{} && r.ptr != end && *r.ptr == '.') std::from_chars(r.ptr + 1, end, minor);
  return major * 100 + minor;
}

}  // namespace

bool can_skip_locked(std::string_view version) { return mariadb_version(version) >= 1006; }

InsertMode choose_insert_mode(std::string_view version, std::optional<std::int64_t> autoinc_lock_mode) {
  if (mariadb_version(version) >= 1005) return InsertMode::returning;
  if (autoinc_lock_mode && (*autoinc_lock_mode == 0 || *autoinc_lock_mode == 1))
    return InsertMode::consecutive_ids;
  return InsertMode::one_row;
}

// ---- items -----------------------------------------------------------------

struct Batches::Insert : BatchItem {
  std::int64_t sender_id = 0, receiver_id = 0;
  std::string_view encrypted_body, nonce, message_type;
  std::optional<std::string_view> client_id;
  std::span<const MessageCopy> copies;
  std::int64_t unwritten_device = 0;
  Result<InsertedMessage> reply;

  // The row's values in the column order of the insert texts.
  void add_values(std::vector<Param>& params, bool with_client_id) const {
    params.insert(params.end(), {sender_id, receiver_id, encrypted_body, nonce, message_type});
    if (with_client_id) params.push_back(client_id ? Param(*client_id) : Param(std::monostate{}));
  }
};
struct Batches::Delivered : BatchItem {
  std::int64_t message_id = 0;
  bool ok = false;
};
struct Batches::Update : BatchItem {
  // Also a view, so the statement text must outlive the call to update().
  std::string_view sql;
  std::vector<Param> params;
  bool ok = false;
};
struct Batches::Username : BatchItem {
  std::int64_t user_id = 0;
  // Stays empty both when there is no such user and when the lookup failed; the caller cannot tell
  // these apart.
  std::optional<std::string> name;
};

// ---- set-up ----------------------------------------------------------------

Batches::Batches(Pool& pool, InsertMode mode, std::int64_t id_step, bool skip_locked)
    : pool_(pool), mode_(mode), id_step_(std::max<std::int64_t>(1, id_step)), skip_locked_(skip_locked),
      inserts_([this](Batch& b) { return run_inserts(b); }, max_insert_rows, max_insert_bytes),
      large_inserts_([this](Batch& b) { return run_inserts(b); }, max_insert_rows, max_insert_bytes),
      delivered_([this](Batch& b) { return run_delivered(b); }, max_id_list),
      updates_([this](Batch& b) { return run_updates(b); }, max_updates),
      usernames_([this](Batch& b) { return run_usernames(b); }, max_id_list) {}

asio::awaitable<std::unique_ptr<Batches>> Batches::create(Pool& pool) {
  std::optional<Row> row;
  auto failed = co_await pool.lend([&](Session& s) {
    auto r = s.fetch_optional("SELECT VERSION(), @@innodb_autoinc_lock_mode, @@auto_increment_increment", {});
    if (r.ok()) row = std::move(*r.value);
  });
  std::string version;
  std::optional<std::int64_t> lock_mode;
  std::int64_t step = 1;
  if (!failed && row && row->size() == 3) {
    if (auto* v = std::get_if<std::string>(&(*row)[0])) version = *v;
    if (auto* m = std::get_if<std::int64_t>(&(*row)[1])) lock_mode = *m;
    if (auto* i = std::get_if<std::int64_t>(&(*row)[2])) step = *i;
  }
  const auto mode = choose_insert_mode(version, lock_mode);
  const bool skip_locked = can_skip_locked(version);
  if (!skip_locked)
    log::info(log::target::database,
              "Message inserts: this database cannot skip locked rows (MariaDB 10.6 and later can), so a message "
              "whose recipient's row a sync holds holds up the messages behind it for that moment.");
  switch (mode) {
    case InsertMode::returning:
      log::info(log::target::database, "Message inserts: concurrent messages share one multi-row INSERT ... RETURNING id.");
      break;
    case InsertMode::consecutive_ids:
      log::info(log::target::database,
                "Message inserts: concurrent messages share one multi-row INSERT (innodb_autoinc_lock_mode {} gives consecutive ids).",
                *lock_mode);
      break;
    case InsertMode::one_row:
      log::info(log::target::database,
                "Message inserts: one-row inserts sharing a commit (no RETURNING, innodb_autoinc_lock_mode {}).",
                lock_mode ? std::to_string(*lock_mode) : std::string("unknown"));
      break;
  }
  co_return std::make_unique<Batches>(pool, mode, step, skip_locked);
}

// ---- requests --------------------------------------------------------------

asio::awaitable<Result<InsertedMessage>> Batches::insert_message(std::int64_t sender_id, std::int64_t receiver_id,
                                                                 std::string_view encrypted_body,
                                                                 std::string_view nonce,
                                                                 std::string_view message_type,
                                                                 std::optional<std::string_view> client_id,
                                                                 std::span<const MessageCopy> copies,
                                                                 std::int64_t unwritten_device) {
  auto item = std::make_shared<Insert>();
  item->client_id = client_id;
  item->copies = copies;
  item->unwritten_device = unwritten_device;
  item->deadline = Clock::now() + pool_.acquire_timeout();
  item->weight = encrypted_body.size() + nonce.size() + message_type.size() + 64;
  for (const auto& c : copies) item->weight += c.encrypted_body.size() + c.nonce.size() + 32;
  item->sender_id = sender_id;
  item->receiver_id = receiver_id;
  item->encrypted_body = encrypted_body;
  item->nonce = nonce;
  item->message_type = message_type;
  // A message too heavy to share a batch goes on a connection of its own at
  // once: it would hold up every other message behind it while it is sent.
  // Large ones share batches of their own, which small ones never wait for.
  if (item->weight > max_insert_bytes)
    co_await insert_alone(*item);
  else if (item->weight > max_batched_message_bytes)
    co_await large_inserts_.submit(item);
  else
    co_await inserts_.submit(item);
  co_return std::move(item->reply);
}

asio::awaitable<bool> Batches::mark_delivered(std::int64_t message_id) {
  auto item = std::make_shared<Delivered>();
  item->deadline = Clock::now() + pool_.acquire_timeout();
  item->message_id = message_id;
  co_await delivered_.submit(item);
  co_return item->ok;
}

// The statement must be one that can run twice with the same result, since run_updates may repeat
// it after a commit whose outcome is unknown.
asio::awaitable<bool> Batches::update(std::string_view sql, std::vector<Param> params) {
  auto item = std::make_shared<Update>();
  item->deadline = Clock::now() + pool_.acquire_timeout();
  item->sql = sql;
  item->params = std::move(params);
  co_await updates_.submit(item);
  co_return item->ok;
}

asio::awaitable<std::optional<std::string>> Batches::username(std::int64_t user_id) {
  auto item = std::make_shared<Username>();
  item->deadline = Clock::now() + pool_.acquire_timeout();
  item->user_id = user_id;
  co_await usernames_.submit(item);
  co_return std::move(item->name);
}

// ---- batches ---------------------------------------------------------------
// Each runner handles a lone request with the request's own statement, just
// as without batching, and goes back to that for every request of a batch
// that failed.

asio::awaitable<bool> Batches::insert_alone(Insert& item, bool wait) {
  const bool with_client_id = schema_.client_id;
  std::vector<Param> params;
  item.add_values(params, with_client_id);
  params.push_back(item.receiver_id);  // whose row the insert locks
  const auto text = with_client_id ? (wait ? sql::message_insert_with_client_id
                                           : sql::message_insert_with_client_id_unless_held)
                                   : (wait ? sql::message_insert : sql::message_insert_unless_held);
  Result<ExecOutcome> r;
  Result<std::optional<Row>> first;
  std::optional<DbError> failed;
  // Tried again while the database asks for it. A try whose outcome is
  // unknown (the connection went during the insert or its COMMIT) is tried
  // again only under a client_id: the next try then finds the row if the
  // first stored it, and answers with it.
  const RetryPolicy policy;
  auto pause = std::chrono::duration_cast<Clock::duration>(policy.first);
  std::optional<asio::steady_timer> timer;
  std::optional<InsertedMessage::Mismatch> mismatch;
  for (int attempt = 1;; ++attempt) {
    r = {};
    first = {};
    mismatch.reset();
    failed = co_await pool_.lend(
      [&](Session& s) {
        // With copies, the message and its copies are one transaction.
        const bool copies = !item.copies.empty();
        DbError begun;
        if (copies && !s.begin(begun)) {
          r = {std::nullopt, std::move(begun)};
          return;
        }
        if (copies) {
          std::vector<std::pair<Insert*, InsertedMessage::Mismatch>> refused;
          if (!check_copies(s, {&item}, refused, begun)) {
            r = {std::nullopt, std::move(begun)};
            s.rollback();
            return;
          }
          if (!refused.empty()) {
            mismatch = std::move(refused.front().second);
            r = {ExecOutcome{}, {}};
            s.rollback();
            return;
          }
        }
        r = s.execute(text, params);
        if (copies) {
          DbError error;
          const bool stored = r.ok() && r.value->affected_rows == 1;
          const std::vector<Insert*> items{&item};
          const std::vector<std::int64_t> ids{stored ? static_cast<std::int64_t>(r.value->last_insert_id) : 0};
          if (stored && (!store_copies(s, items, ids, error) || !s.commit(error))) {
            r = {std::nullopt, std::move(error)};
            s.rollback();
            return;
          }
          if (!stored) s.rollback();
        }
        // Nothing inserted: the sender's client_id is taken (the earlier row
        // answers), or the recipient's row was held.
        if (r.ok() && r.value->affected_rows == 0 && item.client_id)
          first = s.fetch_optional(sql::message_by_client_id, {item.sender_id, *item.client_id});
      },
      item.deadline);
    if (failed || r.ok()) break;
    const bool again = item.client_id ? worth_retrying_when_found_again(r.error)
                                      : worth_retrying(r.error) && !outcome_unknown(r.error);
    if (!again || attempt >= policy.attempts || Clock::now() + pause >= item.deadline) break;
    metrics::database_retries.add();
    log::debug(log::target::database, "Storing a message again after: {}", r.error.message);
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    timer->expires_after(pause);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    pause = std::min(pause * 2, std::chrono::duration_cast<Clock::duration>(policy.longest));
  }
  if (failed) {
    item.reply = {std::nullopt, std::move(*failed)};
  } else if (mismatch) {
    item.reply = {InsertedMessage{0, item.receiver_id, false, std::nullopt, std::move(*mismatch)}, {}};
  } else if (!r.ok()) {
    item.reply = {std::nullopt, std::move(r.error)};
  } else if (r.value->affected_rows == 0) {
    const Row* row = item.client_id && first.ok() && *first.value ? &**first.value : nullptr;
    const auto* id = row && row->size() == 6 ? std::get_if<std::int64_t>(&(*row)[0]) : nullptr;
    const auto* receiver = id ? std::get_if<std::int64_t>(&(*row)[1]) : nullptr;
    const auto* undelivered = receiver ? std::get_if<std::int64_t>(&(*row)[2]) : nullptr;
    if (undelivered) {
      InsertedMessage earlier{*id, *receiver, true, std::nullopt};
      auto* body = std::get_if<std::string>(&(*row)[3]);
      auto* nonce = std::get_if<std::string>(&(*row)[4]);
      auto* type = std::get_if<std::string>(&(*row)[5]);
      if (*undelivered && body && nonce && type)
        earlier.undelivered = InsertedMessage::Stored{std::move(*body), std::move(*nonce), std::move(*type)};
      item.reply = {std::move(earlier), {}};
    } else if (!wait) {
      co_return false;  // held: made again, waiting
    } else {
      item.reply = {std::nullopt, !item.client_id ? DbError{0, "the message was not stored"}
                                  : first.ok()    ? DbError{0, "the message of this client_id was not found"}
                                                  : std::move(first.error)};
    }
  } else {
    item.reply = {InsertedMessage{static_cast<std::int64_t>(r.value->last_insert_id), item.receiver_id, false,
                                  std::nullopt},
                  {}};
  }
  co_return true;
}

bool Batches::check_copies(Session& s, const std::vector<Insert*>& items,
                           std::vector<std::pair<Insert*, InsertedMessage::Mismatch>>& refused, DbError& error) {
  std::vector<Param> users;
  for (const auto* item : items)
    if (std::find(users.begin(), users.end(), Param(item->receiver_id)) == users.end())
      users.push_back(item->receiver_id);
  const auto placeholders = padded_id_count(users.size());
  pad_ids(users, 0, placeholders);
  auto rows = s.fetch_all(with_id_list("SELECT user_id, device_id FROM devices WHERE user_id", placeholders,
                                       " AND NOT removed AND signed_prekey IS NOT NULL LOCK IN SHARE MODE"),
                          users);
  if (!rows.ok()) return error = std::move(rows.error), false;
  std::unordered_map<std::int64_t, std::vector<std::int64_t>> current;
  for (const auto& row : *rows.value) {
    const auto* user = integer_at(row, 0);
    const auto* device = integer_at(row, 1);
    if (user && device) current[*user].push_back(*device);
  }
  for (auto* item : items) {
    auto expected = current[item->receiver_id];
    std::erase(expected, item->unwritten_device);
    std::sort(expected.begin(), expected.end());
    std::vector<std::int64_t> given;
    for (const auto& c : item->copies) given.push_back(c.device_id);
    std::sort(given.begin(), given.end());
    if (given == expected) continue;
    InsertedMessage::Mismatch m;
    std::set_difference(expected.begin(), expected.end(), given.begin(), given.end(), std::back_inserter(m.missing));
    std::set_difference(given.begin(), given.end(), expected.begin(), expected.end(), std::back_inserter(m.extra));
    refused.emplace_back(item, std::move(m));
  }
  return true;
}

bool Batches::store_copies(Session& s, const std::vector<Insert*>& items, const std::vector<std::int64_t>& ids,
                           DbError& error) {
  std::vector<Param> marked, rows;
  std::size_t copies = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i]->copies.empty()) continue;
    marked.push_back(ids[i]);
    for (const auto& c : items[i]->copies) {
      rows.insert(rows.end(), {ids[i], items[i]->receiver_id, c.device_id, c.encrypted_body, c.nonce});
      ++copies;
    }
  }
  if (marked.empty()) return true;
  const auto placeholders = padded_id_count(marked.size());
  pad_ids(marked, 0, placeholders);
  auto mark = s.execute(with_id_list("UPDATE messages SET has_copies = TRUE WHERE id", placeholders), marked);
  if (!mark.ok()) return error = std::move(mark.error), false;
  // One statement for every copy of the batch, in chunks of a power of two
  // rows, as the messages' own rows go.
  std::size_t at = 0;
  for (const auto chunk : chunks_of(copies, false)) {
    std::string text = "INSERT INTO message_copies (message_id, receiver_id, device_id, encrypted_body, nonce) VALUES ";
    for (std::size_t r = 0; r < chunk; ++r) text += r ? ", (?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?)";
    const std::vector<Param> params(rows.begin() + static_cast<std::ptrdiff_t>(at * 5),
                                    rows.begin() + static_cast<std::ptrdiff_t>((at + chunk) * 5));
    auto inserted = s.execute(text, params);
    if (!inserted.ok()) return error = std::move(inserted.error), false;
    at += chunk;
  }
  return true;
}

asio::awaitable<std::optional<std::int64_t>> Batches::count_stored(const std::vector<std::int64_t>& ids,
                                                                  Clock::time_point deadline) {
  const auto placeholders = padded_id_count(ids.size());
  std::vector<Param> params(ids.begin(), ids.end());
  pad_ids(params, 0, placeholders);
  const auto text = with_id_list("SELECT COUNT(*) FROM messages WHERE id", placeholders);
  std::optional<std::int64_t> count;
  co_await pool_.lend_retrying(
      [&](Session& s) -> std::optional<DbError> {
        auto found = s.fetch_optional(text, params);
        if (!found.ok()) return found.error;
        const auto* n = *found.value && !(**found.value).empty() ? std::get_if<std::int64_t>(&(**found.value)[0])
                                                                : nullptr;
        if (n) count = *n;
        return std::nullopt;
      },
      deadline);
  co_return count;
}

void Batches::insert_later(Batch& batch, std::size_t index, asio::any_io_executor executor) {
  auto item = std::static_pointer_cast<Insert>(batch[index]);
  batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(index));
  asio::co_spawn(
      executor,
      [this, item]() -> asio::awaitable<void> {
        co_await insert_alone(*item);
        item->done.notify();
      },
      asio::detached);
}

void Batches::store_batch(Batch& batch, Session& s, BatchAttempt& a) {
  const bool with_client_id = schema_.client_id;
  if (!s.begin(a.error)) return;
  // The recipients' rows are locked before any id is taken, as a lone
  // insert does: a sync of one of them waits for this commit.
  std::vector<Param> recipients;
  for (const auto& item : batch) recipients.push_back(as<Insert>(item).receiver_id);
  const auto placeholders = padded_id_count(recipients.size());
  pad_ids(recipients, 0, placeholders);
  if (skip_locked_) {
    // Rows a sync holds are not waited for here: their messages go on
    // their own after this batch, and everyone else's go now.
    auto locked = s.fetch_all(sql::recipients_lock_unless_held(placeholders), recipients);
    if (!locked.ok()) {
      a.error = std::move(locked.error);
      s.rollback();
      return;
    }
    std::vector<std::int64_t> held;
    for (const auto& row : *locked.value)
      if (const auto* id = row.empty() ? nullptr : std::get_if<std::int64_t>(&row[0])) held.push_back(*id);
    for (const auto& item : batch) {
      auto& insert = as<Insert>(item);
      if (std::find(held.begin(), held.end(), insert.receiver_id) != held.end()) a.taken.push_back(&insert);
    }
  } else {
    if (auto locked = s.execute(sql::recipients_lock(placeholders), recipients); !locked.ok()) {
      a.error = std::move(locked.error);
      s.rollback();
      return;
    }
    for (const auto& item : batch) a.taken.push_back(&as<Insert>(item));
  }
  std::vector<Insert*> with_copies;
  for (auto* insert : a.taken)
    if (!insert->copies.empty()) with_copies.push_back(insert);
  if (!with_copies.empty()) {
    if (!check_copies(s, with_copies, a.refused, a.error)) {
      s.rollback();
      return;
    }
    for (const auto& r : a.refused) std::erase(a.taken, r.first);
  }
  std::size_t at = 0;
  for (const auto rows : chunks_of(a.taken.size(), mode_ == InsertMode::one_row)) {
    std::vector<Param> params;
    params.reserve(rows * 6);
    for (std::size_t i = at; i < at + rows; ++i) a.taken[i]->add_values(params, with_client_id);
    if (mode_ == InsertMode::returning) {
      auto r = s.fetch_all(insert_text(rows, true, with_client_id), params);
      if (!r.ok() || r.value->size() != rows) {
        a.error = r.ok() ? DbError{0, "RETURNING gave another number of ids"} : std::move(r.error);
        s.rollback();
        return;
      }
      for (const auto& row : *r.value) {
        const auto* id = row.empty() ? nullptr : std::get_if<std::int64_t>(&row[0]);
        a.ids.push_back(id ? *id : 0);
      }
    } else {
      auto r = s.execute(insert_text(rows, false, with_client_id), params);
      if (!r.ok()) {
        a.error = std::move(r.error);
        s.rollback();
        return;
      }
      for (std::size_t i = 0; i < rows; ++i)
        a.ids.push_back(static_cast<std::int64_t>(r.value->last_insert_id) +
                        static_cast<std::int64_t>(i) * id_step_);
    }
    at += rows;
  }
  if (!store_copies(s, a.taken, a.ids, a.error)) {
    s.rollback();
    return;
  }
  if (s.commit(a.error)) {
    a.stored = true;
    return;
  }
  // A failed COMMIT may still have taken effect (the server can report
  // an error after the commit): the rows are looked for, and only a
  // batch of which none was stored is tried again row by row.
  a.outcome_unknown = true;
  if (s.broken() || a.ids.empty()) return;
  s.rollback();
  const auto id_placeholders = padded_id_count(a.ids.size());
  std::vector<Param> id_params(a.ids.begin(), a.ids.end());
  pad_ids(id_params, 0, id_placeholders);
  const auto found = s.fetch_optional(with_id_list("SELECT COUNT(*) FROM messages WHERE id", id_placeholders),
                                      id_params);
  const auto* count = found.ok() && *found.value && !(**found.value).empty()
                          ? std::get_if<std::int64_t>(&(**found.value)[0])
                          : nullptr;
  if (!count) return;
  if (*count == static_cast<std::int64_t>(a.ids.size())) a.stored = true;
  if (*count == 0) a.outcome_unknown = false;
}

asio::awaitable<void> Batches::run_inserts(Batch& batch) {
  const auto executor = co_await asio::this_coro::executor;
  if (batch.size() == 1) {
    co_await insert_one_by_one(batch, executor);
    co_return;
  }

  // The whole batch runs again while the database asks for it (a conflict
  // with another node, a node not ready, a connection lost before COMMIT),
  // and once a lost COMMIT is known to have stored none of it.
  BatchAttempt a;
  std::optional<DbError> failed;
  const RetryPolicy policy;
  auto pause = std::chrono::duration_cast<Clock::duration>(policy.first);
  asio::steady_timer timer(executor);
  for (int attempt = 1;; ++attempt) {
    a = {};
    failed = co_await pool_.lend([&](Session& s) { store_batch(batch, s, a); }, earliest_deadline(batch));
    if (failed || a.stored) break;
    if (a.outcome_unknown && !a.ids.empty()) {
      // The connection died with the COMMIT: whether it took effect is read
      // on another (after a failover, the node that took over knows).
      const auto found = co_await count_stored(a.ids, earliest_deadline(batch));
      if (found && *found == static_cast<std::int64_t>(a.ids.size())) {
        a.stored = true;
        break;
      }
      if (!found || *found != 0) break;
      a.outcome_unknown = false;
      a.error.at_commit = false;  // none of it was stored: as if refused
    }
    if (a.outcome_unknown || !worth_retrying(a.error) || attempt >= policy.attempts ||
        Clock::now() + pause >= earliest_deadline(batch))
      break;
    metrics::database_retries.add();
    log::debug(log::target::database, "Storing a batch of {} messages again after: {}", batch.size(),
               a.error.message);
    timer.expires_after(pause);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    pause = std::min(pause * 2, std::chrono::duration_cast<Clock::duration>(policy.longest));
  }

  // The messages whose recipients' rows were held wait on their own; those
  // whose copies were refused are answered so.
  const auto held_later = [&] {
    for (auto& [insert, mismatch] : a.refused)
      insert->reply = {InsertedMessage{0, insert->receiver_id, false, std::nullopt, std::move(mismatch)}, {}};
    for (std::size_t i = batch.size(); i-- > 0;) {
      auto* insert = &as<Insert>(batch[i]);
      const bool refused = std::any_of(a.refused.begin(), a.refused.end(), [&](const auto& r) { return r.first == insert; });
      if (!refused && std::find(a.taken.begin(), a.taken.end(), insert) == a.taken.end())
        insert_later(batch, i, executor);
    }
  };
  if (a.stored) {
    for (std::size_t i = 0; i < a.taken.size(); ++i)
      a.taken[i]->reply = {InsertedMessage{a.ids[i], a.taken[i]->receiver_id, false, std::nullopt}, {}};
    held_later();
    co_return;
  }
  if (failed) {
    for (auto& item : batch) as<Insert>(item).reply = {std::nullopt, *failed};
    co_return;
  }
  if (a.outcome_unknown) {
    // A commit that may have stored the rows: a retry could store them
    // twice, so each of its requests gets the error; the others were not
    // tried yet.
    for (auto* insert : a.taken) insert->reply = {std::nullopt, a.error};
    held_later();
    co_return;
  }
  co_await insert_one_by_one(batch, executor);
}

asio::awaitable<void> Batches::insert_one_by_one(Batch& batch, asio::any_io_executor executor) {
  // In the batch's order; where rows held by others can be skipped, a
  // message whose recipient's row is held waits on its own.
  std::vector<std::size_t> later;
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (!co_await insert_alone(as<Insert>(batch[i]), !skip_locked_)) later.push_back(i);
  for (auto i = later.rbegin(); i != later.rend(); ++i) insert_later(batch, *i, executor);
}

asio::awaitable<void> Batches::run_delivered(Batch& batch) {
  const auto alone = [this](Delivered& item) -> asio::awaitable<void> {
    std::vector<Param> params{item.message_id};
    // Setting a time once: running it again changes nothing.
    auto failed = co_await pool_.lend_retrying(
        [&](Session& s) { return s.execute(sql::message_mark_delivered, params).error_if_any(); }, item.deadline);
    item.ok = !failed;
  };
  if (batch.size() == 1) {
    co_await alone(as<Delivered>(batch.front()));
    co_return;
  }
  const auto placeholders = padded_id_count(batch.size());
  const auto text = with_id_list("UPDATE messages SET delivered_at = NOW() WHERE id", placeholders);
  std::vector<Param> params;
  for (const auto& item : batch) params.push_back(as<Delivered>(item).message_id);
  pad_ids(params, 0, placeholders);
  Result<ExecOutcome> r;
  auto failed = co_await pool_.lend([&](Session& s) { r = s.execute(text, params); },
                                    earliest_deadline(batch));
  if (failed) {
    for (auto& item : batch) as<Delivered>(item).ok = false;
    co_return;
  }
  if (r.ok()) {
    for (auto& item : batch) as<Delivered>(item).ok = true;
    co_return;
  }
  for (auto& item : batch) co_await alone(as<Delivered>(item));
}

asio::awaitable<void> Batches::run_updates(Batch& batch) {
  const auto alone = [this](Update& item) -> asio::awaitable<void> {
    // Each sets a value: running it again changes nothing.
    auto failed = co_await pool_.lend_retrying(
        [&](Session& s) { return s.execute(item.sql, item.params).error_if_any(); }, item.deadline);
    item.ok = !failed;
  };
  if (batch.size() == 1) {
    co_await alone(as<Update>(batch.front()));
    co_return;
  }
  // Users' rows are written in id order, ahead of the rest: an insert batch
  // locks its recipients' rows in that order too, so the two never wait for
  // each other in a circle (which the database would break by failing one).
  // Each user has one status write under way at most, so no user's writes
  // change places.
  const auto user_row = [](const Update& u) -> std::optional<std::int64_t> {
    if (u.sql != sql::user_set_online && u.sql != sql::user_set_offline && u.sql != sql::user_set_status)
      return std::nullopt;
    const auto* id = std::get_if<std::int64_t>(&u.params.back());
    return id ? std::optional(*id) : std::nullopt;
  };
  std::stable_sort(batch.begin(), batch.end(), [&](const auto& a, const auto& b) {
    const auto ra = user_row(as<Update>(a));
    const auto rb = user_row(as<Update>(b));
    return ra && (!rb || *ra < *rb);
  });
  bool committed = false;
  auto failed = co_await pool_.lend(
      [&](Session& s) {
        DbError error;
        if (!s.begin(error)) return;
        for (const auto& item : batch) {
          const auto& u = as<Update>(item);
          if (!s.execute(u.sql, u.params).ok()) {
            s.rollback();
            return;
          }
        }
        if (!s.commit(error)) {
          s.rollback();
          return;
        }
        committed = true;
      },
      earliest_deadline(batch));
  if (failed) {
    for (auto& item : batch) as<Update>(item).ok = false;
    co_return;
  }
  if (committed) {
    for (auto& item : batch) as<Update>(item).ok = true;
    co_return;
  }
  // These updates set a value or a first time only, so running one again
  // after a commit of unknown outcome changes nothing.
  for (auto& item : batch) co_await alone(as<Update>(item));
}

asio::awaitable<void> Batches::run_usernames(Batch& batch) {
  const auto decode = [](const std::optional<Row>& row, std::size_t column) -> std::optional<std::string> {
    if (!row || row->size() <= column) return std::nullopt;
    if (const auto* name = std::get_if<std::string>(&(*row)[column])) return *name;
    return std::nullopt;
  };
  const auto alone = [this, &decode](Username& item) -> asio::awaitable<void> {
    std::vector<Param> params{item.user_id};
    Result<std::optional<Row>> r;
    auto failed = co_await pool_.lend_retrying(
        [&](Session& s) {
          r = s.fetch_optional(sql::user_username_lookup, params);
          return r.error_if_any();
        },
        item.deadline);
    item.name = !failed && r.ok() ? decode(*r.value, 0) : std::nullopt;
  };
  if (batch.size() == 1) {
    co_await alone(as<Username>(batch.front()));
    co_return;
  }
  const auto placeholders = padded_id_count(batch.size());
  const auto text = with_id_list("SELECT id, username FROM users WHERE id", placeholders);
  std::vector<Param> params;
  for (const auto& item : batch) params.push_back(as<Username>(item).user_id);
  pad_ids(params, 0, placeholders);
  Result<std::vector<Row>> r;
  auto failed = co_await pool_.lend([&](Session& s) { r = s.fetch_all(text, params); },
                                    earliest_deadline(batch));
  if (failed) {
    for (auto& item : batch) as<Username>(item).name = std::nullopt;
    co_return;
  }
  if (!r.ok()) {
    for (auto& item : batch) co_await alone(as<Username>(item));
    co_return;
  }
  std::unordered_map<std::int64_t, std::optional<std::string>> names;
  for (auto& row : *r.value) {
    const auto* id = row.empty() ? nullptr : std::get_if<std::int64_t>(&row[0]);
    if (id) names[*id] = decode(std::optional<Row>(row), 1);
  }
  for (auto& item : batch) {
    auto& u = as<Username>(item);
    auto it = names.find(u.user_id);
    u.name = it == names.end() ? std::nullopt : it->second;
  }
}

}  // namespace wrenspeak::database
