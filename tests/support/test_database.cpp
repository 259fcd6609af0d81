/*
 * Gives each test a database of its own on a shared server, with a login limited to the grants
 * listed in the README. The object's own connection uses the admin account, while the URL it
 * builds carries the limited one for the program under test. Creation runs in a fixed order:
 * database, schema, migrations, account, grants. Later statements go through one path that
 * reconnects when the server has gone away, so a test may restart the server between calls. The
 * object that created the database drops it together with its accounts; further connections and
 * table locks only borrow it.
 */
#include "support/test_database.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <errmsg.h>
#include <mysql.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>
#include <stdexcept>
#include <unistd.h>

#include <fmt/format.h>

#include "database/database_url.hpp"

namespace wrenspeak::testkit {

// Owns the connection: replacing or destroying the handle closes it, which is why the destructor
// of TestDatabase has no close of its own.
struct TestDatabase::Handle {
  MYSQL* mysql = nullptr;
  ~Handle() {
    if (mysql) mysql_close(mysql);
  }
};

namespace {

// A null database leaves the session without a default one, as is needed before the database
// exists. The caller owns the returned connection. Multiple statements per query are enabled
// because create() sends whole SQL files and semicolon-separated strings in one call.
MYSQL* connect_admin(const std::string& url, const char* database) {
  std::string error;
  auto options = database::parse_database_url(url, &error);
  if (!options) throw std::runtime_error("bad admin URL: " + error);
  MYSQL* m = mysql_init(nullptr);
  if (!mysql_real_connect(m, options->host.c_str(), options->user.c_str(),
                          options->password.c_str(), database, options->port, nullptr,
                          CLIENT_MULTI_STATEMENTS)) {
    // Copied before the close, since the text of mysql_error lives inside the connection object.
    std::string message = mysql_error(m);
    mysql_close(m);
    throw std::runtime_error("cannot connect to the test database: " + message);
  }
  return m;
}

void run(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0)
    throw std::runtime_error(fmt::format("{}: {}", sql.substr(0, 200), mysql_error(m)));
  // Each result has to be taken and freed before the connection accepts another command; otherwise
  // the client library reports commands out of sync.
  do {
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  } while (mysql_next_result(m) == 0);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The GRANT statements that the README gives operators for the server's
// account ('wrenspeak'@'%' on the database wrenspeak): the server runs
// with exactly these, so that a statement outside them fails a test.
std::vector<std::string> readme_grants() {
  std::istringstream readme(read_file(std::string(WRENSPEAK_SOURCE_DIR) + "/README.md"));
  std::vector<std::string> grants;
  for (std::string line; std::getline(readme, line);)
    if (line.starts_with("GRANT ") && line.find(" TO 'wrenspeak'@'%'") != std::string::npos) grants.push_back(line);
  // An unreadable README reads as empty text and ends here too, rather than as an account without
  // rights that fails much later.
  if (grants.empty()) throw std::runtime_error("the README names no GRANT for 'wrenspeak'@'%'");
  return grants;
}

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again and the loop ends.
std::string replaced(std::string text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The port is passed for "start" only, but all three variables must be set for either action.
void control(const char* action) {
  const char* script = std::getenv("WRENSPEAK_TEST_DB_CONTROL");
  const char* dir = std::getenv("WRENSPEAK_TEST_DB_DIR");
  const char* port = std::getenv("WRENSPEAK_TEST_DB_PORT");
  if (!script || !dir || !port) throw std::runtime_error("no database control script");
  const auto command = fmt::format("'{}' {} '{}' {} >/dev/null", script, action, dir,
                                   std::string_view(action) == "start" ? port : "");
  if (std::system(command.c_str()) != 0) throw std::runtime_error(command + " failed");
}

}  // namespace

std::unique_ptr<TestDatabase> TestDatabase::create() {
  const char* admin = std::getenv("WRENSPEAK_TEST_DB_ADMIN_URL");
  if (!admin || !*admin) return nullptr;
  return create(std::string(admin));
}

std::unique_ptr<TestDatabase> TestDatabase::create(const std::string& admin_url) {
  const char* admin = admin_url.c_str();
  // The process ID separates test processes and the counter separates databases within one, for
  // example t_4711_0 and t_4711_1. It is atomic, so threads creating databases at once get
  // different names.
  static std::atomic<int> counter{0};
  std::unique_ptr<TestDatabase> db(new TestDatabase);
  db->name_ = fmt::format("t_{}_{}", ::getpid(), counter++);
  db->admin_base_ = admin;
  while (!db->admin_base_.empty() && db->admin_base_.back() == '/') db->admin_base_.pop_back();
  db->handle_ = std::make_unique<Handle>();
  db->handle_->mysql = connect_admin(admin, nullptr);
  // The closing USE makes the new database the default for the schema and migration scripts run
  // next on this connection.
  run(db->handle_->mysql, fmt::format("DROP DATABASE IF EXISTS {0}; CREATE DATABASE {0} "
                                      "CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci; USE {0}",
                                      db->name_));
  run(db->handle_->mysql, read_file(std::string(WRENSPEAK_SOURCE_DIR) + "/db/schema.sql"));
  if (!minimal_schema()) {
    std::vector<std::filesystem::path> migrations;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(WRENSPEAK_SOURCE_DIR) + "/db/migrations"))
      if (entry.path().extension() == ".sql") migrations.push_back(entry.path());
    // Directory iteration has no defined order, so the file names decide the order in which
    // migrations apply.
    std::sort(migrations.begin(), migrations.end());
    for (const auto& migration : migrations) run(db->handle_->mysql, read_file(migration.string()));
  }
  // The application's account of this database, with the README's grants (a
  // grant on a table the schema lacks, as the minimal one lacks contacts,
  // cannot be given and is left out, as an operator would).
  auto options = database::parse_database_url(admin, nullptr);
  std::string password;
  // Letters and digits need no escaping in the quoted SQL or in the URL. With 24 characters the
  // password is also long enough for ServerProcess to look for it in a server's output.
  for (int i = 0; i < 24; ++i) password += "abcdefghijklmnopqrstuvwxyz0123456789"[std::random_device{}() % 36];
  db->user_ = db->name_;
  // An account is a user and host pair, and a loopback client may be matched under either host, so
  // both get the same password and grants.
  for (const char* host : {"127.0.0.1", "localhost"})
    run(db->handle_->mysql, fmt::format("CREATE OR REPLACE USER '{}'@'{}' IDENTIFIED BY '{}'", db->user_, host, password));
  for (const auto& grant : readme_grants()) {
    // The searched text is 14 characters long, so this is where the table name starts. In "GRANT
    // SELECT ON wrenspeak.users TO ..." the match is at 12, the name starts at 26 and the next
    // space at 31, which gives "users".
    const auto on = grant.find(" ON wrenspeak.") + 14;
    const auto table = grant.substr(on, grant.find(' ', on) - on);
    if (table != "*" && db->count(fmt::format("SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                                              "TABLE_SCHEMA = '{}' AND TABLE_NAME = '{}'",
                                              db->name_, table)) == 0)
      continue;
    for (const char* host : {"127.0.0.1", "localhost"})
      run(db->handle_->mysql, replaced(replaced(grant, " ON wrenspeak.", " ON " + db->name_ + "."),
                                       " TO 'wrenspeak'@'%'", fmt::format(" TO '{}'@'{}'", db->user_, host)));
  }
  db->url_ = fmt::format("mysql://{}:{}@{}:{}/{}", db->user_, password, options->host, options->port, db->name_);
  return db;
}

bool TestDatabase::minimal_schema() {
  const char* value = std::getenv("WRENSPEAK_TEST_SCHEMA");
  return value && std::string_view(value) == "minimal";
}

// The copy does not own the database, so its destruction only closes its connection. It is usable
// only while the creating object lives, since that one drops the database.
std::unique_ptr<TestDatabase> TestDatabase::another_connection() const {
  std::unique_ptr<TestDatabase> db(new TestDatabase);
  db->name_ = name_;
  db->url_ = url_;
  db->admin_base_ = admin_base_;
  db->owns_database_ = false;
  db->handle_ = std::make_unique<Handle>();
  db->handle_->mysql = connect_admin(admin_base_ + "/", name_.c_str());
  return db;
}

TestDatabase::~TestDatabase() {
  if (!owns_database_) return;
  try {
    // The server may have been restarted under the old handle.
    handle_ = std::make_unique<Handle>();
    handle_->mysql = connect_admin(admin_base_ + "/", nullptr);
    run(handle_->mysql, fmt::format("DROP DATABASE IF EXISTS {}", name_));
    for (const char* host : {"127.0.0.1", "localhost"})
      run(handle_->mysql, fmt::format("DROP USER IF EXISTS '{}'@'{}'", user_, host));
  } catch (...) {
  }
}

// The ping catches a connection that died between calls. A reconnect opens a new session, so
// variables, temporary tables and locks of the old one are gone.
void TestDatabase::exec(std::string_view sql) {
  // Closed before reconnecting: a reconnection that throws must not leave
  // the closed handle to be closed again.
  const auto reconnect = [&] {
    if (auto* old = std::exchange(handle_->mysql, nullptr)) mysql_close(old);
    handle_->mysql = connect_admin(admin_base_ + "/", name_.c_str());
  };
  if (!handle_->mysql || mysql_ping(handle_->mysql) != 0) reconnect();
  try {
    run(handle_->mysql, sql);
  } catch (const std::runtime_error&) {
    // A proxy that moved to another server lets a ping through and cuts the
    // next statement: once more on a new connection.
    const auto code = mysql_errno(handle_->mysql);
    // Other errors, such as a syntax error or a duplicate key, come from the statement itself and
    // would only fail again.
    if (code != CR_SERVER_LOST && code != CR_SERVER_GONE_ERROR) throw;
    reconnect();
    run(handle_->mysql, sql);
  }
}

// Returns the first column of the first row. No result set, no row and a NULL value all give
// nothing.
std::optional<std::string> TestDatabase::value(std::string_view sql) {
  exec("SELECT 1");  // reconnects if needed
  MYSQL* m = handle_->mysql;
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    const auto code = mysql_errno(m);
    if (code != CR_SERVER_LOST && code != CR_SERVER_GONE_ERROR)
      throw std::runtime_error(fmt::format("{}: {}", sql, mysql_error(m)));
    exec("SELECT 1");  // as in exec: once more, on a new connection
    m = handle_->mysql;
    if (mysql_real_query(m, sql.data(), sql.size()) != 0)
      throw std::runtime_error(fmt::format("{}: {}", sql, mysql_error(m)));
  }
  MYSQL_RES* r = mysql_store_result(m);
  std::optional<std::string> out;
  if (r) {
    if (MYSQL_ROW row = mysql_fetch_row(r); row && row[0]) {
      // The length comes from the library, so a value with zero bytes inside is kept whole.
      out = std::string(row[0], mysql_fetch_lengths(r)[0]);
    }
    mysql_free_result(r);
  }
  while (mysql_next_result(m) == 0) {
  }
  return out;
}

// Nothing from value() counts as 0; text that does not start with a number makes stoll throw.
std::int64_t TestDatabase::count(std::string_view sql) {
  auto v = value(sql);
  return v ? std::stoll(*v) : 0;
}

void TestDatabase::add_user(std::int64_t id, std::string_view name) {
  exec(fmt::format("INSERT INTO users (id, username) VALUES ({}, '{}')", id, name));
}

// Unlike the other handle this one has no destructor; release() closes the connection.
struct TestDatabase::TableLock::Handle {
  MYSQL* mysql = nullptr;
};

TestDatabase::TableLock::~TableLock() { release(); }

// May be called early: the connection pointer is null afterwards, so the destructor's call does
// nothing.
void TestDatabase::TableLock::release() {
  if (!handle_ || !handle_->mysql) return;
  try {
    run(handle_->mysql, "UNLOCK TABLES");
  } catch (...) {
  }
  // Ending the session also frees its locks, even when UNLOCK TABLES failed.
  mysql_close(handle_->mysql);
  handle_->mysql = nullptr;
}

// Takes the lock on a separate connection, because LOCK TABLES limits its session to the locked
// tables. The main connection stays free to poll with wait_blocked(). The text includes the lock
// type, for example "users WRITE".
std::unique_ptr<TestDatabase::TableLock> TestDatabase::lock_tables(std::string_view tables) {
  std::unique_ptr<TableLock> lock(new TableLock);
  lock->handle_ = std::make_unique<TableLock::Handle>();
  lock->handle_->mysql = connect_admin(admin_base_ + "/", name_.c_str());
  run(lock->handle_->mysql, fmt::format("LOCK TABLES {}", tables));
  return lock;
}

namespace {

// The prefix as the text of a LIKE pattern in quotes.
std::string quoted(std::string_view text) {
  std::string out;
  // Doubles single quotes, so O'Brien becomes O''Brien. The characters % and _ pass through and
  // keep their wildcard meaning in LIKE.
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out;
}

}  // namespace

// Succeeds at `count` or more. The query runs before the deadline is checked, so even a zero
// timeout gets one try.
bool TestDatabase::wait_for_count(const std::string& query, int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (this->count(query) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10'000);
  }
  return true;
}

// Counts sessions of this database that are waiting for a table, so a test can hold lock_tables()
// and know that a statement has reached the lock before going on.
bool TestDatabase::wait_blocked(std::string_view sql_prefix, int count,
                                std::chrono::milliseconds timeout) {
  return wait_for_count(fmt::format("SELECT COUNT(*) FROM information_schema.processlist WHERE db = '{}' AND "
                                    "state LIKE 'Waiting for table%' AND info LIKE '{}%'",
                                    name_, quoted(sql_prefix)),
                        count, timeout);
}

// The polling query is itself a running statement in this database, so a prefix such as "SELECT"
// counts it as well.
bool TestDatabase::wait_running(std::string_view sql_prefix, int count, std::chrono::milliseconds timeout) {
  // A statement inside a trigger shows as itself.
  return wait_for_count(fmt::format("SELECT COUNT(*) FROM information_schema.processlist WHERE db = '{}' AND "
                                    "command IN ('Query', 'Execute') AND info LIKE '{}%'",
                                    name_, quoted(sql_prefix)),
                        count, timeout);
}

// Open connections die with the server; after a restart, the next exec() or value() reconnects.
void TestDatabase::stop_server() { control("stop"); }
void TestDatabase::start_server() { control("start"); }

}  // namespace wrenspeak::testkit
