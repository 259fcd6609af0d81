// Users known to have no push endpoint (see endpointless_users.hpp).

#include "push/endpointless_users.hpp"

#include <algorithm>
#include <mutex>

namespace wrenspeak::push {

EndpointlessUsers::EndpointlessUsers(std::chrono::milliseconds hold, std::size_t most)
    : hold_(hold), most_per_shard_(std::max<std::size_t>(most / shard_count, 1)) {}

EndpointlessUsers::Shard& EndpointlessUsers::shard_of(std::int64_t user) const {
  return shards_[static_cast<std::uint64_t>(user) % shard_count];
}

bool EndpointlessUsers::known(std::int64_t user, Clock::time_point now) const {
  const auto& shard = shard_of(user);
  const std::shared_lock lock(shard.mutex);
  const auto it = shard.until.find(user);
  return it != shard.until.end() && now < it->second;
}

void EndpointlessUsers::found(const std::vector<std::int64_t>& users, std::uint64_t since, Clock::time_point now) {
  for (const auto user : users) {
    auto& shard = shard_of(user);
    const std::unique_lock lock(shard.mutex);
    // Under the user's shard lock, as registered() counts: a registration
    // either came before this check or erases what is written here.
    if (generation_.load(std::memory_order_acquire) != since) return;
    if (shard.until.size() >= most_per_shard_ && !shard.until.contains(user)) shard.until.clear();
    shard.until[user] = now + hold_;
  }
}

void EndpointlessUsers::registered(std::int64_t user) {
  auto& shard = shard_of(user);
  const std::unique_lock lock(shard.mutex);
  generation_.fetch_add(1, std::memory_order_acq_rel);
  shard.until.erase(user);
}

}  // namespace wrenspeak::push
