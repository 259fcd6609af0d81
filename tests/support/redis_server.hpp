#pragma once
// Throwaway Redis servers for the cluster tests. The test command starts one
// shared instance (WRENSPEAK_TEST_REDIS_URL); a test that stops, pauses or
// needs Redis to itself (its channels are global) starts a private one on a
// free port, kept as a child and stopped by its PID.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wrenspeak::testkit {

class RedisServer {
 public:
  // Starts redis-server on a free port in a fresh directory; throws when it
  // does not answer within a few seconds. `extra` goes to its command line
  // (for example {"--requirepass", "pw"}).
  explicit RedisServer(std::vector<std::string> extra = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;

  // Stops it (SIGTERM, waits for the exit) and starts it again on the same port.
  void stop();
  void start();
  // SIGSTOP and SIGCONT: the server keeps its connections but answers nothing.
  void pause();
  void resume();
  bool running() const { return pid_ > 0; }
  // One command over a fresh connection (for example PUBLISH): the text of
  // a bulk reply, else its first line (":3", "+OK", "-ERR ..."); empty
  // without an answer.
  std::string command(const std::vector<std::string>& args) const;
  pid_t pid() const { return pid_; }

 private:
  std::uint16_t port_ = 0;
  std::string dir_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
};

// The test command's shared instance, or empty when the suite was not run
// through scripts/test.sh.
std::string shared_redis_url();

#define WRENSPEAK_REQUIRE_REDIS()                                                       \
  if (::wrenspeak::testkit::shared_redis_url().empty())                                 \
  GTEST_SKIP() << "no test Redis (run the suite through scripts/test.sh)"

}  // namespace wrenspeak::testkit
