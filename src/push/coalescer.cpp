// The per-device coalescing of pushes (see coalescer.hpp).

#include "push/coalescer.hpp"

#include <algorithm>

namespace wrenspeak::push {

// Decides per device whether a stored message leads to a push or is only counted. The map holds
// the state and the list its order of use, so both must change together. State is kept at least as
// long as the window, since dropping it sooner would allow a second push inside it.
Coalescer::Coalescer(std::chrono::milliseconds window, std::chrono::milliseconds keep, std::size_t most)
    : window_(window), keep_(std::max(keep, window)), most_(std::max<std::size_t>(most, 1)) {}

void Coalescer::expire(Clock::time_point now) {
  while (!order_.empty()) {
    const auto it = entries_.find(order_.front());
    const bool stale = now - it->second.touched >= keep_ && !it->second.pending;
    // When full, even a fresh or pending entry goes, which leaves room for the one about to be
    // added.
    if (!stale && entries_.size() < most_) break;
    entries_.erase(it);
    order_.pop_front();
  }
}

std::optional<int> Coalescer::stored(DeviceKey device, Clock::time_point now, Stamp read_at) {
  auto it = entries_.find(device);
  if (it == entries_.end()) {
    expire(now);
    order_.push_back(device);
    it = entries_.emplace(device, Entry{0, false, std::nullopt, {}, now, std::prev(order_.end())}).first;
  } else {
    order_.splice(order_.end(), order_, it->second.order);
  }
  auto& e = it->second;
  e.touched = now;
  e.count = std::min(e.count + 1, max_reported_count);
  // The count is not reset by a push: after a push at 1 and two messages held back, the next push
  // reports 4.
  if (e.pending || (e.pushed && now - *e.pushed < window_)) return std::nullopt;
  e.pending = true;
  e.pushed = now;
  e.pushed_read = read_at;
  return e.count;
}

void Coalescer::finished(DeviceKey device) {
  if (const auto it = entries_.find(device); it != entries_.end()) it->second.pending = false;
}

void Coalescer::connected(DeviceKey device, Stamp when) {
  const auto it = entries_.find(device);
  // A connection older than the read behind the last push says nothing new, so the state stays.
  if (it == entries_.end() || (it->second.pushed && it->second.pushed_read > when)) return;
  forget(it);
}

void Coalescer::live(DeviceKey device) {
  if (const auto it = entries_.find(device); it != entries_.end()) forget(it);
}

void Coalescer::forget(decltype(entries_)::iterator it) {
  order_.erase(it->second.order);
  entries_.erase(it);
}

}  // namespace wrenspeak::push
