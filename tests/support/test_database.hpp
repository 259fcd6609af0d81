#pragma once
// A fresh database with the project's schema (db/schema.sql and every
// migration) on the throwaway MariaDB server that the test command starts;
// dropped again at the end. With WRENSPEAK_TEST_SCHEMA=minimal, the schema
// alone: the columns every operator's database has, and nothing more.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wrenspeak::testkit {

class TestDatabase {
 public:
  // Nothing when the test command has not provided a server.
  static std::unique_ptr<TestDatabase> create();
  // The same on another server, through an account there that may create
  // databases and users (mysql://user:password@host:port/).
  static std::unique_ptr<TestDatabase> create(const std::string& admin_url);
  // True when this run's databases have the minimal schema.
  static bool minimal_schema();
  ~TestDatabase();

  // The application's DATABASE_URL: an account of its own holding exactly
  // the README's grants on this database.
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }

  void exec(std::string_view sql);
  // The first column of the first row as text; nothing for no row or NULL.
  std::optional<std::string> value(std::string_view sql);
  std::int64_t count(std::string_view sql);
  void add_user(std::int64_t id, std::string_view name);

  // Another connection to the same database, e.g. to hold a lock while this
  // one looks on; it leaves the database in place when it goes.
  std::unique_ptr<TestDatabase> another_connection() const;

  // Holds a table lock on a connection of its own (for example "users READ":
  // the server's reads go on, its writes wait) until released or destroyed.
  class TableLock {
   public:
    ~TableLock();
    void release();
    struct Handle;

   private:
    friend class TestDatabase;
    std::unique_ptr<Handle> handle_;
  };
  std::unique_ptr<TableLock> lock_tables(std::string_view tables);
  // Waits until `count` statements starting with `sql_prefix` wait for a
  // table lock in this database; false after the timeout.
  bool wait_blocked(std::string_view sql_prefix, int count = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits until `count` statements starting with `sql_prefix` run in this
  // database (a statement held by a lock the test holds stays there); false
  // after the timeout.
  bool wait_running(std::string_view sql_prefix, int count = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Stops and starts the server (restart tests).
  static void stop_server();
  static void start_server();

 private:
  TestDatabase() = default;
  // Polls until `query` (a COUNT) reaches `count`; false after the timeout.
  bool wait_for_count(const std::string& query, int count, std::chrono::milliseconds timeout);
  std::string name_;
  std::string user_;
  std::string url_;
  std::string admin_base_;
  bool owns_database_ = true;
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

#define WRENSPEAK_REQUIRE_DATABASE(var)                                                   \
  auto var = ::wrenspeak::testkit::TestDatabase::create();                                \
  if (!var) GTEST_SKIP() << "no test database (run the suite through scripts/test.sh)"

}  // namespace wrenspeak::testkit
