#pragma once
// The directory of live connections: connection id -> entry, user id ->
// connection id. Both maps are sharded under reader-writer locks; every
// operation holds one shard lock of one map, never across a wait.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/outbound_queue.hpp"

namespace wrenspeak::server {

struct ClientEntry {
  std::optional<std::int64_t> user_id;
  Sender sender;
};

class ClientRegistry {
 public:
  void register_connection(std::string connection_id, Sender sender);
  std::optional<ClientEntry> unregister(std::string_view connection_id);
  std::optional<std::int64_t> user_of(std::string_view connection_id) const;
  void attach_user(std::string_view connection_id, std::int64_t user_id);

  void bind_user(std::int64_t user_id, std::string connection_id);
  void unbind_user(std::int64_t user_id);
  // Removes the user's binding only while it names this connection, so a
  // connection that ends never unbinds a newer connection of the same user.
  bool unbind_user_if(std::int64_t user_id, std::string_view connection_id);
  std::optional<std::string> connection_of(std::int64_t user_id) const;

  void send_to_connection(std::string_view connection_id, OutboundMessage message) const;
  void send_error(std::string_view connection_id, std::string_view text) const;
  // Every authenticated connection except those of `user_id` gets a reference
  // to the same payload.
  void broadcast_except(const OutboundMessage& message, std::int64_t user_id) const;

  std::size_t connection_count() const;
  std::size_t bound_user_count() const;

  // For the metrics scrape: one walk over every connection.
  struct Totals {
    std::size_t connections = 0;
    std::size_t authenticated = 0;
    std::size_t queued_bytes = 0;
    std::size_t largest_queue_bytes = 0;
  };
  Totals totals() const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  static constexpr std::size_t shard_count = 64;

  static constexpr std::size_t not_a_member = static_cast<std::size_t>(-1);

  struct Slot {
    ClientEntry entry;
    std::size_t member = not_a_member;  // position in its shard's `members`
  };
  // An authenticated connection as a broadcast sees it. Kept in a dense array
  // beside the map, so a broadcast reads consecutive memory instead of
  // chasing every map node (map nodes never move, so the pointer stays valid).
  struct Member {
    std::int64_t user_id;
    Slot* slot;
  };
  using ClientMap = std::unordered_map<std::string, Slot, TextHash, std::equal_to<>>;
  using UserMap = std::unordered_map<std::int64_t, std::string>;

  struct ClientShard {
    mutable std::shared_mutex mutex;
    ClientMap map;
    std::vector<Member> members;

    // Authenticates the slot's entry as `user_id` and lists it for broadcasts.
    void join(Slot& slot, std::int64_t user_id);
    void leave(Slot& slot);
  };
  struct UserShard {
    mutable std::shared_mutex mutex;
    UserMap map;
  };

  ClientShard& client_shard(std::string_view id) const;
  UserShard& user_shard(std::int64_t user_id) const;

  mutable std::array<ClientShard, shard_count> clients_;
  mutable std::array<UserShard, shard_count> user_index_;
};

}  // namespace wrenspeak::server
