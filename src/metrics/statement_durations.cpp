/*
 * Finds a statement's histogram by scanning the slots from the front, and claims the first empty
 * one for a new text.
 */
#include "metrics/statement_durations.hpp"

#include <memory>

namespace wrenspeak::metrics {

StatementDurations::~StatementDurations() {
  for (auto& slot : slots_) delete slot.key.load(std::memory_order_relaxed);
}

void StatementDurations::observe(std::string_view sql, double seconds) noexcept {
  histogram_for(sql).observe(seconds);
}

LatencyHistogram& StatementDurations::histogram_for(std::string_view sql) noexcept {
  std::unique_ptr<Key> mine;  // made once, only when a free slot is reached
  for (auto& slot : slots_) {
    const Key* key = slot.key.load(std::memory_order_acquire);
    if (!key) {
      if (!mine) {
        try {
          mine.reset(new Key{std::string(sql)});
        } catch (...) {
          // Without memory for the key, the duration goes to the overflow histogram.
          break;
        }
      }
      const Key* expected = nullptr;
      if (slot.key.compare_exchange_strong(expected, mine.get(), std::memory_order_acq_rel)) {
        // The slot owns the key now; the destructor deletes it.
        mine.release();
        return slot.histogram;
      }
      // The failed exchange left the winner's key in `expected`; `mine` stays for a later slot.
      key = expected;  // another thread claimed it first: maybe for this text
    }
    if (key->text == sql) return slot.histogram;
  }
  overflow_used_.store(true, std::memory_order_relaxed);
  return overflow_;
}

}  // namespace wrenspeak::metrics
