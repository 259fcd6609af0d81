#pragma once
// The server's memory and operations endpoint during the siege: its RSS
// every 100 ms, and /metrics once a second, each on a thread of its own: a
// scrape that hangs (the endpoint waits for a busy I/O thread) must not
// leave gaps in the memory figures.

#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "load.hpp"

namespace wrenspeak::bench::siege_detail {

// The series each scrape keeps.
extern const std::array<std::string, 15> metric_series;

class Sampler {
 public:
  Sampler(pid_t pid, std::uint16_t metrics_port);
  ~Sampler() { stop(); }
  void stop();
  // A scrape now, kept with the others.
  std::optional<std::map<std::string, double>> scrape();

  // After stop().
  std::uint64_t max_rss = 0;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> rss;  // once a second
  std::vector<std::pair<Clock::time_point, std::map<std::string, double>>> scrapes;
  std::vector<Clock::time_point> failed_scrapes;

 private:
  // Sleeps until `when`; false once stopping.
  bool sleep_until(Clock::time_point when);
  void sample_rss();
  void scrape_often();

  pid_t pid_;
  std::uint16_t port_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread rss_thread_;
  std::thread scrape_thread_;
};

}  // namespace wrenspeak::bench::siege_detail
