#pragma once
// Who is who in the siege: the role each connection plays, the limit meant
// to end each role, and every connection by its address as the server's log
// names its peer, so that each line of the log can be put down to whoever
// caused it.

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "load.hpp"

namespace wrenspeak::bench::siege_detail {

enum class Role : int {
  honest,
  silent,
  unauthenticated,
  non_reader,
  flood_sender,
  amplifier,
  auth_flood,
  presence_flood,
  big_message,
  heavy_requests,
  self_syncer,
  connection_crowd,
};
constexpr std::size_t role_count = 12;

struct RoleInfo {
  const char* key;
  // The metric reason of the limit meant to end it; empty: nothing should.
  const char* expected;
};
constexpr std::array<RoleInfo, role_count> role_info{{
    {"honest", ""},
    {"silent_tcp", "handshake_timeout"},
    {"unauthenticated", "auth_timeout"},
    {"non_readers", "queue_full"},
    {"flood_sender", ""},
    {"sync_amplifiers", "idle_timeout"},
    {"auth_flood", "rate_limit"},
    {"presence_flood", "rate_limit"},
    // Over MAX_MESSAGE_BYTES: each is refused as it is read, and the
    // connection goes on (paced by the request rate, 64 KiB a request).
    {"big_messages", ""},
    // Past MAX_CONNECTIONS_PER_USER, the oldest of an account's connections
    // go; the rest of the heavy requests are held to the request rate.
    {"heavy_requests", "replaced"},
    {"self_syncer", ""},
    {"connection_crowd", "replaced"},
}};
inline const RoleInfo& info(Role r) { return role_info[static_cast<std::size_t>(r)]; }

// A connection of the run, as the registry knows it.
struct Who {
  Role role = Role::honest;
  std::size_t index = 0;
  std::atomic<bool>* ended = nullptr;  // raised once the log says the server ended it
};

// "address:port", as the server's log writes a peer.
std::string endpoint_text(const tcp::endpoint& e);

// Every connection by its address and port (from any generator thread).
class Registry {
 public:
  void add(const tcp::endpoint& local, Who who) {
    std::lock_guard lock(mutex_);
    by_peer_[endpoint_text(local)] = who;
  }
  std::optional<Who> find(const std::string& peer) const {
    std::lock_guard lock(mutex_);
    const auto it = by_peer_.find(peer);
    if (it == by_peer_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Who> by_peer_;
};

}  // namespace wrenspeak::bench::siege_detail
