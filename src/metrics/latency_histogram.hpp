#pragma once
// Durations of round trips to another server (a database statement, a Redis
// command), in fixed buckets. Observed by whichever thread made the round
// trip: one relaxed add per bucket, count and sum, no lock. Round trips take
// far longer than these adds, so the cells are not split per thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace wrenspeak::metrics {

// Upper bounds in seconds, from 100 µs to 10 s; a duration equal to a bound
// belongs to that bucket. Larger durations count in the last (+Inf) bucket.
inline constexpr std::array<double, 16> latency_bounds = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1.0,    2.5,   5.0,  10.0};

class LatencyHistogram {
 public:
  static constexpr std::size_t bucket_count = latency_bounds.size() + 1;

  struct Snapshot {
    std::array<std::uint64_t, bucket_count> buckets{};  // per bucket, not cumulative
    std::uint64_t count = 0;                            // the sum of `buckets`
    double sum_seconds = 0;
  };

  constexpr LatencyHistogram() = default;
  LatencyHistogram(const LatencyHistogram&) = delete;
  LatencyHistogram& operator=(const LatencyHistogram&) = delete;

  void observe(double seconds) noexcept;
  // The buckets are read one after another, so the snapshot may miss an
  // observation under way; its count always agrees with its buckets.
  Snapshot snapshot() const noexcept;

 private:
  std::array<std::atomic<std::uint64_t>, bucket_count> buckets_{};
  std::atomic<std::uint64_t> sum_nanoseconds_{0};
};

}  // namespace wrenspeak::metrics
