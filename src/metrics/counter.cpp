/*
 * Hands out cell indices in turn, wrapping round after `stripe_count` calls.
 */
#include "metrics/counter.hpp"

namespace wrenspeak::metrics {

std::size_t assign_stripe() noexcept {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % stripe_count;
}

}  // namespace wrenspeak::metrics
