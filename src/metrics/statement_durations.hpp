#pragma once
// One latency histogram per statement text. The server runs a handful of
// fixed statements, so the table is small: a text seen for the first time
// claims a free slot (a compare-and-swap, no lock); texts beyond the table's
// capacity share one overflow histogram.

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "metrics/latency_histogram.hpp"

namespace wrenspeak::metrics {

class StatementDurations {
 public:
  static constexpr std::size_t capacity = 32;

  constexpr StatementDurations() = default;
  ~StatementDurations();
  StatementDurations(const StatementDurations&) = delete;
  StatementDurations& operator=(const StatementDurations&) = delete;

  void observe(std::string_view sql, double seconds) noexcept;

  // Calls visit(text, histogram) for every text seen so far, then
  // visit("", overflow) when texts did not fit.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto& slot : slots_) {
      const Key* key = slot.key.load(std::memory_order_acquire);
      if (!key) break;  // slots are claimed in order
      visit(std::string_view(key->text), slot.histogram);
    }
    if (overflow_used_.load(std::memory_order_relaxed)) visit(std::string_view(), overflow_);
  }

 private:
  struct Key {
    std::string text;
  };
  struct Slot {
    std::atomic<const Key*> key{nullptr};
    LatencyHistogram histogram;
  };
  LatencyHistogram& histogram_for(std::string_view sql) noexcept;

  std::array<Slot, capacity> slots_{};
  LatencyHistogram overflow_;
  std::atomic<bool> overflow_used_{false};
};

}  // namespace wrenspeak::metrics
