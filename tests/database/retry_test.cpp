// What the database asks to be retried is retried, against a real MariaDB:
// conflicts and a node that is not ready (raised by a trigger with the
// codes a Galera node answers), and connections killed under a statement.
// Each ends with every stored message stored once.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "database/batches.hpp"
#include "database/devices.hpp"
#include "database/pool.hpp"
#include "database/schema.hpp"
#include "database/statements.hpp"
#include "metrics/metrics.hpp"
#include "support/run_async.hpp"
#include "support/test_database.hpp"

namespace asio = boost::asio;
using namespace wrenspeak;
using namespace std::chrono_literals;
using testkit::run_async;

namespace {

struct Send {
  std::string body;
  std::optional<std::string> client_id;
};

std::shared_ptr<database::Pool> open_pool(testkit::TestDatabase& db) {
  database::DbError error;
  auto pool = run_async([&]() { return database::Pool::open(db.url(), error); });
  EXPECT_TRUE(pool) << error.message;
  if (!pool) return pool;
  auto schema = run_async([&]() { return database::read_schema(*pool); });
  EXPECT_TRUE(schema.ok()) << schema.error.message;
  if (schema.ok()) pool->batches().use_schema(*schema.value);
  return pool;
}

// Starts each send on the pool's batches at once (they share batches as
// concurrent requests do) and lets the test act while they wait; returns
// once every one has its answer.
class Sends {
 public:
  Sends(database::Pool& pool, std::vector<Send> sends) : results_(sends.size()) {
    thread_ = std::thread([this, &pool, sends = std::move(sends)] {
      run_async([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (std::size_t i = 0; i < sends.size(); ++i)
          asio::co_spawn(
              ex,
              [&, i]() -> asio::awaitable<void> {
                std::optional<std::string_view> client_id;
                if (sends[i].client_id) client_id = *sends[i].client_id;
                results_[i] = co_await database::message_store(pool, 1, 2, sends[i].body, "n", "text", client_id, {});
                ++done_;
              },
              asio::detached);
        asio::steady_timer timer(ex);
        while (done_ < sends.size()) {
          timer.expires_after(5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
      });
    });
  }
  ~Sends() { finish(); }
  const std::vector<database::Result<database::InsertedMessage>>& finish() {
    if (thread_.joinable()) thread_.join();
    return results_;
  }

 private:
  std::vector<database::Result<database::InsertedMessage>> results_;
  std::atomic<std::size_t> done_{0};
  std::thread thread_;
};

// The connection whose statement matching `pattern` (LIKE) waits for the
// test's table lock, once there is one; 0 after the timeout.
std::int64_t blocked(testkit::TestDatabase& db, std::string_view pattern, std::int64_t other_than = 0,
                     std::chrono::milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto id = db.count(fmt::format(
        "SELECT COALESCE(MAX(id), 0) FROM information_schema.processlist WHERE db = '{}' AND "
        "state LIKE 'Waiting for table%' AND info LIKE '{}' AND id <> {}",
        db.name(), pattern, other_than));
    if (id > 0 || std::chrono::steady_clock::now() > until) return id;
    std::this_thread::sleep_for(5ms);
  }
}

// The lone insert, and a batch's first statement (the lock of its recipients' rows).
constexpr std::string_view lone_insert = "INSERT INTO messages%";
constexpr std::string_view batch_lock = "%FROM users WHERE id IN%";

}  // namespace

TEST(Retries, ConflictsAndANodeNotReadyAreTriedAgainAndStoreOnce) {
  struct Case {
    const char* what;
    unsigned code;
    const char* sqlstate;
  };
  for (const auto& c : {Case{"a conflict", 1213, "40001"}, Case{"a node without quorum", 1047, "08S01"}}) {
    SCOPED_TRACE(c.what);
    WRENSPEAK_REQUIRE_DATABASE(db);
    db->add_user(1, "alice");
    db->add_user(2, "bob");
    // The next `n` inserts fail as a Galera node fails them; the count lives
    // in a table that no rollback undoes.
    db->exec("CREATE TABLE fail_next (n INT NOT NULL) ENGINE=MEMORY");
    db->exec("INSERT INTO fail_next VALUES (0)");
    db->exec(fmt::format(
        "CREATE TRIGGER fail_inserts BEFORE INSERT ON messages FOR EACH ROW "
        "IF (SELECT n FROM fail_next) > 0 THEN UPDATE fail_next SET n = n - 1; "
        "SIGNAL SQLSTATE '{}' SET MYSQL_ERRNO = {}, MESSAGE_TEXT = 'failed by the test'; END IF",
        c.sqlstate, c.code));
    db->exec(fmt::format(
        "CREATE TRIGGER fail_devices BEFORE INSERT ON devices FOR EACH ROW "
        "IF (SELECT n FROM fail_next) > 0 THEN UPDATE fail_next SET n = n - 1; "
        "SIGNAL SQLSTATE '{}' SET MYSQL_ERRNO = {}, MESSAGE_TEXT = 'failed by the test'; END IF",
        c.sqlstate, c.code));
    auto pool = open_pool(*db);
    ASSERT_TRUE(pool);
    const auto retries = metrics::database_retries.value();

    // Alone (without and with a client_id), then four at once: the first
    // goes alone, the other three share a batch, which fails twice whole.
    db->exec("UPDATE fail_next SET n = 2");
    EXPECT_TRUE(Sends(*pool, {{"lone", std::nullopt}}).finish()[0].ok());
    db->exec("UPDATE fail_next SET n = 2");
    EXPECT_TRUE(Sends(*pool, {{"lone with id", "c-1"}}).finish()[0].ok());
    db->exec("UPDATE fail_next SET n = 3");
    Sends four(*pool, {{"a", std::nullopt}, {"b", std::nullopt}, {"c", "c-2"}, {"d", std::nullopt}});
    for (const auto& r : four.finish()) EXPECT_TRUE(r.ok()) << r.error.message;

    // A transaction of several statements (a device's registration) runs again whole.
    db->exec("UPDATE fail_next SET n = 2");
    const auto device = run_async([&] { return database::device_register(*pool, 1, "Laptop", "a2V5", "hash", 6); });
    ASSERT_TRUE(device.ok()) << device.error.message;
    EXPECT_EQ(*device.value, std::optional<std::int64_t>(1));
    EXPECT_EQ(db->count("SELECT COUNT(*) FROM devices"), 1);

    for (const auto* body : {"lone", "lone with id", "a", "b", "c", "d"})
      EXPECT_EQ(db->count(fmt::format("SELECT COUNT(*) FROM messages WHERE encrypted_body = '{}'", body)), 1) << body;
    EXPECT_EQ(db->count("SELECT n FROM fail_next"), 0);
    EXPECT_GE(metrics::database_retries.value() - retries, 9u);
  }
}

TEST(Retries, AConnectionKilledUnderAStatementIsReplacedUnlessTheStoreMayHaveHappened) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  db->add_user(1, "alice");
  db->add_user(2, "bob");
  auto pool = open_pool(*db);
  ASSERT_TRUE(pool);
  const auto retries = [] { return metrics::database_retries.value(); };

  // A lone insert under a client_id: killed while it waits, it runs again
  // on another connection and stores the message once.
  {
    auto lock = db->lock_tables("users WRITE");
    const auto before = retries();
    Sends one(*pool, {{"resent", "c-1"}});
    const auto first = blocked(*db, lone_insert);
    ASSERT_GT(first, 0);
    db->exec(fmt::format("KILL CONNECTION {}", first));
    ASSERT_GT(blocked(*db, lone_insert, first), 0) << "tried again on another connection";
    EXPECT_GT(retries(), before);
    lock->release();
    const auto& r = one.finish();
    ASSERT_TRUE(r[0].ok()) << r[0].error.message;
    EXPECT_EQ(db->count("SELECT COUNT(*) FROM messages WHERE client_id = 'c-1'"), 1);
  }
  // Without one, a killed insert might have been stored for all the server
  // can tell: it is reported, not tried again (the client resends). The
  // two behind it share a batch, which is killed too and, not yet
  // committed, runs again whole.
  {
    auto lock = db->lock_tables("users WRITE");
    Sends three(*pool, {{"unknown", std::nullopt}, {"x", std::nullopt}, {"y", std::nullopt}});
    const auto lone = blocked(*db, lone_insert);
    ASSERT_GT(lone, 0);
    db->exec(fmt::format("KILL CONNECTION {}", lone));
    const auto batch = blocked(*db, batch_lock);
    ASSERT_GT(batch, 0);
    db->exec(fmt::format("KILL CONNECTION {}", batch));
    ASSERT_GT(blocked(*db, batch_lock, batch), 0) << "the batch tried again on another connection";
    EXPECT_EQ(blocked(*db, lone_insert, lone, 0ms), 0) << "the lone insert was not tried again";
    lock->release();
    const auto& r = three.finish();
    EXPECT_FALSE(r[0].ok());
    EXPECT_TRUE(r[1].ok()) << r[1].error.message;
    EXPECT_TRUE(r[2].ok()) << r[2].error.message;
    EXPECT_EQ(db->count("SELECT COUNT(*) FROM messages WHERE encrypted_body = 'unknown'"), 0);
    EXPECT_EQ(db->count("SELECT COUNT(*) FROM messages WHERE encrypted_body IN ('x', 'y')"), 2);
  }
}
