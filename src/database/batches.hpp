#pragma once
// The batching layer under the statements: concurrent requests of one kind
// share a round trip and a commit. A lone request runs exactly as its own
// statement; a batch that fails is retried row by row, so one bad row fails
// only its own request.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/batch_queue.hpp"
#include "database/pool.hpp"
#include "database/schema.hpp"

namespace wrenspeak::database {

// How a batch of message inserts learns the id of each row.
enum class InsertMode {
  returning,        // one multi-row INSERT ... RETURNING id (MariaDB 10.5 and later)
  consecutive_ids,  // one multi-row INSERT; ids follow the first (auto-increment lock mode 0 or 1)
  one_row,          // one INSERT per row, all in one transaction
};

// From the server's VERSION() text and its innodb_autoinc_lock_mode (when known).
InsertMode choose_insert_mode(std::string_view version, std::optional<std::int64_t> autoinc_lock_mode);
// Whether the server can skip rows locked by others (MariaDB 10.6 on).
bool can_skip_locked(std::string_view version);

// A message heavier than this (body, nonce and type) is stored in batches of
// large messages only, beside those of the small ones: a batch waits for its
// slowest row, and every small message behind it would wait for a large one.
inline constexpr std::size_t max_batched_message_bytes = 64 * 1024;

// One device's copy of a message to store (with the devices migrations).
struct MessageCopy {
  std::int64_t device_id = 0;
  std::string_view encrypted_body;
  std::string_view nonce;
};

struct InsertedMessage {
  std::int64_t id = 0;
  std::int64_t receiver_id = 0;
  bool duplicate = false;  // stored by an earlier request with the same client_id
  // A duplicate that was never delivered: what was stored, to deliver now.
  struct Stored {
    std::string encrypted_body, nonce, message_type;
  };
  std::optional<Stored> undelivered;
  // Not stored: its copies were not for exactly the recipient's current
  // devices (as read in the storing transaction). What to add and to drop.
  struct Mismatch {
    std::vector<std::int64_t> missing, extra;
  };
  std::optional<Mismatch> mismatch;
};

class Batches {
 public:
  // Finds how inserts learn their ids and says so in one Info line.
  static boost::asio::awaitable<std::unique_ptr<Batches>> create(Pool& pool);
  Batches(Pool& pool, InsertMode mode, std::int64_t id_step, bool skip_locked = false);

  // What the database holds beyond the base tables; set once at start-up,
  // before the first request.
  void use_schema(const Schema& schema) { schema_ = schema; }
  const Schema& schema() const { return schema_; }

  // message_insert: the stored row or the error. With a client_id (only on
  // a schema that has the column), a row of the same sender and client_id
  // that is stored already is given back instead, marked a duplicate. With
  // copies (only on a schema with devices), the message holds no body of
  // its own and each copy is stored with it, in the same transaction, if
  // the copies are for exactly the recipient's current devices but
  // `unwritten_device` (the sending device, writing to its own user).
  boost::asio::awaitable<Result<InsertedMessage>> insert_message(std::int64_t sender_id, std::int64_t receiver_id,
                                                                 std::string_view encrypted_body,
                                                                 std::string_view nonce,
                                                                 std::string_view message_type,
                                                                 std::optional<std::string_view> client_id,
                                                                 std::span<const MessageCopy> copies,
                                                                 std::int64_t unwritten_device = 0);
  // message_mark_delivered: true when the statement succeeded.
  boost::asio::awaitable<bool> mark_delivered(std::int64_t message_id);
  // Independent single-row updates (receipts, status): run together in one
  // transaction. True when the statement succeeded.
  boost::asio::awaitable<bool> update(std::string_view sql, std::vector<Param> params);
  // user_username_lookup: the name, nothing for no row, NULL or an error.
  boost::asio::awaitable<std::optional<std::string>> username(std::int64_t user_id);

  InsertMode insert_mode() const { return mode_; }

 private:
  struct Insert;
  struct Delivered;
  struct Update;
  struct Username;
  using Batch = std::vector<std::shared_ptr<BatchItem>>;

  // One try at storing a batch in one transaction, on a pool thread: the
  // rows it inserted (all, unless some recipients' rows were held by
  // others), in batch order, and their ids.
  struct BatchAttempt {
    std::vector<Insert*> taken;
    std::vector<std::int64_t> ids;
    DbError error;
    bool stored = false;
    bool outcome_unknown = false;  // the COMMIT was sent and its answer lost
    // Left out: copies not for the recipient's current devices.
    std::vector<std::pair<Insert*, InsertedMessage::Mismatch>> refused;
  };
  // Reads the current devices of the recipients of `items` (each with
  // copies) under a shared lock: a registration or a removal of one of them
  // waits for this transaction, or it for theirs. Adds to `refused` each
  // item whose copies are not for exactly those devices. False, with
  // `error`, when the read failed.
  bool check_copies(Session& s, const std::vector<Insert*>& items,
                    std::vector<std::pair<Insert*, InsertedMessage::Mismatch>>& refused, DbError& error);
  void store_batch(Batch& batch, Session& s, BatchAttempt& a);
  // How many of the messages `ids` are stored; nothing when it could not be read.
  boost::asio::awaitable<std::optional<std::int64_t>> count_stored(const std::vector<std::int64_t>& ids,
                                                                  std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<void> run_inserts(Batch& batch);
  // In the transaction of the messages `items` (stored with `ids`): their
  // copies and their mark. False, with `error`, when it failed.
  bool store_copies(Session& s, const std::vector<Insert*>& items, const std::vector<std::int64_t>& ids,
                    DbError& error);
  // One insert on its own, telling a client_id's duplicate apart. Without
  // `wait`, a recipient's row that someone holds (or that is missing) makes
  // it insert nothing and answer false: it is then to be made again, waiting.
  boost::asio::awaitable<bool> insert_alone(Insert& item, bool wait = true);
  boost::asio::awaitable<void> insert_one_by_one(Batch& batch, boost::asio::any_io_executor executor);
  // Takes the item out of the batch and inserts it, waiting, in a coroutine
  // of its own, which completes the item: the next batch need not wait.
  void insert_later(Batch& batch, std::size_t index, boost::asio::any_io_executor executor);
  boost::asio::awaitable<void> run_delivered(Batch& batch);
  boost::asio::awaitable<void> run_updates(Batch& batch);
  boost::asio::awaitable<void> run_usernames(Batch& batch);

  Pool& pool_;
  Schema schema_;
  InsertMode mode_;
  std::int64_t id_step_;
  bool skip_locked_;
  BatchQueue inserts_;
  BatchQueue large_inserts_;
  BatchQueue delivered_;
  BatchQueue updates_;
  BatchQueue usernames_;
};

}  // namespace wrenspeak::database
