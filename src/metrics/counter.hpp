#pragma once
// A monotonic event counter cheap enough for every frame: each thread adds to
// a cell of its own (its own cache line), and a reader sums the cells. No lock,
// and no cache line that two threads write.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace wrenspeak::metrics {

inline constexpr std::size_t stripe_count = 16;

// This thread's cell index, handed out round-robin on first use. Threads beyond
// `stripe_count` share cells, which stays correct (the adds are atomic) and only
// costs those threads some cache traffic.
std::size_t assign_stripe() noexcept;

inline constinit thread_local std::size_t stripe_plus_one = 0;

inline std::size_t this_thread_stripe() noexcept {
  if (stripe_plus_one == 0) stripe_plus_one = assign_stripe() + 1;
  return stripe_plus_one - 1;
}

class Counter {
 public:
  constexpr Counter() = default;
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void add(std::uint64_t n = 1) noexcept {
    cells_[this_thread_stripe()].value.fetch_add(n, std::memory_order_relaxed);
  }
  // The sum over every thread; adds still under way may or may not be in it.
  std::uint64_t value() const noexcept {
    std::uint64_t sum = 0;
    for (const auto& cell : cells_) sum += cell.value.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  struct alignas(64) Cell {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Cell, stripe_count> cells_{};
};

}  // namespace wrenspeak::metrics
