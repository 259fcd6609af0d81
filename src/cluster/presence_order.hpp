#pragma once
// Orders the presence announcements about one user across processes. Every
// change of a user's presence gets a number from Redis; a process announces
// to its own connections only a change newer than the last it announced, so
// when two processes announce about the same user at about the same time,
// every connection ends with the newer one, whichever arrives first.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace wrenspeak::cluster {

class PresenceOrder {
 public:
  // Runs `announce` under the user's lock when `gen` is newer than every
  // change announced before; false (and nothing run) otherwise.
  template <class F>
  bool announce_if_newer(std::int64_t user, std::int64_t gen, F&& announce) {
    auto& s = shard(user);
    std::lock_guard lock(s.mutex);
    auto& seen = s.users[user];
    if (gen <= seen.gen) return false;
    seen.gen = gen;
    seen.when = Clock::now();
    announce();
    return true;
  }

  // Forgets users whose last change is older than `age`: races between
  // processes last milliseconds, and the map must not grow with every user
  // ever seen.
  void forget_older_than(std::chrono::seconds age);

 private:
  using Clock = std::chrono::steady_clock;
  struct Seen {
    std::int64_t gen = 0;
    Clock::time_point when;
  };
  static constexpr std::size_t shard_count = 16;
  struct Shard {
    std::mutex mutex;
    std::unordered_map<std::int64_t, Seen> users;
  };
  Shard& shard(std::int64_t user) {
    const auto h = static_cast<std::uint64_t>(user) * 0x9E3779B97F4A7C15ull;
    return shards_[(h >> 32) % shard_count];
  }
  std::array<Shard, shard_count> shards_;
};

}  // namespace wrenspeak::cluster
