// /readyz follows the database: ready while a round trip through the pool
// succeeds, 503 with the reason while the database is down, ready again once
// it is back. /healthz stays 200 throughout. Stops the shared database
// server, so it runs alone.

#include <gtest/gtest.h>

#include <thread>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

// Polls /readyz until its status is `status`; the last answer.
std::optional<HttpResponse> wait_readiness(std::uint16_t port, int status,
                                           std::chrono::seconds timeout) {
  std::optional<HttpResponse> r;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    r = http_get(port, "/readyz");
    if (r && r->status == status) return r;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return r;
}

}  // namespace

TEST(Readiness, FollowsAStoppedAndRestartedDatabase) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  const auto metrics_port = free_port();
  auto server = start_server(db->url(), "readiness-secret-0123456789",
                             {{"METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port)}});

  auto ready = wait_readiness(metrics_port, 200, 10s);
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->status, 200) << ready->body;

  // Brought back even when an assertion below fails, so later tests have it.
  struct Restart {
    bool down = true;
    ~Restart() {
      if (down) TestDatabase::start_server();
    }
  } restart;
  TestDatabase::stop_server();
  const auto stopped_at = std::chrono::steady_clock::now();
  auto not_ready = wait_readiness(metrics_port, 503, 10s);
  ASSERT_TRUE(not_ready);
  ASSERT_EQ(not_ready->status, 503) << not_ready->body;
  // Within the two seconds a success counts for, plus one probe interval.
  EXPECT_LE(std::chrono::steady_clock::now() - stopped_at, 4s);
  // A fixed reason for whoever reaches the port (what the database said, if
  // anything yet, goes to the log).
  EXPECT_TRUE(not_ready->body == "not ready: database: check failed\n" ||
              not_ready->body == "not ready: database: no answer within the last 2 s\n")
      << not_ready->body;
  const auto health = http_get(metrics_port, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  const auto metrics = http_get(metrics_port, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(sample_value(metrics->body, "wrenspeak_ready"), 0) << metrics->body;
  // It stays not ready while the database is down.
  std::this_thread::sleep_for(2500ms);
  not_ready = http_get(metrics_port, "/readyz");
  ASSERT_TRUE(not_ready);
  EXPECT_EQ(not_ready->status, 503) << not_ready->body;

  TestDatabase::start_server();
  restart.down = false;
  // The pool retries a refused connection with a growing pause (at most a
  // fifth of its 30 s acquire time-out), so give it that long.
  ready = wait_readiness(metrics_port, 200, 20s);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;
  EXPECT_EQ(ready->body, "ready\n");
  EXPECT_TRUE(server.process->running());
}
