/*
 * Measures how fast the database itself can run the two statements of one message or one
 * authentication. One connection per worker is opened and its statement pair prepared on the
 * calling thread, before the worker threads start. The threads then wait on a shared flag, which
 * is raised only after the window's start and end have been set. A worker repeats its pair until
 * the end time or its first error, writing only to its own counters. Once the threads are joined,
 * the counters are merged and the processes' usage over the window is worked out.
 */
#include "db_ceiling.hpp"

#include <mysql.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "database/database_url.hpp"
#include "database/statements.hpp"

namespace wrenspeak::bench {

namespace {

// Owns one connection and its two statements. No lock is needed: the calling thread connects it,
// one worker thread then uses it, and the results are read after the join. It is kept behind a
// unique_ptr because a copy would close the same handles twice.
struct Worker {
  MYSQL* mysql = nullptr;
  MYSQL_STMT* first = nullptr;
  MYSQL_STMT* second = nullptr;
  bool ping_first = false;  // ping before each statement, as the server's pool does
  std::uint64_t operations = 0;
  std::vector<std::int64_t> latencies_ns;
  std::string error;

  // Statements go before the connection they belong to. The null checks cover a connect() that
  // stopped halfway.
  ~Worker() {
    if (first) mysql_stmt_close(first);
    if (second) mysql_stmt_close(second);
    if (mysql) mysql_close(mysql);
  }

  // Returns false so that connect() can record the error and leave in one statement. The handle is
  // null only when mysql_init itself failed.
  bool fail(const char* what) {
    error = std::string(what) + ": " + (mysql ? mysql_error(mysql) : "out of memory");
    return false;
  }

  // Returns null on failure. The message is copied before the close, which frees the statement
  // holding it. If the statement could not even be created, error stays empty and connect() asks
  // the connection instead.
  MYSQL_STMT* prepare(std::string_view sql) {
    MYSQL_STMT* stmt = mysql_stmt_init(mysql);
    if (stmt && mysql_stmt_prepare(stmt, sql.data(), sql.size()) == 0) return stmt;
    if (stmt) {
      error = mysql_stmt_error(stmt);
      mysql_stmt_close(stmt);
    }
    return nullptr;
  }

  bool connect(const database::ConnectOptions& o, CeilingWork work) {
    mysql = mysql_init(nullptr);
    if (!mysql) return fail("mysql_init");
    mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
    if (!mysql_real_connect(mysql, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                            o.database.empty() ? nullptr : o.database.c_str(), o.port,
                            o.socket.empty() ? nullptr : o.socket.c_str(), 0))
      return fail("connect");
    // The session settings the server's pool uses.
    const std::string_view setup =
        "SET time_zone='+00:00', NAMES utf8mb4 COLLATE utf8mb4_unicode_ci";
    if (mysql_real_query(mysql, setup.data(), setup.size()) != 0) return fail("session setup");
    // Whatever the kind of work, first is the statement executed first, so message() and auth()
    // are valid only for the kind chosen here.
    if (work == CeilingWork::message) {
      first = prepare(database::sql::message_insert);
      second = prepare(database::sql::message_mark_delivered);
    } else {
      first = prepare(database::sql::user_username_lookup);
      second = prepare(database::sql::user_set_online);
    }
    if (!first || !second) {
      if (error.empty()) error = mysql_error(mysql);
      error = "prepare: " + error;
      return false;
    }
    return true;
  }

  // Keeps only the address, so the integer must outlive the execute call. The zeroed fields mean a
  // signed value that is not null.
  static MYSQL_BIND integer(long long* value) {
    MYSQL_BIND b;
    std::memset(&b, 0, sizeof b);
    b.buffer_type = MYSQL_TYPE_LONGLONG;
    b.buffer = value;
    return b;
  }
  // Points into the string without copying it, so the string must stay alive and unchanged until
  // the statement has run. The size comes from buffer_length, as the length pointer stays null.
  static MYSQL_BIND text(const std::string& value) {
    MYSQL_BIND b;
    std::memset(&b, 0, sizeof b);
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(value.data());
    b.buffer_length = value.size();
    return b;
  }

  // Succeeds without any traffic when ping_first is off. When it is on, the round trip counts in
  // the operation's latency, because the clock is already running.
  bool ping() {
    if (!ping_first || mysql_ping(mysql) == 0) return true;
    error = std::string("ping: ") + mysql_error(mysql);
    return false;
  }

  // One direct message's statements: the insert, then the delivery stamp.
  bool message(long long sender, long long receiver, const std::string& body,
               const std::string& nonce, const std::string& type) {
    if (!ping()) return false;
    // The server's own insert, which locks the recipient's row (bound last).
    MYSQL_BIND in[6] = {integer(&sender), integer(&receiver), text(body), text(nonce), text(type),
                        integer(&receiver)};
    if (mysql_stmt_bind_param(first, in) != 0 || mysql_stmt_execute(first) != 0) {
      error = std::string("insert: ") + mysql_stmt_error(first);
      return false;
    }
    // The id generated for the row just inserted, which tells the second statement what to mark as
    // delivered.
    long long id = static_cast<long long>(mysql_stmt_insert_id(first));
    if (!ping()) return false;
    MYSQL_BIND mark[1] = {integer(&id)};
    if (mysql_stmt_bind_param(second, mark) != 0 || mysql_stmt_execute(second) != 0) {
      error = std::string("update: ") + mysql_stmt_error(second);
      return false;
    }
    return true;
  }

  // One authentication's statements: the username lookup, then the status.
  bool auth(long long user) {
    if (!ping()) return false;
    MYSQL_BIND in[1] = {integer(&user)};
    if (mysql_stmt_bind_param(first, in) != 0 || mysql_stmt_execute(first) != 0) {
      error = std::string("lookup: ") + mysql_stmt_error(first);
      return false;
    }
    char name[256];
    unsigned long length = 0;
    my_bool is_null = 0;
    MYSQL_BIND out;
    std::memset(&out, 0, sizeof out);
    out.buffer_type = MYSQL_TYPE_STRING;
    out.buffer = name;
    out.buffer_length = sizeof name;
    out.length = &length;
    out.is_null = &is_null;
    // Storing the result reads it completely from the connection. With rows still pending there,
    // the next ping or statement would fail as out of sync.
    if (mysql_stmt_bind_result(first, &out) != 0 || mysql_stmt_store_result(first) != 0) {
      error = std::string("lookup result: ") + mysql_stmt_error(first);
      return false;
    }
    mysql_stmt_fetch(first);
    mysql_stmt_free_result(first);
    if (!ping()) return false;
    MYSQL_BIND mark[1] = {integer(&user)};
    if (mysql_stmt_bind_param(second, mark) != 0 || mysql_stmt_execute(second) != 0) {
      error = std::string("status: ") + mysql_stmt_error(second);
      return false;
    }
    return true;
  }
};

}  // namespace

CeilingResult run_db_ceiling(const CeilingOptions& options, pid_t database_pid) {
  CeilingResult result;
  std::string parse_error;
  const auto connect = database::parse_database_url(options.database_url, &parse_error);
  if (!connect) {
    result.error = "bad database URL: " + parse_error;
    return result;
  }
  mysql_library_init(0, nullptr, nullptr);

  // Zero connections would measure nothing, so at least one is used.
  const unsigned n = std::max(1u, options.connections);
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < n; ++i) {
    workers.push_back(std::make_unique<Worker>());
    workers.back()->ping_first = options.ping_first;
    // One failed connection ends the run before any load starts. The connections already open are
    // closed as the vector goes out of scope.
    if (!workers.back()->connect(*connect, options.work)) {
      result.error = workers.back()->error;
      return result;
    }
  }

  const std::string body(options.body_size, 'A');
  const std::string nonce(options.nonce_size, 'N');
  const std::string type = "text";
  // With a single user, sender and receiver would be the same, since both remainders would be 0.
  const auto users = std::max<std::int64_t>(2, options.users);

  std::atomic<bool> go{false};
  // Plain variables, written before the release store to go and read after the acquire load that
  // sees it, so the threads need no further synchronisation.
  Clock::time_point start, end;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      Worker& w = *workers[i];
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (std::uint64_t k = 0;; ++k) {
        // One reading serves as deadline check and as start of the latency. An operation begun
        // just before the end still runs to completion and is counted.
        const auto began = Clock::now();
        if (began >= end) break;
        // Workers step through the users n at a time. With 10 connections, 100 users and
        // first_user 1, worker 3 sends from 4 to 5, then from 14 to 15, and is back at 4 when k is
        // 10.
        const long long sender = options.first_user + static_cast<long long>((i + k * n) % users);
        const long long receiver = options.first_user + static_cast<long long>((i + k * n + 1) % users);
        const bool ok = options.work == CeilingWork::message
                            ? w.message(sender, receiver, body, nonce, type)
                            : w.auth(sender);
        // A failed operation is not counted and stops this worker alone; the others go on to the
        // end of the window.
        if (!ok) break;
        ++w.operations;
        w.latencies_ns.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count());
      }
    });
  }
  // The window begins at the snapshot's own time, so usage and operations are measured from the
  // same moment.
  const auto before = take_snapshot(0, database_pid);
  start = before.at;
  end = start + options.duration;
  go.store(true, std::memory_order_release);
  for (auto& t : threads) t.join();
  const auto after = take_snapshot(0, database_pid);
  result.usage = usage_between(before, after);
  for (auto& w : workers) {
    result.operations += w->operations;
    result.latencies_ns.insert(result.latencies_ns.end(), w->latencies_ns.begin(),
                               w->latencies_ns.end());
    // The first error in worker order is reported, next to the figures of what did complete.
    if (!w->error.empty() && result.error.empty()) result.error = w->error;
  }
  return result;
}

}  // namespace wrenspeak::bench
