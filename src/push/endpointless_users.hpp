#pragma once
// Users that a recent read found without any push endpoint. A message
// stored for one of them needs no read and no hand-over to the pusher: most
// users of a busy server may have none, and without this every message
// they are sent cost both. Asked from every I/O thread; each entry holds
// for a while (`hold`), a registration made on this process ends it at once
// (one made on another process is told through the router, or waits out
// the hold), and a read that overlapped a registration records nothing.
// Bounded: past `most` users a shard is emptied, which costs reads, never
// pushes.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace wrenspeak::push {

class EndpointlessUsers {
 public:
  using Clock = std::chrono::steady_clock;

  EndpointlessUsers(std::chrono::milliseconds hold, std::size_t most);

  // Whether `user` is known to have no endpoint.
  bool known(std::int64_t user, Clock::time_point now) const;
  // Taken before a read, handed to found() after it.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // A read begun at `since` found these users without an endpoint. Left
  // out when a registration came in since.
  void found(const std::vector<std::int64_t>& users, std::uint64_t since, Clock::time_point now);
  // A device of `user` registered an endpoint.
  void registered(std::int64_t user);

 private:
  static constexpr std::size_t shard_count = 16;
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::int64_t, Clock::time_point> until;
  };
  Shard& shard_of(std::int64_t user) const;

  std::chrono::milliseconds hold_;
  std::size_t most_per_shard_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::array<Shard, shard_count> shards_;
};

}  // namespace wrenspeak::push
