// Tests that stop and start the shared database server: they run alone.

#include <gtest/gtest.h>

#include "database/pool.hpp"
#include "database/statements.hpp"
#include "support/run_async.hpp"
#include "support/test_database.hpp"

namespace asio = boost::asio;
using namespace wrenspeak;
using testkit::run_async;

TEST(Pool, SurvivesADatabaseRestart) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  db->add_user(1, "alice");
  database::DbError error;
  auto pool = run_async([&]() { return database::Pool::open(db->url(), error); });
  ASSERT_TRUE(pool) << error.message;
  auto& p = *pool;
  EXPECT_EQ(run_async([&]() { return database::user_username_lookup(p, 1); }), "alice");
  testkit::TestDatabase::stop_server();
  testkit::TestDatabase::start_server();
  // The idle connection is dead; the ping finds it and a new one is opened.
  EXPECT_EQ(run_async([&]() { return database::user_username_lookup(p, 1); }), "alice");
}
