// The per-user status writer against a real MariaDB server: order, skipping
// of superseded changes, retries.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "database/pool.hpp"
#include "database/status_writer.hpp"
#include "support/run_async.hpp"
#include "support/test_database.hpp"

namespace asio = boost::asio;
using namespace wrenspeak;
using namespace std::chrono_literals;
using database::StatusUpdate;

namespace {

// A writer on an io_context of its own threads, and a record of which
// changes were announced, in order.
class Writer {
 public:
  explicit Writer(std::shared_ptr<database::Pool> pool)
      : writer_(std::move(pool), ioc_.get_executor(), {20ms, 100ms}) {
    for (auto& t : threads_) t = std::thread([this] { ioc_.run(); });
  }
  ~Writer() {
    work_.reset();
    writer_.stop();
    for (auto& t : threads_) t.join();
  }

  // Applies the change; the future tells whether it was written (not skipped).
  std::future<bool> change(std::uint64_t version, StatusUpdate update, std::string name) {
    return asio::co_spawn(
        ioc_,
        [this, version, update = std::move(update), name = std::move(name)]() -> asio::awaitable<bool> {
          auto turn = co_await writer_.apply(1, version, update);
          std::lock_guard lock(mutex_);
          announced_.push_back(turn.superseded() ? name + " skipped" : name);
          co_return !turn.superseded();
        },
        asio::use_future);
  }

  std::vector<std::string> announced() {
    std::lock_guard lock(mutex_);
    return announced_;
  }

  bool wait_idle() {
    for (int i = 0; i < 500 && writer_.active_users() > 0; ++i) std::this_thread::sleep_for(10ms);
    return writer_.active_users() == 0;
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  database::StatusWriter writer_;
  std::thread threads_[2];
  std::mutex mutex_;
  std::vector<std::string> announced_;
};

std::shared_ptr<database::Pool> open_pool(const std::string& url) {
  database::DbError error;
  auto pool = testkit::run_async([&]() { return database::Pool::open(url, error); });
  EXPECT_TRUE(pool) << error.message;
  return pool;
}

}  // namespace

TEST(StatusWriter, ChangesApplyInOrderAndAWaitingOneIsSkippedForANewer) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  db->add_user(1, "alice");
  Writer writer(open_pool(db->url()));

  auto lock = db->lock_tables("users READ");
  auto away = writer.change(2, StatusUpdate::status_text("away"), "away");
  ASSERT_TRUE(db->wait_blocked("UPDATE users SET status"));
  auto online = writer.change(3, StatusUpdate::online(), "online");
  auto offline = writer.change(4, StatusUpdate::offline(), "offline");
  // The online change never reaches the database: a newer one came first.
  EXPECT_FALSE(online.get());
  // A change older than one already seen is skipped at once.
  EXPECT_FALSE(writer.change(1, StatusUpdate::online(), "late").get());
  lock->release();
  EXPECT_TRUE(away.get());
  EXPECT_TRUE(offline.get());
  EXPECT_EQ(writer.announced(),
            (std::vector<std::string>{"online skipped", "late skipped", "away", "offline"}));
  EXPECT_EQ(db->value("SELECT status FROM users WHERE id = 1"), "offline");
  EXPECT_TRUE(writer.wait_idle());
}

TEST(StatusWriter, AFailedWriteIsRetriedUntilItSucceedsOrIsReplaced) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  db->add_user(1, "alice");
  db->exec("CREATE TABLE fault (fail TEXT NULL)");
  db->exec("INSERT INTO fault VALUES ('away')");
  db->exec(
      "CREATE TRIGGER users_fault BEFORE UPDATE ON users FOR EACH ROW "
      "IF NEW.status = (SELECT fail FROM fault) THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected failure'; END IF");
  Writer writer(open_pool(db->url()));

  // Announced after the failed attempt, then retried until it goes through.
  EXPECT_TRUE(writer.change(1, StatusUpdate::status_text("away"), "away").get());
  EXPECT_EQ(db->value("SELECT status FROM users WHERE id = 1"), "offline");
  db->exec("UPDATE fault SET fail = 'offline'");
  EXPECT_TRUE(writer.wait_idle());
  EXPECT_EQ(db->value("SELECT status FROM users WHERE id = 1"), "away");

  // A failing offline is replaced by a newer online: the retry stops, and
  // the offline never overwrites it even once the database would take it.
  EXPECT_TRUE(writer.change(2, StatusUpdate::offline(), "offline").get());
  EXPECT_TRUE(writer.change(3, StatusUpdate::online(), "online").get());
  db->exec("UPDATE fault SET fail = NULL");
  EXPECT_TRUE(writer.wait_idle());
  EXPECT_EQ(db->value("SELECT status FROM users WHERE id = 1"), "online");
}

TEST(StatusWriter, AnOlderChangeThatArrivesAfterANewerOneWasWrittenIsSkipped) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  db->add_user(1, "alice");
  Writer writer(open_pool(db->url()));
  // "away" (version 5) is written and its user has nothing left under way;
  // then an authentication's "online" taken before it (version 4) arrives.
  EXPECT_TRUE(writer.change(5, StatusUpdate::status_text("away"), "away").get());
  EXPECT_TRUE(writer.wait_idle());
  EXPECT_FALSE(writer.change(4, StatusUpdate::online(), "online").get());
  EXPECT_EQ(db->value("SELECT status FROM users WHERE id = 1"), "away");
}
