#pragma once
// The load generator's WebSocket connections: many per thread, each thread
// running its own event loop, so a connection and everything its scenario
// keeps about it are touched by one thread only and need no locks.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "proc_stats.hpp"

namespace wrenspeak::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One event loop per thread. The loops run until finish() (or destruction),
// which waits for their pending work after the connections have been closed.
class Loops {
 public:
  explicit Loops(unsigned threads);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  std::size_t size() const { return contexts_.size(); }
  asio::io_context& operator[](std::size_t i) { return *contexts_[i % contexts_.size()]; }
  // Runs `fn(loop index)` on each loop's thread in turn, waiting for each.
  void on_each(const std::function<void(std::size_t)>& fn);
  // Lets the loops run out of work and joins them; stops them after `grace`.
  void finish(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> finished_{0};
};

class Client;

// Receives a connection's events on its loop thread.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void on_message(Client& client, std::string_view text) = 0;
  virtual void on_open(Client&, bool /*ok*/) {}
  virtual void on_close(Client&) {}
};

class Client {
 public:
  Client(asio::io_context& loop, std::size_t index);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Loop thread only from here on. Connects from `source` (any when
  // unspecified) and completes the WebSocket handshake, then reports to the
  // listener's on_open and starts reading.
  void open(const tcp::endpoint& server, const asio::ip::address& source);
  // Queues one text message; written in order, one at a time.
  void send(std::string text);
  // Drops the TCP connection; pending operations end with an error.
  void close();
  bool is_open() const { return open_; }
  std::size_t queued() const { return queue_.size(); }
  // This end's address and port, as the server's log names its peer
  // (known once open).
  const tcp::endpoint& local_endpoint() const { return local_; }
  // The code of the server's close frame; 0 when none arrived.
  int close_code() const { return static_cast<int>(ws_.reason().code); }

  asio::io_context& loop;
  const std::size_t index;
  Listener* listener = nullptr;  // may be switched between events

  // Scratch space for the scenarios.
  std::int64_t user_id = 0;
  Client* peer = nullptr;
  std::deque<Clock::time_point> sent;  // send times, oldest first
  int role = 0;      // what the scenario made of it (sender, recipient, ...)
  bool ready = false;    // set up for the scenario
  bool settled = false;  // set-up finished, either way

 private:
  void read_next();
  void write_next();
  void fail_open();

  boost::beast::websocket::stream<tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  tcp::endpoint local_;
  bool writing_ = false;
  bool open_ = false;
};

// The loopback source address for connection `index` among `total`: one
// address serves at most `per_address` connections to the same server port,
// which keeps each address within its ephemeral port range.
asio::ip::address source_address(std::size_t index, std::size_t total,
                                 std::size_t per_address = 20000);

// Nanoseconds on the steady clock, as carried inside message bodies.
inline std::int64_t to_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
inline Clock::time_point from_ns(std::int64_t ns) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

inline Clock::duration to_clock(std::chrono::duration<double> s) {
  return std::chrono::duration_cast<Clock::duration>(s);
}
inline double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Polls `done` every `poll` until it holds or `timeout` passes; whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::duration<double> timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(1));

// Seconds since the Unix epoch, as tokens carry them.
std::int64_t unix_now();
// An `auth` request with a token for `user` valid for an hour (`salt`
// seconds more makes another token for the same user).
std::string auth_request(std::int64_t user, const std::string& secret, std::int64_t salt = 0);

// Reads the text of a string member `"name":"..."` (no unescaping: the
// generator only looks at members it wrote itself or plain words).
std::string_view string_member(std::string_view json, std::string_view name);
// Reads an integer member `"name":123`; nothing when absent.
std::optional<std::int64_t> integer_member(std::string_view json, std::string_view name);

}  // namespace wrenspeak::bench
