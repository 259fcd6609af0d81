/*
 * Drops stale users shard by shard, so announcements in the other shards go on while one is
 * locked.
 */
#include "cluster/presence_order.hpp"

namespace wrenspeak::cluster {

void PresenceOrder::forget_older_than(std::chrono::seconds age) {
  const auto limit = Clock::now() - age;
  for (auto& s : shards_) {
    std::lock_guard lock(s.mutex);
    std::erase_if(s.users, [&](const auto& entry) { return entry.second.when < limit; });
  }
}

}  // namespace wrenspeak::cluster
