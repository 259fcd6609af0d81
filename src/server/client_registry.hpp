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

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  static constexpr std::size_t shard_count = 64;

  template <class Map>
  struct Shard {
    mutable std::shared_mutex mutex;
    Map map;
  };
  using ClientMap = std::unordered_map<std::string, ClientEntry, TextHash, std::equal_to<>>;
  using UserMap = std::unordered_map<std::int64_t, std::string>;

  Shard<ClientMap>& client_shard(std::string_view id) const;
  Shard<UserMap>& user_shard(std::int64_t user_id) const;

  mutable std::array<Shard<ClientMap>, shard_count> clients_;
  mutable std::array<Shard<UserMap>, shard_count> user_index_;
};

}  // namespace wrenspeak::server
