// The pool and the statements against a real MariaDB server.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <limits>

#include <unistd.h>

#include <cstdio>
#include <tuple>

#include "database/batches.hpp"
#include "database/pool.hpp"
#include "database/statements.hpp"
#include "logging/log.hpp"
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "support/run_async.hpp"
#include "support/test_database.hpp"

namespace asio = boost::asio;
using namespace wrenspeak;
using namespace std::chrono_literals;
using testkit::run_async;

namespace {

// Blocks until the pool has opened, so a test can use it on the next line. Pool::open fills the
// error through a reference, and its text goes into the failure message. Tests that need a single
// connection or a short deadline pass their own options.
std::shared_ptr<database::Pool> open_pool(const std::string& url, database::PoolOptions options = {}) {
  database::DbError error;
  auto pool = run_async([&]() { return database::Pool::open(url, error, options); });
  EXPECT_TRUE(pool) << error.message;
  return pool;
}

}  // namespace

// The statements run through the pool, and the rows they change are read back with plain SQL
// through db. The steps depend on each other: the message inserted midway is the one that is later
// marked delivered and read.
TEST(Statements, EachStatementHasItsEffect) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  db->add_user(1, "alice");
  db->add_user(2, "bob");
  // A row that exists but has no name. The lookup answers nullopt for it, just as it does for id
  // 99, which has no row, so a caller cannot tell the two apart.
  db->exec("INSERT INTO users (id, username) VALUES (3, NULL)");
  auto pool = open_pool(db->url());
  auto& p = *pool;

  run_async([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await database::user_username_lookup(p, 1), "alice");
    EXPECT_EQ(co_await database::user_username_lookup(p, 99), std::nullopt);
    EXPECT_EQ(co_await database::user_username_lookup(p, 3), std::nullopt);  // NULL name

    co_await database::user_set_online(p, 1);
    EXPECT_EQ(db->value("SELECT status FROM users WHERE id = 1"), "online");
    // The status comes before the user id here, while the message calls further down take the
    // row's id first.
    co_await database::user_set_status(p, "away", 1);
    EXPECT_EQ(db->value("SELECT status FROM users WHERE id = 1"), "away");
    co_await database::user_set_offline(p, 1);
    EXPECT_EQ(db->value("SELECT status FROM users WHERE id = 1"), "offline");
    co_await database::user_set_online(p, 12345);  // no row: no error, no change
    EXPECT_EQ(db->count("SELECT COUNT(*) FROM users"), 3);

    // The é takes two bytes in UTF-8, so a mismatch between the character sets of the two
    // connections can show up when the body is read back.
    auto id = co_await database::message_insert(p, 1, 2, "c1phér", "n0nce", "text");
    EXPECT_TRUE(id.ok()) << id.error.message;
    const auto mid = *id.value;
    // CONCAT_WS leaves out NULL values, so a column stored as NULL would shorten the joined string
    // and fail the comparison.
    EXPECT_EQ(db->value(fmt::format("SELECT CONCAT_WS('|', sender_id, receiver_id, encrypted_body, "
                                    "nonce, message_type) FROM messages WHERE id = {}", mid)),
              "1|2|c1phér|n0nce|text");
    EXPECT_EQ(db->count(fmt::format("SELECT COUNT(*) FROM messages WHERE id = {} AND "
                                    "delivered_at IS NULL AND read_at IS NULL", mid)), 1);

    // Only the receiver acknowledges delivery, and only once.
    co_await database::message_mark_delivered_once(p, mid, 1);
    EXPECT_EQ(db->value(fmt::format("SELECT delivered_at FROM messages WHERE id = {}", mid)), std::nullopt);
    // Plants an old date so that a second write can be seen: if the call by receiver 2 stored the
    // current time again, the date would no longer be 2001-01-01.
    db->exec(fmt::format("UPDATE messages SET delivered_at = '2001-01-01' WHERE id = {}", mid));
    co_await database::message_mark_delivered_once(p, mid, 2);
    EXPECT_EQ(db->value(fmt::format("SELECT DATE(delivered_at) FROM messages WHERE id = {}", mid)), "2001-01-01");
    co_await database::message_mark_delivered(p, mid);  // overwrites
    EXPECT_NE(db->value(fmt::format("SELECT DATE(delivered_at) FROM messages WHERE id = {}", mid)), "2001-01-01");

    co_await database::message_mark_read(p, mid, 1);  // not the receiver
    EXPECT_EQ(db->value(fmt::format("SELECT read_at FROM messages WHERE id = {}", mid)), std::nullopt);
    co_await database::message_mark_read(p, mid, 2);
    const auto first_read = db->value(fmt::format("SELECT read_at FROM messages WHERE id = {}", mid));
    EXPECT_TRUE(first_read);
    // The same trick for reading: the first read time has to survive a repeated read by the
    // receiver, so the planted date must still be there afterwards.
    db->exec(fmt::format("UPDATE messages SET read_at = '2002-02-02' WHERE id = {}", mid));
    co_await database::message_mark_read(p, mid, 2);
    EXPECT_EQ(db->value(fmt::format("SELECT DATE(read_at) FROM messages WHERE id = {}", mid)), "2002-02-02");

    auto parties = co_await database::message_sender_lookup(p, mid);
    EXPECT_TRUE(parties && parties->sender_id == 1 && parties->receiver_id == 2);
    EXPECT_FALSE(co_await database::message_sender_lookup(p, mid + 1000));
  });
}

TEST(Statements, IdsKeepAllSixtyFourBits) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  auto pool = open_pool(db->url());
  auto& p = *pool;
  // This is 1099511627783, too wide for 32 bits: cut to its low half it would become 7, and both
  // the lookup and the stored sender would show it.
  constexpr std::int64_t big_user = (std::int64_t{1} << 40) + 7;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // The next insert gets exactly this id, 807 below the largest signed 64-bit value. It also
  // exposes a detour through a double, which would round it to 9223372036854774784.
  db->exec("ALTER TABLE messages AUTO_INCREMENT = 9223372036854775000");
  db->add_user(big_user, "wide");
  run_async([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await database::user_username_lookup(p, big_user), "wide");
    auto id = co_await database::message_insert(p, big_user, max, "b", "n", "t");
    EXPECT_EQ(id.value, std::int64_t{9223372036854775000});
    auto parties = co_await database::message_sender_lookup(p, *id.value);
    EXPECT_TRUE(parties && parties->sender_id == big_user && parties->receiver_id == max);
    // Negative ids down to the smallest value check that the sign survives both binding the
    // parameters and reading the columns back.
    auto negative = co_await database::message_insert(p, -5, std::numeric_limits<std::int64_t>::min(), "b", "n", "t");
    EXPECT_TRUE(negative.ok());
    auto back = co_await database::message_sender_lookup(p, *negative.value);
    EXPECT_TRUE(back && back->sender_id == -5 &&
                back->receiver_id == std::numeric_limits<std::int64_t>::min());
  });
}

TEST(Statements, TimesAreWrittenInUtc) {
  // The test server runs in another time zone; the pool's sessions use UTC.
  WRENSPEAK_REQUIRE_DATABASE(db);
  auto pool = open_pool(db->url());
  auto& p = *pool;
  run_async([&]() -> asio::awaitable<void> {
    auto id = co_await database::message_insert(p, 1, 2, "b", "n", "t");
    co_await database::message_mark_delivered(p, *id.value);
    // UTC_TIMESTAMP() does not depend on the session's time zone, so the comparison also holds on
    // db's own connection. A time written one hour off would give about 3600 seconds, while the
    // limit of 120 leaves room for a slow run.
    const auto skew = db->count(fmt::format(
        "SELECT ABS(TIMESTAMPDIFF(SECOND, delivered_at, UTC_TIMESTAMP())) FROM messages WHERE id = {}",
        *id.value));
    EXPECT_LT(skew, 120);
  });
}

TEST(Statements, FailedInsertReportsTheDatabaseError) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  auto pool = open_pool(db->url());
  auto& p = *pool;
  // At 300 characters this is too long for the message_type column, so the server refuses the row
  // and names the column in its error, which the check below looks for.
  const std::string long_type(300, 'x');
  run_async([&]() -> asio::awaitable<void> {
    auto r = co_await database::message_insert(p, 1, 2, "b", "n", long_type);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.message.find("message_type"), std::string::npos) << r.error.message;
    // The connection stays usable after a statement error.
    auto ok = co_await database::message_insert(p, 1, 2, "b", "n", "text");
    EXPECT_TRUE(ok.ok()) << ok.error.message;
  });
  // Only the second insert left a row; the refused one stored nothing.
  EXPECT_EQ(db->count("SELECT COUNT(*) FROM messages"), 1);
}

TEST(Pool, EleventhStatementWaitsForAFreeConnection) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  auto pool = open_pool(db->url());
  std::atomic<int> done{0};
  std::atomic<bool> saw_full_pool{false};
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 11; ++i) {
      // The coroutines hold references to locals of this test and run detached, so the loop below
      // must not end before all eleven have counted themselves done.
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        std::vector<database::Param> params;
        auto r = co_await pool->fetch_optional("SELECT SLEEP(1)", std::move(params));
        EXPECT_TRUE(r.ok()) << r.error.message;
        ++done;
      }, asio::detached);
    }
    asio::steady_timer timer(ex);
    while (done < 11) {
      const auto stats = pool->stats();
      EXPECT_LE(stats.open, 10u);
      // Ten statements hold a connection for a second each while the eleventh waits. Polling every
      // 20 ms gives many chances to see that state before the first connection comes back.
      if (stats.open == 10 && stats.waiting == 1) saw_full_pool = true;
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }, 4);
  EXPECT_TRUE(saw_full_pool);
}

TEST(Pool, WaitingEndsWithATimeout) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  database::PoolOptions options;
  options.max_connections = 1;
  options.acquire_timeout = 300ms;
  auto pool = open_pool(db->url(), options);
  // The error is carried out of the coroutine because ASSERT_TRUE expands to a plain return, which
  // a coroutine does not allow.
  std::optional<database::DbError> late;
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      (void)co_await pool->fetch_optional("SELECT SLEEP(1)", {});
    }, asio::detached);
    // The head start of 50 ms lets the sleeping statement take the only connection first. The next
    // one then gives up after 300 ms, at about 350 ms, well before the connection is free again at
    // about 1000 ms.
    asio::steady_timer timer(ex, 50ms);
    co_await timer.async_wait(asio::use_awaitable);
    auto r = co_await pool->fetch_optional("SELECT 1", {});
    if (!r.ok()) late = r.error;
  });
  ASSERT_TRUE(late);
  EXPECT_NE(late->message.find("timed out"), std::string::npos);
}

TEST(Pool, OpeningFails) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::string base = std::getenv("WRENSPEAK_TEST_DB_ADMIN_URL");
  const auto at = base.find('@');
  // Keeps everything after the '@', so the first case reaches the real server with a wrong
  // password. The database name is appended directly, so the admin URL has to end with a slash.
  const auto host_port = base.substr(at + 1);
  const Case cases[] = {
      {"mysql://wrenspeak_admin:wrong@" + host_port + db->name(), "Access denied"},
      {"not a url", "malformed"},
      {"postgres://u:p@127.0.0.1/x", "scheme"},
      {db->url() + "?ssl-mode=required", "SSL"},
      {"mysql://u:p@127.0.0.1:1/x", "timed out"},  // refused: retried until the deadline
  };
  database::PoolOptions options;
  // Bounds the case that is retried until the deadline; that one takes about half a second.
  options.acquire_timeout = 500ms;
  for (const auto& c : cases) {
    // A fresh error for each case, so text left by an earlier failure cannot satisfy a later
    // check.
    database::DbError error;
    auto pool = run_async([&]() { return database::Pool::open(c.url, error, options); });
    EXPECT_FALSE(pool) << c.url;
    EXPECT_NE(error.message.find(c.expected), std::string::npos) << c.url << ": " << error.message;
  }
}

TEST(Pool, IdleConnectionsAreClosed) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  database::PoolOptions options;
  options.idle_timeout = 100ms;
  auto pool = open_pool(db->url(), options);
  EXPECT_EQ(pool->stats().open, 1u);
  std::this_thread::sleep_for(300ms);
  // The 300 ms sleep is three times the idle limit, so the one connection that opening made has
  // expired by this call. The statement afterwards shows that an emptied pool connects again on
  // demand.
  pool->close_expired();
  EXPECT_EQ(pool->stats().open, 0u);
  auto r = run_async([&]() { return pool->fetch_optional("SELECT 1", {}); });
  EXPECT_TRUE(r.ok());
}


TEST(Pool, LentConnectionsRunSeveralStatementsAndAreGivenUpOnAThrow) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  auto pool = open_pool(db->url());
  // The exact counts further down rely on the pool starting with a single connection.
  ASSERT_EQ(pool->stats().open, 1u);
  run_async([&]() -> asio::awaitable<void> {
    // A transaction shared by statements; left open, it is rolled back with
    // the connection.
    std::vector<database::Row> rows;
    // The callback begins a transaction and returns without committing. The rows are copied out
    // because the session belongs to the callback only while it runs.
    auto failed = co_await pool->lend([&](database::Session& s) {
      database::DbError error;
      EXPECT_TRUE(s.begin(error)) << error.message;
      EXPECT_TRUE(s.execute("INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce) "
                            "VALUES (1, 2, 'b', 'n'), (1, 2, 'c', 'n')", {}).ok());
      // Run on the same session, this sees the two rows not yet committed, and ORDER BY id fixes
      // their order for the comparison.
      auto r = s.fetch_all("SELECT encrypted_body FROM messages WHERE receiver_id = ? ORDER BY id", {std::int64_t{2}});
      if (r.ok()) rows = std::move(*r.value);
    });
    EXPECT_FALSE(failed);
    EXPECT_EQ(rows, (std::vector<database::Row>{{std::string("b")}, {std::string("c")}}));
    // Counted on a connection outside the pool: had the lend committed, this would be 2.
    EXPECT_EQ(db->count("SELECT COUNT(*) FROM messages"), 0);

    // Work that throws: the exception reaches the caller, the connection is
    // closed and no longer counted.
    for (int i = 0; i < 3; ++i) {
      bool caught = false;
      try {
        (void)co_await pool->lend([](database::Session&) { throw std::runtime_error("work failed"); });
      } catch (const std::runtime_error&) {
        caught = true;
      }
      EXPECT_TRUE(caught);
      // Checked after each of three throws: a closed connection that stayed in the count would
      // take up a place under the pool's limit each time.
      EXPECT_EQ(pool->stats().open, 0u);
    }
    auto r = co_await pool->fetch_optional("SELECT 1", {});
    EXPECT_TRUE(r.ok());
  });
  EXPECT_EQ(pool->stats().open, 1u);
  EXPECT_EQ(pool->stats().idle, 1u);
}

// Captures what the process writes to standard error (the log) meanwhile.
class CapturedStderr {
 public:
  // Keeps a duplicate of descriptor 2 and points 2 at a temporary file, so output is caught
  // whether or not it goes through stdio. Flushing first sends text buffered earlier to the real
  // standard error.
  CapturedStderr() : saved_(::dup(2)) {
    std::FILE* f = std::tmpfile();
    file_ = f;
    ::fflush(stderr);
    ::dup2(::fileno(f), 2);
  }
  // Puts standard error back even when a test leaves early; after an explicit release() this does
  // nothing more.
  ~CapturedStderr() { release(); }
  std::string release() {
    // A negative descriptor means standard error was already restored and the file closed, so a
    // repeated call just returns the text kept from the first.
    if (saved_ < 0) return text_;
    ::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    // The file shares its offset with the descriptor that was written to, so it stands at the end
    // of the output and has to go back to the start before reading.
    std::rewind(file_);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text_.append(buffer, n);
    std::fclose(file_);
    return text_;
  }

 private:
  int saved_;
  std::FILE* file_ = nullptr;
  std::string text_;
};

TEST(Batches, ConcurrentInsertsShareACommitAndABadRowFailsOnlyItself) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  db->add_user(2, "bob");  // the recipient: a batch takes the row's lock
  auto pool = open_pool(db->url());
  // Asked of the server, so that the oversized body exceeds the limit however the server is
  // configured.
  const auto max_packet = static_cast<std::size_t>(db->count("SELECT @@max_allowed_packet"));
  struct Row {
    std::string body;
    std::string type;
    bool stored;
  };
  // The first runs alone at once; the next batch is a, a message type too
  // long for its column, c and d. A body above the server's
  // max_allowed_packet, too heavy to share a batch, goes alone at once.
  const std::vector<Row> rows = {{"first", "text", true},
                                 {"a", "text", true},
                                 {"b", std::string(300, 't'), false},
                                 {"c", "text", true},
                                 {std::string(max_packet + 1024, 'x'), "text", false},
                                 {"d", "text", true}};
  // One slot per request, filled by index, so results line up with rows whatever order the inserts
  // finish in.
  std::vector<database::Result<std::int64_t>> results(rows.size());
  // The checks at the end read the SQL statements from the log, which needs the debug level for
  // this part.
  log::init(log::parse_filter("wrenspeak_db=debug"), false);
  CapturedStderr captured;
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<std::size_t> done{0};
    // All start on this strand before any statement completes, so the later
    // ones queue behind the first.
    for (std::size_t i = 0; i < rows.size(); ++i)
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        results[i] = co_await database::message_insert(*pool, 1, 2, rows[i].body, "n", rows[i].type);
        ++done;
      }, asio::detached);
    asio::steady_timer timer(ex);
    while (done < rows.size()) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  });
  const auto log_text = captured.release();
  log::init(log::parse_filter(""), false);

  // Ids are compared only among stored rows: first, a, c and d must rise in that order, while the
  // two refused ones are skipped.
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(results[i].ok(), rows[i].stored) << i << ": " << results[i].error.message;
    if (!rows[i].stored) continue;
    EXPECT_GT(*results[i].value, previous) << "ids follow the order of the requests";
    previous = *results[i].value;
    EXPECT_EQ(db->value(fmt::format("SELECT encrypted_body FROM messages WHERE id = {}", previous)), rows[i].body);
  }
  EXPECT_NE(results[2].error.message.find("message_type"), std::string::npos) << results[2].error.message;
  // Six requests less the two refused leave four rows. A row stored by both the batch and its own
  // later insert would raise the count.
  EXPECT_EQ(db->count("SELECT COUNT(*) FROM messages"), 4);
  // The batch statement and its transaction, then the rows one by one.
  EXPECT_NE(log_text.find("statement: INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce, "
                          "message_type) VALUES (?, ?, ?, ?, ?), (?, ?, ?, ?, ?), (?, ?, ?, ?, ?), "
                          "(?, ?, ?, ?, ?) RETURNING id"),
            std::string::npos) << log_text;
  EXPECT_NE(log_text.find("statement: START TRANSACTION"), std::string::npos);
  // Undoing the whole batch is what lets a, b, c and d run again singly: a and the others are then
  // stored once, and only b fails.
  EXPECT_NE(log_text.find("statement: ROLLBACK"), std::string::npos);
}

TEST(Batches, InsertModeFollowsTheServer) {
  using database::InsertMode;
  // The version has to be compared by number, since as text 10.11 sorts before 10.5. MariaDB from
  // 10.5 on can return the ids of inserted rows, whatever the lock mode. For the older or other
  // servers listed, modes 0 and 1 allow counting on from the first id, while mode 2 may interleave
  // ids between statements, so rows go one at a time.
  const std::tuple<const char*, std::optional<std::int64_t>, InsertMode> cases[] = {
      {"10.11.19-MariaDB-0+deb12u1", 2, InsertMode::returning},
      {"10.5.0-MariaDB", std::nullopt, InsertMode::returning},
      {"11.4.2-MariaDB", 2, InsertMode::returning},
      {"10.4.30-MariaDB", 2, InsertMode::one_row},
      {"10.4.30-MariaDB", 1, InsertMode::consecutive_ids},
      {"8.0.36", 2, InsertMode::one_row},
      {"8.0.36", 1, InsertMode::consecutive_ids},
      {"5.7.44-log", 0, InsertMode::consecutive_ids},
      {"", std::nullopt, InsertMode::one_row},
  };
  for (const auto& [version, lock_mode, mode] : cases)
    EXPECT_EQ(database::choose_insert_mode(version, lock_mode), mode) << version;
  // The boundary lies between 10.5.24 and 10.6.0, so the minor number decides, not just the major
  // one; 8.0.36 is answered with false as well.
  for (const auto& [version, skips] : {std::pair{"10.11.19-MariaDB-0+deb12u1", true}, {"10.6.0-MariaDB", true},
                                       {"10.5.24-MariaDB", false}, {"8.0.36", false}, {"", false}})
    EXPECT_EQ(database::can_skip_locked(version), skips) << version;
}
