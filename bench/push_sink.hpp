#pragma once
// The push scenario's push service: an HTTP/1.1 endpoint on 127.0.0.1 that
// answers every POST "201 Created" at once, as a push service that accepts
// a message does, and counts what arrived, per path and in all, with the
// time of the first and the last.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "proc_stats.hpp"

namespace wrenspeak::bench {

class PushSink {
 public:
  PushSink();
  ~PushSink();
  PushSink(const PushSink&) = delete;
  PushSink& operator=(const PushSink&) = delete;

  unsigned short port() const { return port_; }
  // The base of the endpoint URLs: http://127.0.0.1:<port>
  std::string origin() const;

  std::uint64_t received() const { return received_.load(); }
  std::uint64_t received_at(const std::string& path) const;
  // How many paths received more than one push.
  std::size_t paths_with_more_than_one() const;
  std::optional<Clock::time_point> first() const;
  std::optional<Clock::time_point> last() const;
  // Connections the server opened to it.
  std::uint64_t connections() const { return connections_.load(); }
  void reset();

  // Called by the sink's own thread.
  void record(const std::string& path);
  void opened() { ++connections_; }

 private:
  struct Io;
  std::unique_ptr<Io> io_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> connections_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> per_path_;
  std::optional<Clock::time_point> first_, last_;
};

}  // namespace wrenspeak::bench
