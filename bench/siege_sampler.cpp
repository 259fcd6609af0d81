// The server's memory and operations endpoint during the siege.

#include "siege_sampler.hpp"

#include <algorithm>

#include "support/http_client.hpp"

namespace wrenspeak::bench::siege_detail {

using namespace std::chrono_literals;

// Each string is both what a scrape looks up, labels included, and the key its value has in the
// report.
const std::array<std::string, 15> metric_series{
    R"(wrenspeak_connections_closed_total{reason="queue_full"})",
    R"(wrenspeak_connections_closed_total{reason="handshake_timeout"})",
    R"(wrenspeak_connections_closed_total{reason="auth_timeout"})",
    R"(wrenspeak_connections_closed_total{reason="idle_timeout"})",
    R"(wrenspeak_connections_closed_total{reason="close_timeout"})",
    R"(wrenspeak_connections_closed_total{reason="rate_limit"})",
    R"(wrenspeak_connections_closed_total{reason="replaced"})",
    R"(wrenspeak_connections_refused_total{reason="max_connections"})",
    R"(wrenspeak_connections_refused_total{reason="max_connections_per_ip"})",
    "wrenspeak_requests_limited_total",
    "wrenspeak_frames_dropped_total",
    "wrenspeak_connections",
    "wrenspeak_outbound_queue_bytes",
    "wrenspeak_outbound_queue_max_bytes",
    "process_resident_memory_bytes",
};

// The threads are the last members declared, so the mutex, the condition and the flag exist before
// either thread uses them.
Sampler::Sampler(pid_t pid, std::uint16_t metrics_port)
    : pid_(pid),
      port_(metrics_port),
      rss_thread_([this] { sample_rss(); }),
      scrape_thread_([this] { scrape_often(); }) {}

// Later calls, such as the destructor's, return at once. The lock is let go before joining, as
// both threads need it to wake and see the flag.
void Sampler::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (rss_thread_.joinable()) rss_thread_.join();
  if (scrape_thread_.joinable()) scrape_thread_.join();
}

std::optional<std::map<std::string, double>> Sampler::scrape() {
  const auto asked = Clock::now();
  // Asked without the lock, so a slow answer does not hold up the memory thread.
  const auto r = testkit::http_get(port_, "/metrics", 3s);
  std::lock_guard lock(mutex_);
  if (!r || r->status != 200) {
    failed_scrapes.push_back(asked);
    return std::nullopt;
  }
  std::map<std::string, double> values;
  for (const auto& series : metric_series)
    if (const auto v = testkit::sample_value(r->body, series)) values[series] = *v;
  scrapes.push_back({asked, values});
  return values;
}

bool Sampler::sleep_until(Clock::time_point when) {
  std::unique_lock lock(mutex_);
  // The predicate covers false wake-ups and a stop that came before the wait began.
  return !wake_.wait_until(lock, when, [&] { return stopping_; });
}

void Sampler::sample_rss() {
  auto next = Clock::now();
  for (unsigned tick = 0;; ++tick) {
    if (const auto r = process_rss_bytes(pid_)) {
      max_rss = std::max(max_rss, *r);
      // Every sample counts for the maximum, but only ticks 0, 10, 20 and so on enter the
      // timeline.
      if (tick % 10 == 0) rss.emplace_back(Clock::now(), *r);
    }
    // Counted from the last due time, not from now, so delays do not add up.
    next += 100ms;
    if (!sleep_until(next)) return;
  }
}

void Sampler::scrape_often() {
  auto next = Clock::now() + 500ms;
  while (sleep_until(next)) {
    scrape();
    // A scrape due at 2.0 s that ends at 4.5 s is followed by one at once, not by a burst for
    // those missed.
    next = std::max(next + 1s, Clock::now());
  }
}

}  // namespace wrenspeak::bench::siege_detail
