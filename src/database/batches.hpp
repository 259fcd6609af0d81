#pragma once
// The batching layer under the statements: concurrent requests of one kind
// share a round trip and a commit. A lone request runs exactly as its own
// statement; a batch that fails is retried row by row, so one bad row fails
// only its own request.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/batch_queue.hpp"
#include "database/pool.hpp"

namespace wrenspeak::database {

// How a batch of message inserts learns the id of each row.
enum class InsertMode {
  returning,        // one multi-row INSERT ... RETURNING id (MariaDB 10.5 and later)
  consecutive_ids,  // one multi-row INSERT; ids follow the first (auto-increment lock mode 0 or 1)
  one_row,          // one INSERT per row, all in one transaction
};

// From the server's VERSION() text and its innodb_autoinc_lock_mode (when known).
InsertMode choose_insert_mode(std::string_view version, std::optional<std::int64_t> autoinc_lock_mode);

class Batches {
 public:
  // Finds how inserts learn their ids and says so in one Info line.
  static boost::asio::awaitable<std::unique_ptr<Batches>> create(Pool& pool);
  Batches(Pool& pool, InsertMode mode, std::int64_t id_step);

  // message_insert: the new id or the error.
  boost::asio::awaitable<Result<std::int64_t>> insert_message(std::int64_t sender_id, std::int64_t receiver_id,
                                                              std::string_view encrypted_body,
                                                              std::string_view nonce,
                                                              std::string_view message_type);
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

  boost::asio::awaitable<void> run_inserts(Batch& batch);
  boost::asio::awaitable<void> run_delivered(Batch& batch);
  boost::asio::awaitable<void> run_updates(Batch& batch);
  boost::asio::awaitable<void> run_usernames(Batch& batch);

  Pool& pool_;
  InsertMode mode_;
  std::int64_t id_step_;
  BatchQueue inserts_;
  BatchQueue delivered_;
  BatchQueue updates_;
  BatchQueue usernames_;
};

}  // namespace wrenspeak::database
