#pragma once
// A pool of MariaDB connections. Connector/C's calls block, so they run on a
// dedicated thread per connection slot; callers suspend meanwhile and no I/O
// thread ever waits on the database.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/database_url.hpp"

namespace wrenspeak::database {

struct PoolOptions {
  std::size_t max_connections = 10;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
};

struct DbError {
  unsigned code = 0;  // server or client error number; 0 for the pool's own errors
  std::string message;
  bool at_commit = false;  // the COMMIT failed: unless rolled back (1213), it may have taken effect
};

// Statement parameters are always bound, never spliced into the text.
// A bound value; monostate binds NULL.
using Param = std::variant<std::int64_t, std::string_view, std::monostate>;
// A column value as decoded: NULL and unreadable types become monostate.
using Value = std::variant<std::monostate, std::int64_t, std::string>;
using Row = std::vector<Value>;

// A column of a row as the type it should hold; null when it is NULL, of
// another type, or past the row's end.
inline const std::int64_t* integer_at(const Row& row, std::size_t i) {
  return i < row.size() ? std::get_if<std::int64_t>(&row[i]) : nullptr;
}
inline const std::string* text_at(const Row& row, std::size_t i) {
  return i < row.size() ? std::get_if<std::string>(&row[i]) : nullptr;
}
inline std::string* text_at(Row& row, std::size_t i) {
  return i < row.size() ? std::get_if<std::string>(&row[i]) : nullptr;
}

struct ExecOutcome {
  std::uint64_t affected_rows = 0;
  std::uint64_t last_insert_id = 0;
};

template <class T>
struct Result {
  std::optional<T> value;
  DbError error;
  bool ok() const { return value.has_value(); }
  // Nothing when it succeeded, else its error (for work that is retried).
  std::optional<DbError> error_if_any() const { return ok() ? std::nullopt : std::optional(error); }
};

struct Connection;  // one open connection; defined with the pool
class Batches;

// A connection lent to one piece of work, on a pool thread: its statements run
// one after another and block that thread. Several may share a transaction;
// a transaction left open when the work returns is rolled back by discarding
// the connection.
class Session {
 public:
  explicit Session(Connection& connection) : c_(connection) {}

  Result<ExecOutcome> execute(std::string_view sql, const std::vector<Param>& params);
  // Every row the statement returns (an INSERT ... RETURNING too).
  Result<std::vector<Row>> fetch_all(std::string_view sql, const std::vector<Param>& params);
  Result<std::optional<Row>> fetch_optional(std::string_view sql, const std::vector<Param>& params);

  bool begin(DbError& error);
  bool commit(DbError& error);
  void rollback();
  // The connection failed (a client error): it is not used again.
  bool broken() const;

 private:
  Connection& c_;
};

struct PoolStats {
  std::size_t open = 0;
  std::size_t idle = 0;
  std::size_t waiting = 0;
};

class Pool {
 public:
  struct State;

  // Parses the URL and opens the first connection, retrying while the server
  // refuses connections, within the acquire timeout.
  static boost::asio::awaitable<std::shared_ptr<Pool>> open(std::string_view url, DbError& error,
                                                            PoolOptions options = {});

  // Single statements that may run twice with the effect of once: one whose
  // connection was lost, or that a Galera node refused, runs again (see
  // lend_retrying).
  boost::asio::awaitable<Result<ExecOutcome>> execute(std::string_view sql,
                                                      std::vector<Param> params);
  // At most one row; an empty optional means the statement returned no row.
  boost::asio::awaitable<Result<std::optional<Row>>> fetch_optional(std::string_view sql,
                                                                    std::vector<Param> params);

  // Lends a connection to `work`, which runs on a pool thread, waiting for one
  // at most until `deadline` (by default the acquire timeout from now). The
  // error when no connection could be had; the work's statements report
  // their own. An exception thrown by `work` discards the connection and
  // reaches the caller.
  boost::asio::awaitable<std::optional<DbError>> lend(std::function<void(Session&)> work);
  boost::asio::awaitable<std::optional<DbError>> lend(std::function<void(Session&)> work,
                                                      std::chrono::steady_clock::time_point deadline);
  // The same, again on a fresh connection while the attempt fails in a way
  // worth retrying (see retry.hpp), after a growing pause, a bounded number
  // of times and never past the deadline. `work` returns the error its
  // attempt ended with (nothing: done), and starts from scratch each time.
  boost::asio::awaitable<std::optional<DbError>> lend_retrying(
      std::function<std::optional<DbError>(Session&)> work, std::chrono::steady_clock::time_point deadline);
  boost::asio::awaitable<std::optional<DbError>> lend_retrying(
      std::function<std::optional<DbError>(Session&)> work);

  // The database is a node of a Galera cluster (of `cluster_size()` nodes
  // at start-up): each new connection first waits until the node has
  // applied what the cluster committed before, so that the node that takes
  // over from another never answers from behind it.
  bool galera() const;
  std::int64_t cluster_size() const;
  std::chrono::milliseconds acquire_timeout() const;

  // Where concurrent statements of one kind are gathered into batches.
  Batches& batches() { return *batches_; }

  PoolStats stats() const;
  // Runs one maintenance pass now (the pool also runs one every interval).
  void close_expired();

  explicit Pool(std::shared_ptr<State> state);
  ~Pool();

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<Batches> batches_;
};

}  // namespace wrenspeak::database
