#include "allowance/local_allowance.hpp"

namespace wrenspeak::allowance {

boost::asio::awaitable<bool> LocalAllowance::take(std::int64_t user, std::int64_t of) {
  co_return take_at(user, Clock::now(), of);
}

bool LocalAllowance::take_at(std::int64_t user, Clock::time_point now, std::int64_t of) {
  std::lock_guard lock(mutex_);
  // Now and then, users whose uses have all aged out are forgotten: the map
  // holds only those who used it within the last window.
  if (now - swept_ >= window_) {
    swept_ = now;
    std::erase_if(uses_, [&](const auto& entry) { return entry.second.empty() || now - entry.second.back() >= window_; });
  }
  auto& times = uses_[{user, of}];
  while (!times.empty() && now - times.front() >= window_) times.pop_front();
  if (times.size() >= limit_) return false;
  times.push_back(now);
  return true;
}

}  // namespace wrenspeak::allowance
