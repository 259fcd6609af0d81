// Start-up of the real binary with REDIS_URL: malformed, unreachable,
// refused, and reached.

#include <gtest/gtest.h>

#include <algorithm>

#include "support/redis_server.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

// Points at a port with no database behind it, so a server that got as far as connecting would be
// stuck there.
std::string refused_database_url() {
  return "mysql://u:p@127.0.0.1:" + std::to_string(free_port()) + "/db";
}

// Counts newline characters, so a last line without one is not included.
std::size_t lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

TEST(RedisStartup, MalformedUrlStopsBeforeTheDatabase) {
  // A port above 65535 and two schemes that are not accepted. The same marker stands in each URL,
  // as the password or as the user part, so one search can tell whether the output repeats it.
  for (const std::string url : {"redis://:hunter2-hunter2@h:99999", "rediss://:hunter2-hunter2@h",
                                "http://hunter2-hunter2@h"}) {
    // The database is unreachable: contacting it would take 30 seconds.
    ServerProcess server({{"DATABASE_URL", refused_database_url()}, {"JWT_SECRET", "s"},
                          {"REDIS_URL", url}});
    // Five seconds is far below the 30 the database would take, so leaving in time proves that the
    // Redis URL is checked first.
    EXPECT_EQ(server.wait_exit(5s), 101) << url;
    const auto out = server.output();
    // rfind with position 0 can match at the start of the text alone, which makes this a prefix
    // check.
    EXPECT_EQ(out.rfind("Failed to connect to Redis: ", 0), 0u) << out;
    EXPECT_EQ(lines(out), 1u) << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  }
}

TEST(RedisStartup, RefusedPasswordFailsAtOnce) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  RedisServer redis({"--requirepass", "right-horse-battery"});
  // The database is real here, so the failure can come from Redis alone.
  ServerProcess server({{"DATABASE_URL", db->url()}, {"JWT_SECRET", "s"},
                        {"REDIS_URL", "redis://:wrong-horse-battery@127.0.0.1:" +
                                          std::to_string(redis.port())}});
  // Ten seconds is less than the 30 s of retries given to an unreachable server, so a refused
  // password must not be retried.
  EXPECT_EQ(server.wait_exit(10s), 101);
  const auto out = server.output();
  EXPECT_EQ(out.rfind("Failed to connect to Redis: WRONGPASS", 0), 0u) << out;
  EXPECT_EQ(out.find("horse"), std::string::npos) << out;
}

TEST(RedisStartup, UnreachableRedisIsRetriedForThirtySeconds) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  ServerProcess server({{"DATABASE_URL", db->url()}, {"JWT_SECRET", "s"},
                        {"REDIS_URL", "redis://127.0.0.1:" + std::to_string(free_port())}});
  // Still running after 20 s; the second wait then reaches to 40 s, so the exit has to fall
  // between those two marks, around the expected 30 s.
  EXPECT_FALSE(server.wait_exit(20s)) << "gave up too early: " << server.output();
  // Nothing is printed while it retries. The comparison after the exit covers the whole output, so
  // the single final line is all there may be.
  EXPECT_EQ(server.output(), "");
  EXPECT_EQ(server.wait_exit(20s), 101);
  EXPECT_EQ(server.output(), "Failed to connect to Redis: Connection refused\n");
}

TEST(RedisStartup, LateRedisIsWaitedFor) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  RedisServer redis;
  redis.stop();
  const auto port = free_port();
  ServerProcess server({{"DATABASE_URL", db->url()}, {"JWT_SECRET", "s"},
                        {"WS_PORT", std::to_string(port)}, {"WRENSPEAK_LOG", "info"},
                        {"REDIS_URL", redis.url() + "/2"}});
  // Once this line appears the server has passed the database step. The second of sleep then makes
  // sure that it meets a missing Redis before the real one starts.
  ASSERT_TRUE(server.wait_for_output("Database connected successfully."));
  std::this_thread::sleep_for(1s);
  redis.start();
  ASSERT_TRUE(server.wait_for_output("Awaiting connections", 15s)) << server.output();
  const auto out = server.output();
  // The "/2" shows that the database number from the URL is kept and reported.
  EXPECT_NE(out.find("INFO  wrenspeak_server] Connected to Redis at 127.0.0.1:" +
                     std::to_string(redis.port()) + "/2 as cluster process "),
            std::string::npos)
      << out;
  // Waiting for a late Redis is part of a normal start, so it must not be logged as an error.
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}
