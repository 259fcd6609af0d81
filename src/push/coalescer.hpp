#pragma once
// When a device is pushed: once for the first message stored for it since it
// last connected, then not again while that push is pending or within the
// coalescing window after it was made. The messages in between are only
// counted, for the next push to report. The state is kept per device, for a
// bounded number of devices and a bounded time; a device forgotten is pushed
// at its next message, which errs on the side of waking it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

namespace wrenspeak::push {

struct DeviceKey {
  std::int64_t user = 0;
  std::int64_t device = 0;
  bool operator==(const DeviceKey&) const = default;
};

struct DeviceKeyHash {
  std::size_t operator()(const DeviceKey& k) const noexcept {
    return std::hash<std::int64_t>()(k.user) * 1000003u ^ std::hash<std::int64_t>()(k.device);
  }
};

// The count a push reports is capped: the app only needs to know that it
// should connect.
inline constexpr int max_reported_count = 99;

class Coalescer {
 public:
  using Clock = std::chrono::steady_clock;
  // A time by the database's clock, which is what says when a device
  // connected (on any process): when a push was decided is kept by that
  // clock too, as the time of the read it was decided on.
  using Stamp = std::chrono::microseconds;

  // `window`: PUSH_COALESCE; `keep`: how long a device's state outlives its
  // last message; `most`: devices with state at once (the least recently
  // told goes first).
  Coalescer(std::chrono::milliseconds window, std::chrono::milliseconds keep, std::size_t most);

  // A message was stored for the device, and looked at on a read made at
  // `read_at`: the count to push now, or nothing when a push is pending or
  // was made within the window.
  std::optional<int> stored(DeviceKey device, Clock::time_point now, Stamp read_at);
  // The device's push is no longer pending (sent, failed or dropped).
  void finished(DeviceKey device);
  // The device connected at `when` (it may have left since): if that was
  // not before the read its last push was decided on, its next message is
  // pushed at once, counted from 1.
  void connected(DeviceKey device, Stamp when);
  // The device is connected now: it starts over.
  void live(DeviceKey device);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    int count = 0;
    bool pending = false;
    std::optional<Clock::time_point> pushed;
    Stamp pushed_read{};  // with `pushed`
    Clock::time_point touched;
    std::list<DeviceKey>::iterator order;
  };
  void expire(Clock::time_point now);
  void forget(std::unordered_map<DeviceKey, Entry, DeviceKeyHash>::iterator it);

  std::chrono::milliseconds window_, keep_;
  std::size_t most_;
  std::unordered_map<DeviceKey, Entry, DeviceKeyHash> entries_;
  std::list<DeviceKey> order_;  // least recently told first
};

}  // namespace wrenspeak::push
