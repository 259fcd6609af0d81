#pragma once
// The directory of live connections: connection id -> entry, and user id ->
// the user's authenticated connections, newest last. Both maps are sharded
// under reader-writer locks. An operation holds at most one shard of each
// map, always a connection shard before a user shard, and never across a wait.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/connection_id.hpp"
#include "server/outbound_queue.hpp"

namespace wrenspeak::server {

struct ClientEntry {
  std::optional<std::int64_t> user_id;
  // The user's device the connection is, if it authenticated as one.
  std::optional<std::int64_t> device_id;
  Sender sender;
};

// An authenticated connection of a user that is one of its devices.
struct DeviceConnection {
  ConnectionId id;
  std::int64_t device_id = 0;
};

// A change of a user's stored status that the registry caused. Versions of
// one user increase in the order of the registry changes that made them, so
// status writes can be applied in that order.
struct StatusChange {
  std::int64_t user_id = 0;
  std::uint64_t version = 0;
};

struct Authentication {
  // The connection spoke for another user before, and was that user's last
  // authenticated connection: the user goes offline.
  std::optional<StatusChange> released;
  StatusChange online;
  // Another connection of the same device, which this one replaces.
  std::optional<ConnectionId> same_device;
};

struct Departure {
  ClientEntry entry;
  // Set when the connection was its user's last authenticated connection.
  std::optional<StatusChange> offline;
};

class ClientRegistry {
 public:
  // An entry already under the id is replaced, which closes its queue.
  void register_connection(ConnectionId id, Sender sender);
  // Removes the entry and takes the connection out of its user's
  // connections; the user stays reachable through any other one.
  std::optional<Departure> unregister(ConnectionId id);
  std::optional<std::int64_t> user_of(ConnectionId id) const;
  // The device the connection is (nothing: it is none, or not authenticated).
  std::optional<std::int64_t> device_of(ConnectionId id) const;
  // The authenticated connection is from now on the user's device
  // `device_id` (it registered it). False when it is gone.
  bool become_device(ConnectionId id, std::int64_t user_id, std::int64_t device_id);
  // Makes the connection speak for `user_id` (as its device `device_id`,
  // when given) and the user's newest connection, in one step with respect
  // to `unregister`. Nothing when the connection has no entry (it is being
  // cleaned up).
  std::optional<Authentication> authenticate(ConnectionId id, std::int64_t user_id,
                                             std::optional<std::int64_t> device_id = std::nullopt);
  // The user's most recently authenticated connection that is no device
  // (the one plain deliveries reach).
  std::optional<ConnectionId> connection_of(std::int64_t user_id) const;
  // Whether the user has any authenticated connection here.
  bool has_connection(std::int64_t user_id) const;
  // The user's connections that are devices, in the order they authenticated.
  std::vector<DeviceConnection> device_connections(std::int64_t user_id) const;
  // The user's oldest connections that are no device beyond the newest
  // `most`, oldest first (devices are bounded by their own number).
  std::vector<ConnectionId> oldest_beyond(std::int64_t user_id, std::size_t most) const;
  // Closes a connection of `user_id` for a newer one (4409, after what is
  // queued for it) and lets go of it: its departure, nothing when it has
  // gone or speaks for someone else by now. `most` is for the log line.
  std::optional<Departure> replace(ConnectionId id, std::int64_t user_id, std::size_t most);
  // The same for a device connected again elsewhere (4409 "Connected
  // elsewhere.") or removed (4403 "Device removed.").
  std::optional<Departure> close_device(ConnectionId id, std::int64_t user_id, std::uint16_t code,
                                        std::string_view reason);
  // The version of a status change that the user asked for.
  StatusChange status_change(std::int64_t user_id);

  // Each is true when the message was queued for a live writer.
  bool send_to_connection(ConnectionId id, OutboundMessage message) const;
  // An answer to the connection's own request: it never cuts the connection
  // (see OutboundMessage::reply). Errors are answers too.
  bool reply(ConnectionId id, OutboundMessage message) const;
  bool send_to_user(std::int64_t user_id, OutboundMessage message) const;
  void send_error(ConnectionId id, std::string_view text) const;
  // The connection's queue, for a handler that waits for room in it (never
  // under the registry's locks); nothing when the connection is gone.
  std::shared_ptr<OutboundQueue> queue_of(ConnectionId id) const;
  // Every connection of the user, `skip` excepted; how many got it.
  std::size_t send_to_all_of(std::int64_t user_id, const OutboundMessage& message,
                             std::optional<ConnectionId> skip = std::nullopt) const;
  // Every authenticated connection except those of `user_id` (and `skip`)
  // gets a reference to the same payload.
  void broadcast_except(const OutboundMessage& message, std::int64_t user_id,
                        std::optional<ConnectionId> skip = std::nullopt) const;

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
  using ClientMap = std::unordered_map<ConnectionId, Slot, ConnectionIdHash>;

  struct ClientShard {
    mutable std::shared_mutex mutex;
    ClientMap map;
    std::vector<Member> members;

    // Authenticates the slot's entry as `user_id` and lists it for broadcasts.
    void join(Slot& slot, std::int64_t user_id);
    void leave(Slot& slot);
  };
  // A user's authenticated connections, oldest authentication first; a
  // device's id with it (0: no device).
  struct UserConnection {
    ConnectionId id;
    std::int64_t device_id = 0;
    bool operator==(const ConnectionId& other) const { return id == other; }
  };
  using UserMap = std::unordered_map<std::int64_t, std::vector<UserConnection>>;
  struct UserShard {
    mutable std::shared_mutex mutex;
    UserMap map;
  };

  ClientShard& client_shard(const ConnectionId& id) const;
  UserShard& user_shard(std::int64_t user_id) const;
  // Takes the connection out of the user's list; the offline change when it
  // was the last one. Called with the connection's client shard held.
  std::optional<StatusChange> release(std::int64_t user_id, const ConnectionId& id);
  StatusChange next_change(std::int64_t user_id) {
    return {user_id, next_version_.fetch_add(1, std::memory_order_relaxed) + 1};
  }

  mutable std::array<ClientShard, shard_count> clients_;
  mutable std::array<UserShard, shard_count> users_;
  // Taken under the user's shard lock, so one user's versions follow the
  // order of that user's registry changes.
  std::atomic<std::uint64_t> next_version_{0};
};

}  // namespace wrenspeak::server
