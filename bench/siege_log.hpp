#pragma once
// The server's log as the siege reads it: which connection id is which
// peer, every end of a connection the server logged (with the reason its
// metric counts it under) and when it arrived, and the warnings; and which
// sockets the server still holds a descriptor for.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "siege_roles.hpp"

namespace wrenspeak::bench::siege_detail {

// The reason of wrenspeak_connections_closed_total that the words of a
// "Connection <id> closed: <words> ..." line stand for; "other" if none.
std::string reason_of(std::string_view why);

// A line of the log about one connection.
struct LogLine {
  Clock::time_point at;  // when it reached us (polled every 50 ms)
  std::string id;
  std::string reason;  // for "closed" lines: the metric's reason
  std::string text;    // the message, its connection id replaced by <id>
};

// Ids, counts and numbers replaced, so that lines of one kind add up.
std::string normalised(std::string_view message);

// Follows the server's log while the run goes on: which connection id is
// which peer, and every end the server logged, when it arrived.
class LogWatcher {
 public:
  LogWatcher(std::function<std::string(std::size_t)> log_from, const Registry& registry);
  ~LogWatcher() { stop(); }

  void stop();

  // After stop().
  std::uint64_t lines = 0;
  std::unordered_map<std::string, std::string> peer_of;  // connection id -> "address:port"
  std::vector<LogLine> closed;                           // "Connection <id> closed: ..."
  std::vector<LogLine> other;                            // other lines naming a connection
  std::map<std::string, std::uint64_t> warnings;         // WARN and ERROR lines, normalised

 private:
  void run();
  void poll();
  void line(std::string_view text, Clock::time_point at);
  // Raises the ended flag of each connection the log says was ended, once
  // both its accept line and its own registration are there.
  void resolve();

  std::function<std::string(std::size_t)> log_from_;
  const Registry& registry_;
  std::size_t offset_ = 0;
  std::string partial_;
  std::vector<std::size_t> unresolved_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The far ends ("address:port") of the TCP connections a process still
// holds a descriptor for: a connection its log calls closed but that is
// still listed here was not closed. (A socket the process closed while data
// was stuck in it lingers in the kernel without a descriptor: not held.)
std::unordered_set<std::string> peers_held_by(pid_t pid);

}  // namespace wrenspeak::bench::siege_detail
