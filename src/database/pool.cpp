#include "database/pool.hpp"

#include <errmsg.h>
#include <mysql.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "database/batches.hpp"
#include "database/retry.hpp"
#include "logging/log.hpp"
#include "metrics/metrics.hpp"

namespace wrenspeak::database {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A new connection to a Galera node first waits until the node has
// committed every write set it has received (up to 10 s), then goes on
// without waiting: with one writer, nothing commits elsewhere after. Right
// after a failover the new writer may still be applying what the old one
// committed; an id taken, or a sync's horizon read, before that would fall
// behind it. (A causal read before every statement, wsrep_sync_wait, left
// prepared statements on the new writer without an answer during a
// failover under load, holding their locks until the read timeout.)
constexpr std::string_view catch_up_statement = "SELECT WSREP_SYNC_WAIT_UPTO_GTID(WSREP_LAST_SEEN_GTID(), 10)";

DbError timeout_error(const DbError& last) {
  std::string text = "pool timed out while waiting for an open connection";
  if (!last.message.empty()) text += " (last error: " + last.message + ")";
  return {0, std::move(text)};
}

DbError error_of(MYSQL* m) { return {mysql_errno(m), mysql_error(m)}; }
DbError error_of(MYSQL_STMT* s) { return {mysql_stmt_errno(s), mysql_stmt_error(s)}; }

}  // namespace

// One open connection with its cache of prepared statements (least recently
// used evicted first).
struct Connection {
  MYSQL* handle;
  Clock::time_point created = Clock::now();
  Clock::time_point last_used = created;
  std::size_t capacity;
  std::list<std::pair<std::string, MYSQL_STMT*>> statements;  // most recent first
  std::unordered_map<std::string_view, decltype(statements)::iterator> by_text;
  bool broken = false;
  bool in_transaction = false;  // a lender began one and has not ended it

  Connection(MYSQL* h, std::size_t cache_capacity) : handle(h), capacity(cache_capacity) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    for (auto& entry : statements) mysql_stmt_close(entry.second);
    mysql_close(handle);
  }

  MYSQL_STMT* prepare(std::string_view sql, DbError& error) {
    if (auto it = by_text.find(sql); it != by_text.end()) {
      statements.splice(statements.begin(), statements, it->second);
      return it->second->second;
    }
    MYSQL_STMT* stmt = mysql_stmt_init(handle);
    if (!stmt) {
      error = error_of(handle);
      return nullptr;
    }
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
      error = error_of(stmt);
      mysql_stmt_close(stmt);
      return nullptr;
    }
    if (capacity == 0) return stmt;  // the caller closes it after use
    statements.emplace_front(std::string(sql), stmt);
    by_text.emplace(statements.front().first, statements.begin());
    if (statements.size() > capacity) {
      by_text.erase(statements.back().first);
      mysql_stmt_close(statements.back().second);
      statements.pop_back();
    }
    return stmt;
  }

  void done_with(MYSQL_STMT* stmt) {
    if (capacity == 0) mysql_stmt_close(stmt);
  }
};

namespace {

enum class ColumnKind { integer, text, other };

ColumnKind kind_of(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
      return ColumnKind::integer;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return f.charsetnr == 63 ? ColumnKind::other : ColumnKind::text;  // 63: binary
    default:
      return ColumnKind::other;
  }
}

struct Binding {
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> integers;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  // The vectors value-initialise their elements, so every MYSQL_BIND starts
  // zeroed. (A memset here would also hand memset a null pointer for a
  // statement without parameters.)
  explicit Binding(std::size_t n) : binds(n), integers(n), lengths(n), nulls(n) {}
};

// Runs one statement on one connection and keeps at most `max_rows` of the
// rows it returns; blocking.
bool run_statement(Connection& c, std::string_view sql, const std::vector<Param>& params,
                   std::size_t max_rows, std::vector<Row>& rows, ExecOutcome& outcome,
                   DbError& error) {
  MYSQL_STMT* stmt = c.prepare(sql, error);
  if (!stmt) {
    c.broken = breaks_connection(error.code);
    return false;
  }
  auto fail = [&] {
    error = error_of(stmt);
    c.broken = breaks_connection(error.code);
    mysql_stmt_free_result(stmt);
    c.done_with(stmt);
    return false;
  };

  Binding in(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = in.binds[i];
    if (const auto* integer = std::get_if<std::int64_t>(&params[i])) {
      in.integers[i] = *integer;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &in.integers[i];
    } else if (const auto* text = std::get_if<std::string_view>(&params[i])) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(text->data());
      b.buffer_length = text->size();
    } else {
      b.buffer_type = MYSQL_TYPE_NULL;
    }
  }
  if (mysql_stmt_bind_param(stmt, in.binds.data()) != 0) return fail();
  if (mysql_stmt_execute(stmt) != 0) return fail();

  outcome.affected_rows = mysql_stmt_affected_rows(stmt);
  outcome.last_insert_id = mysql_stmt_insert_id(stmt);

  // A statement that returns rows is read to its end even when none is
  // wanted, so the connection is ready for the next one.
  if (MYSQL_RES* meta = mysql_stmt_result_metadata(stmt)) {
    const unsigned n = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<ColumnKind> kinds(n);
    Binding out(n);
    for (unsigned i = 0; i < n; ++i) {
      kinds[i] = kind_of(fields[i]);
      MYSQL_BIND& b = out.binds[i];
      b.is_null = &out.nulls[i];
      b.length = &out.lengths[i];
      if (kinds[i] == ColumnKind::integer) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &out.integers[i];
        b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
      } else {
        b.buffer_type = MYSQL_TYPE_STRING;  // length only; fetched below
      }
    }
    mysql_free_result(meta);
    if (mysql_stmt_bind_result(stmt, out.binds.data()) != 0) return fail();
    if (mysql_stmt_store_result(stmt) != 0) return fail();
    for (;;) {
      const int rc = mysql_stmt_fetch(stmt);
      if (rc == 1) return fail();
      if (rc == MYSQL_NO_DATA || rows.size() >= max_rows) break;
      Row values(n);
      for (unsigned i = 0; i < n; ++i) {
        if (out.nulls[i]) continue;
        if (kinds[i] == ColumnKind::integer) {
          const bool too_large = out.binds[i].is_unsigned && out.integers[i] < 0;
          if (!too_large) values[i] = static_cast<std::int64_t>(out.integers[i]);
        } else if (kinds[i] == ColumnKind::text) {
          std::string text(out.lengths[i], '\0');
          if (!text.empty()) {
            MYSQL_BIND b{};
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = text.data();
            b.buffer_length = text.size();
            if (mysql_stmt_fetch_column(stmt, &b, i, 0) != 0) return fail();
          }
          values[i] = std::move(text);
        }
      }
      rows.push_back(std::move(values));
    }
  }
  mysql_stmt_free_result(stmt);
  c.done_with(stmt);
  return true;
}

// Writes the statement log records for one statement that took `took`.
void log_statement(std::string_view sql, Clock::duration took) {
  metrics::statement_durations.observe(sql, std::chrono::duration<double>(took).count());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  log::debug(log::target::database, "statement: {} ({} ms)", sql, ms);
  if (took >= std::chrono::seconds(1))
    log::warn(log::target::database, "slow statement: {} ({} ms)", sql, ms);
}

std::string setup_statement(const ConnectOptions& o) {
  std::string names = "NAMES " + o.charset;
  if (!o.collation.empty())
    names += " COLLATE " + o.collation;
  else if (o.charset == "utf8mb4")
    names += " COLLATE utf8mb4_unicode_ci";
  return "SET sql_mode=(SELECT CONCAT(@@sql_mode, ',PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION')),"
         "time_zone='+00:00'," +
         names;
}

void configure(MYSQL* m, const ConnectOptions& o, Clock::duration remaining) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(remaining).count();
  const unsigned connect_timeout = static_cast<unsigned>(std::clamp<long long>(seconds, 1, 3600));
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  // No statement waits for ever: a reply that never comes (a lost packet, a
  // server that hangs) breaks the connection, which is then discarded and
  // takes its transaction and locks with it. Far longer than any statement
  // here may take, lock waits included.
  const unsigned io_timeout = 120;
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
  auto or_null = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  if (o.ssl_mode != SslMode::disabled)
    mysql_ssl_set(m, or_null(o.ssl_key), or_null(o.ssl_cert), or_null(o.ssl_ca), nullptr, nullptr);
  if (o.ssl_mode == SslMode::required || o.ssl_mode == SslMode::verify_ca ||
      o.ssl_mode == SslMode::verify_identity) {
    const my_bool on = 1;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
  }
  const my_bool verify = o.ssl_mode == SslMode::verify_ca || o.ssl_mode == SslMode::verify_identity;
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
}

}  // namespace

struct Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool granted = false;
};

struct Pool::State {
  ConnectOptions connect;
  PoolOptions options;
  std::string setup;  // for every new connection
  std::atomic<bool> galera{false};
  std::atomic<std::int64_t> cluster_size{0};
  std::string setup_text() const {
    std::lock_guard lock(mutex);
    return setup;
  }

  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;  // most recently used last
  std::size_t open = 0;                           // idle plus lent
  std::size_t permits_in_use = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;  // first come, first served

  // One thread per slot: Connector/C blocks, and only these threads wait for it.
  asio::thread_pool threads;

  State(ConnectOptions c, PoolOptions o)
      : connect(std::move(c)), options(o), setup(setup_statement(connect)),
        threads(std::max<std::size_t>(1, options.max_connections)) {}

  ~State() {
    threads.stop();
    threads.join();
  }

  // ---- slots ------------------------------------------------------------

  asio::awaitable<bool> acquire(Clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty() && permits_in_use < options.max_connections) {
        ++permits_in_use;
        co_return true;
      }
      w = std::make_shared<Waiter>(ex);
      w->timer.expires_at(deadline);
      waiters.push_back(w);
    }
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // `w` keeps the waiter alive; the initiation gets a plain pointer because
    // g++ 12 destroys the temporaries of this co_await expression twice, and a
    // captured shared_ptr would then drop a reference it never took.
    Waiter* const waiter = w.get();
    // The timer is started and cancelled only under the mutex, so a grant
    // can never slip between the two.
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, waiter](auto handler) {
          std::lock_guard lock(mutex);
          if (waiter->granted) waiter->timer.expires_at(Clock::time_point::min());
          waiter->timer.async_wait(std::move(handler));
        },
        token);
    std::lock_guard lock(mutex);
    if (w->granted) co_return true;
    waiters.erase(std::find(waiters.begin(), waiters.end(), w));
    co_return false;
  }

  void release() {
    std::lock_guard lock(mutex);
    if (!waiters.empty()) {
      auto w = std::move(waiters.front());
      waiters.pop_front();
      w->granted = true;
      w->timer.cancel();
      return;
    }
    --permits_in_use;
  }

  // ---- connections (pool threads only) ------------------------------------

  void discard(std::unique_ptr<Connection> c) {
    {
      std::lock_guard lock(mutex);
      --open;
    }
    c.reset();
  }

  // The Galera catch-up on a new connection; false, with `error`, when a
  // statement of it failed.
  static bool catch_up(MYSQL* m, DbError& error) {
    if (mysql_real_query(m, catch_up_statement.data(), catch_up_statement.size()) != 0) {
      error = error_of(m);
      return false;
    }
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    return true;
  }

  std::unique_ptr<Connection> open_connection(Clock::time_point deadline, DbError& error) {
    const auto first = Clock::now();
    const auto cap = std::max<Clock::duration>((deadline - first) / 5, std::chrono::milliseconds(1));
    Clock::duration wait = std::min<Clock::duration>(std::chrono::milliseconds(10), cap);
    DbError last;
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) {
        error = timeout_error(last);
        return nullptr;
      }
      MYSQL* m = mysql_init(nullptr);
      if (!m) {
        error = {CR_OUT_OF_MEMORY, "out of memory"};
        return nullptr;
      }
      configure(m, connect, deadline - now);
      const auto& o = connect;
      if (mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                             o.database.empty() ? nullptr : o.database.c_str(), o.port,
                             o.socket.empty() ? nullptr : o.socket.c_str(), 0)) {
        // Connector/C connects in the clear when the server offers no TLS, even
        // when told to enforce it; a mode that requires TLS refuses that here.
        if (connect.ssl_mode != SslMode::disabled && connect.ssl_mode != SslMode::preferred &&
            !mysql_get_ssl_cipher(m)) {
          error = {CR_SSL_CONNECTION_ERROR,
                   "TLS/SSL error: SSL is required, but the server does not support it"};
          mysql_close(m);
          return nullptr;
        }
        const auto setup_now = this->setup_text();
        if (mysql_real_query(m, setup_now.data(), setup_now.size()) != 0) {
          last = error_of(m);
          mysql_close(m);
          // A Galera node not ready yet (1047), as a refused connection.
          if (!worth_retrying(last)) {
            error = std::move(last);
            return nullptr;
          }
          const auto left = deadline - Clock::now();
          if (left > Clock::duration::zero()) std::this_thread::sleep_for(std::min(wait, left));
          wait = std::min<Clock::duration>(wait * 2, cap);
          continue;
        }
        if (galera && !catch_up(m, last)) {
          mysql_close(m);
          if (!worth_retrying(last)) {
            error = std::move(last);
            return nullptr;
          }
          const auto left = deadline - Clock::now();
          if (left > Clock::duration::zero()) std::this_thread::sleep_for(std::min(wait, left));
          wait = std::min<Clock::duration>(wait * 2, cap);
          continue;
        }
        {
          std::lock_guard lock(mutex);
          ++open;
        }
        return std::make_unique<Connection>(m, connect.statement_cache_capacity);
      }
      last = error_of(m);
      mysql_close(m);
      // A refused or cut connection is worth another try: the server may be
      // starting, or a proxy finding its next node.
      if (!worth_retrying(last)) {
        error = std::move(last);
        return nullptr;
      }
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) continue;  // reported as a timeout above
      std::this_thread::sleep_for(std::min(wait, left));
      wait = std::min<Clock::duration>(wait * 2, cap);
    }
  }

  std::unique_ptr<Connection> checkout(Clock::time_point deadline, DbError& error) {
    for (;;) {
      std::unique_ptr<Connection> c;
      {
        std::lock_guard lock(mutex);
        if (idle.empty()) break;
        c = std::move(idle.back());
        idle.pop_back();
      }
      if (Clock::now() - c->created >= options.max_lifetime || mysql_ping(c->handle) != 0) {
        discard(std::move(c));
        continue;
      }
      return c;
    }
    return open_connection(deadline, error);
  }

  void checkin(std::unique_ptr<Connection> c) {
    if (c->broken || c->in_transaction) {
      discard(std::move(c));
      return;
    }
    c->last_used = Clock::now();
    std::lock_guard lock(mutex);
    idle.push_back(std::move(c));
  }

  // A lent connection goes back on every path: checked in after the work, or
  // discarded (and no longer counted) when the work throws.
  struct Lent {
    State* s;
    std::unique_ptr<Connection> c;
    Lent(State* state, std::unique_ptr<Connection> connection) : s(state), c(std::move(connection)) {}
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ~Lent() {
      if (c) s->discard(std::move(c));
    }
    void give_back() { s->checkin(std::move(c)); }
  };

  template <class T, class Work>
  asio::awaitable<Result<T>> run(Work work, Clock::time_point deadline) {
    if (!co_await acquire(deadline)) co_return Result<T>{std::nullopt, timeout_error({})};
    struct Slot {
      State* s;
      ~Slot() { s->release(); }
    } slot{this};
    co_return co_await asio::co_spawn(
        threads.get_executor(),
        [this, &work, deadline]() -> asio::awaitable<Result<T>> {
          DbError error;
          auto c = checkout(deadline, error);
          if (!c) co_return Result<T>{std::nullopt, std::move(error)};
          Lent lent(this, std::move(c));
          Result<T> result = work(*lent.c);
          lent.give_back();
          co_return result;
        },
        asio::use_awaitable);
  }

  template <class T, class Work>
  asio::awaitable<Result<T>> run(Work work) {
    return run<T>(std::move(work), Clock::now() + options.acquire_timeout);
  }

  std::vector<std::unique_ptr<Connection>> take_expired() {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Connection>> expired;
    std::lock_guard lock(mutex);
    auto keep = std::stable_partition(idle.begin(), idle.end(), [&](const auto& c) {
      return now - c->last_used < options.idle_timeout &&
             now - c->created < options.max_lifetime;
    });
    for (auto it = keep; it != idle.end(); ++it) expired.push_back(std::move(*it));
    idle.erase(keep, idle.end());
    open -= expired.size();
    return expired;
  }
};

namespace {

asio::awaitable<void> maintain(std::weak_ptr<Pool::State> weak, std::chrono::milliseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(every);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto state = weak.lock();
    if (!state) co_return;
    state->take_expired();  // closed here, on a pool thread
  }
}

template <class Work>
auto timed(std::string_view sql, Work work) {
  return [sql, work = std::move(work)](Connection& c) {
    const auto started = Clock::now();
    auto result = work(c);
    log_statement(sql, Clock::now() - started);
    return result;
  };
}

}  // namespace

Pool::Pool(std::shared_ptr<State> state) : state_(std::move(state)) {}
Pool::~Pool() = default;

asio::awaitable<std::shared_ptr<Pool>> Pool::open(std::string_view url, DbError& error,
                                                  PoolOptions options) {
  static std::once_flag library_initialised;
  std::call_once(library_initialised, [] { mysql_library_init(0, nullptr, nullptr); });

  std::string parse_error;
  auto connect = parse_database_url(url, &parse_error);
  if (!connect) {
    error = {0, std::move(parse_error)};
    co_return nullptr;
  }
  auto state = std::make_shared<State>(std::move(*connect), options);
  const auto every = std::min(options.idle_timeout, options.max_lifetime);
  asio::co_spawn(state->threads.get_executor(), maintain(state, every), asio::detached);

  auto pool = std::make_shared<Pool>(state);
  // The first connection proves the database is reachable; it stays idle.
  auto probe = co_await state->run<bool>([](Connection&) { return Result<bool>{true, {}}; });
  if (!probe.ok()) {
    error = std::move(probe.error);
    co_return nullptr;
  }
  // A Galera node: every connection opened from now on catches up first
  // (catch_up_statement). A server without Galera has no such variable.
  auto found = co_await state->run<bool>([&](Connection& c) {
    Session s(c);
    auto on = s.fetch_optional("SELECT @@global.wsrep_on", {});
    const auto* flag = on.ok() && *on.value ? std::get_if<std::int64_t>(&(**on.value)[0]) : nullptr;
    if (!flag || *flag == 0) return Result<bool>{false, {}};
    auto size = s.fetch_optional(
        "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'WSREP_CLUSTER_SIZE'", {});
    if (const auto* text = size.ok() && *size.value ? std::get_if<std::string>(&(**size.value)[0]) : nullptr)
      state->cluster_size = std::atoll(text->c_str());
    return Result<bool>{true, {}};
  });
  state->galera = found.ok() && *found.value;
  pool->batches_ = co_await Batches::create(*pool);
  co_return pool;
}

asio::awaitable<Result<ExecOutcome>> Pool::execute(std::string_view sql, std::vector<Param> params) {
  Result<ExecOutcome> r;
  auto failed = co_await lend_retrying([&](Session& s) -> std::optional<DbError> {
    r = s.execute(sql, params);
    return r.error_if_any();
  });
  if (failed) r = {std::nullopt, std::move(*failed)};
  co_return r;
}

asio::awaitable<Result<std::optional<Row>>> Pool::fetch_optional(std::string_view sql,
                                                                 std::vector<Param> params) {
  Result<std::optional<Row>> r;
  auto failed = co_await lend_retrying([&](Session& s) -> std::optional<DbError> {
    r = s.fetch_optional(sql, params);
    return r.error_if_any();
  });
  if (failed) r = {std::nullopt, std::move(*failed)};
  co_return r;
}

asio::awaitable<std::optional<DbError>> Pool::lend_retrying(std::function<std::optional<DbError>(Session&)> work) {
  co_return co_await lend_retrying(std::move(work), Clock::now() + state_->options.acquire_timeout);
}

asio::awaitable<std::optional<DbError>> Pool::lend_retrying(std::function<std::optional<DbError>(Session&)> work,
                                                            Clock::time_point deadline) {
  const RetryPolicy policy;
  auto pause = std::chrono::duration_cast<Clock::duration>(policy.first);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 1;; ++attempt) {
    std::optional<DbError> outcome;
    auto failed = co_await lend([&](Session& s) { outcome = work(s); }, deadline);
    if (failed) co_return failed;
    if (!outcome) co_return std::nullopt;
    if (!worth_retrying(*outcome) || attempt >= policy.attempts || Clock::now() + pause >= deadline)
      co_return outcome;
    metrics::database_retries.add();
    log::debug(log::target::database, "Trying a statement again after: {}", outcome->message);
    timer.expires_after(pause);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    pause = std::min(pause * 2, std::chrono::duration_cast<Clock::duration>(policy.longest));
  }
}

asio::awaitable<std::optional<DbError>> Pool::lend(std::function<void(Session&)> work) {
  co_return co_await lend(std::move(work), Clock::now() + state_->options.acquire_timeout);
}

asio::awaitable<std::optional<DbError>> Pool::lend(std::function<void(Session&)> work,
                                                   Clock::time_point deadline) {
  auto lent = co_await state_->run<bool>(
      [&](Connection& c) {
        Session session(c);
        work(session);
        return Result<bool>{true, {}};
      },
      deadline);
  if (!lent.ok()) co_return std::move(lent.error);
  co_return std::nullopt;
}

std::chrono::milliseconds Pool::acquire_timeout() const { return state_->options.acquire_timeout; }

bool Pool::galera() const { return state_->galera; }
std::int64_t Pool::cluster_size() const { return state_->cluster_size; }

// ---- sessions (pool threads only) -------------------------------------------

Result<ExecOutcome> Session::execute(std::string_view sql, const std::vector<Param>& params) {
  return timed(sql, [&](Connection& c) {
    std::vector<Row> unused;
    ExecOutcome outcome;
    DbError error;
    if (!run_statement(c, sql, params, 0, unused, outcome, error))
      return Result<ExecOutcome>{std::nullopt, std::move(error)};
    return Result<ExecOutcome>{outcome, {}};
  })(c_);
}

Result<std::vector<Row>> Session::fetch_all(std::string_view sql, const std::vector<Param>& params) {
  return timed(sql, [&](Connection& c) {
    std::vector<Row> rows;
    ExecOutcome outcome;
    DbError error;
    if (!run_statement(c, sql, params, static_cast<std::size_t>(-1), rows, outcome, error))
      return Result<std::vector<Row>>{std::nullopt, std::move(error)};
    return Result<std::vector<Row>>{std::move(rows), {}};
  })(c_);
}

Result<std::optional<Row>> Session::fetch_optional(std::string_view sql,
                                                   const std::vector<Param>& params) {
  return timed(sql, [&](Connection& c) {
    std::vector<Row> rows;
    ExecOutcome outcome;
    DbError error;
    if (!run_statement(c, sql, params, 1, rows, outcome, error))
      return Result<std::optional<Row>>{std::nullopt, std::move(error)};
    std::optional<Row> row;
    if (!rows.empty()) row = std::move(rows.front());
    return Result<std::optional<Row>>{std::move(row), {}};
  })(c_);
}

namespace {

bool run_query(Connection& c, std::string_view sql, DbError& error) {
  const auto started = Clock::now();
  const bool ok = mysql_real_query(c.handle, sql.data(), sql.size()) == 0;
  log_statement(sql, Clock::now() - started);
  if (ok) return true;
  error = error_of(c.handle);
  c.broken = breaks_connection(error.code);
  return false;
}

}  // namespace

bool Session::begin(DbError& error) {
  if (!run_query(c_, "START TRANSACTION", error)) return false;
  c_.in_transaction = true;
  return true;
}

bool Session::commit(DbError& error) {
  if (!run_query(c_, "COMMIT", error)) {
    error.at_commit = true;
    return false;
  }
  c_.in_transaction = false;
  return true;
}

void Session::rollback() {
  DbError ignored;
  // Until a rollback succeeds the connection is not lent again.
  if (run_query(c_, "ROLLBACK", ignored)) c_.in_transaction = false;
}

bool Session::broken() const { return c_.broken; }

PoolStats Pool::stats() const {
  std::lock_guard lock(state_->mutex);
  return {state_->open, state_->idle.size(), state_->waiters.size()};
}

void Pool::close_expired() {
  auto expired = state_->take_expired();
  if (expired.empty()) return;
  // Closing talks to the server, so it happens on a pool thread.
  auto shared = std::make_shared<decltype(expired)>(std::move(expired));
  asio::post(state_->threads, [shared] { shared->clear(); });
}

}  // namespace wrenspeak::database
