#pragma once
// An allowance counted in this process's memory: the times of each user's
// last `limit` uses, dropped once they are a window old.

#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "allowance/allowance.hpp"

namespace wrenspeak::allowance {

class LocalAllowance final : public Allowance {
 public:
  using Clock = std::chrono::steady_clock;
  LocalAllowance(std::size_t limit, std::chrono::milliseconds window) : limit_(limit), window_(window) {}

  boost::asio::awaitable<bool> take(std::int64_t user, std::int64_t of = 0) override;
  // The same, at a given time (for tests).
  bool take_at(std::int64_t user, Clock::time_point now, std::int64_t of = 0);

 private:
  const std::size_t limit_;
  const std::chrono::milliseconds window_;
  std::mutex mutex_;
  // Users with uses inside the window; the oldest forgotten as they age.
  struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
      return std::hash<std::int64_t>{}(p.first * 0x9E3779B97F4A7C15ll ^ p.second);
    }
  };
  std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::deque<Clock::time_point>, PairHash> uses_;
  Clock::time_point swept_;
};

}  // namespace wrenspeak::allowance
