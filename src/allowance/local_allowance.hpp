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

  boost::asio::awaitable<bool> take(std::int64_t user) override;
  // The same, at a given time (for tests).
  bool take_at(std::int64_t user, Clock::time_point now);

 private:
  const std::size_t limit_;
  const std::chrono::milliseconds window_;
  std::mutex mutex_;
  // Users with uses inside the window; the oldest forgotten as they age.
  std::unordered_map<std::int64_t, std::deque<Clock::time_point>> uses_;
  Clock::time_point swept_;
};

}  // namespace wrenspeak::allowance
