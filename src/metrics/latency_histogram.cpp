/*
 * Records durations in fixed buckets with relaxed atomic adds and copies them out for readers.
 */
#include "metrics/latency_histogram.hpp"

#include <algorithm>
#include <cmath>

namespace wrenspeak::metrics {

void LatencyHistogram::observe(double seconds) noexcept {
  if (!(seconds >= 0)) seconds = 0;  // NaN and clock steps backwards
  // The first bound not below the duration: 0.003 s gives index 5 (0.005), 12 s gives 16, the
  // last.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(latency_bounds.begin(), latency_bounds.end(), seconds) -
      latency_bounds.begin());
  buckets_[bucket].fetch_add(1, std::memory_order_relaxed);
  // The cap keeps `llround` within its 64-bit range, even for an infinite duration.
  const double ns = std::min(seconds * 1e9, 1e18);
  sum_nanoseconds_.fetch_add(static_cast<std::uint64_t>(std::llround(ns)),
                             std::memory_order_relaxed);
}

LatencyHistogram::Snapshot LatencyHistogram::snapshot() const noexcept {
  Snapshot s;
  for (std::size_t i = 0; i < bucket_count; ++i) {
    s.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
    s.count += s.buckets[i];
  }
  s.sum_seconds = static_cast<double>(sum_nanoseconds_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

}  // namespace wrenspeak::metrics
