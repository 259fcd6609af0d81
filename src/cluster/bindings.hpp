#pragma once
// What this process knows of the cluster directory for the users it holds
// connections of: whether a user's binding (newest authentication anywhere)
// is one of its own connections or on another process. Deliveries look here
// first, so that a message between two clients of this process never goes
// through Redis. Also the authenticated connections this process must
// register again after losing Redis, and the users whose connections ended
// meanwhile.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "cluster/directory.hpp"
#include "server/connection_id.hpp"

namespace wrenspeak::cluster {

class Bindings {
 public:
  enum class Place { unknown, here, elsewhere };
  struct Where {
    Place place = Place::unknown;
    server::ConnectionId conn;  // when here
  };

  Where lookup(std::int64_t user) const;

  // What Redis reported about the user's binding, as of `version` (the
  // binding's version there). A script's result and a notice on this
  // process's channel travel on different connections, so either may arrive
  // first: a report older than the last one applied is ignored.
  void bound_here(std::int64_t user, server::ConnectionId conn, std::int64_t version);
  void bound_elsewhere(std::int64_t user, std::int64_t version);
  // The binding moved away from one of this process's connections.
  void moved_away(std::int64_t user, std::int64_t version);
  // The user has no binding anywhere.
  void unbound_everywhere(std::int64_t user, std::int64_t version);

  // This process's own changes, which need no version. `conn` ended: it is
  // no longer the binding (ignored when another connection is).
  void unbound(std::int64_t user, server::ConnectionId conn);
  // Nothing known any more (no connection of the user left here, or Redis
  // out of reach when the user authenticated).
  void forget(std::int64_t user);
  // Whether other processes hold devices of the user, as of `version` (the
  // list's version there): a delivery whose binding is here passes on to
  // them only then.
  void devices_at(std::int64_t user, bool elsewhere, std::int64_t version);
  bool devices_elsewhere(std::int64_t user) const;

  // After rejoining the directory: versions start again (a restarted Redis
  // counts anew), the places stay until the directory's reports replace them.
  void reset_versions();

  // A connection authenticated as `user`; `seq` is its place in the order of
  // authentications, 0 when the directory could not be told.
  void member_added(server::ConnectionId conn, std::int64_t user, std::int64_t seq, std::int64_t device = 0);
  void member_removed(server::ConnectionId conn);
  void member_is_device(server::ConnectionId conn, std::int64_t device);
  struct Member {
    server::ConnectionId conn;
    std::int64_t user = 0;
    std::int64_t seq = 0;
    std::int64_t device = 0;
  };
  std::vector<Member> members() const;

  // A user's last connection here ended while the directory could not be told.
  void released_unannounced(std::int64_t user);
  std::vector<std::int64_t> take_released();
  void give_back_released(const std::vector<std::int64_t>& users);

 private:
  static constexpr std::size_t shard_count = 16;
  struct Entry {
    Where where;
    std::int64_t version = 0;
  };
  struct Devices {
    bool elsewhere = false;
    std::int64_t version = 0;
  };
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::int64_t, Entry> users;
    std::unordered_map<std::int64_t, Devices> devices;
  };
  // Applies `where` unless the entry knows a newer version.
  void report(std::int64_t user, Where where, std::int64_t version);
  Shard& shard(std::int64_t user) const;

  mutable std::array<Shard, shard_count> shards_;
  mutable std::mutex members_mutex_;
  std::unordered_map<server::ConnectionId, Member, server::ConnectionIdHash> members_;
  std::vector<std::int64_t> released_;
};

// The text form of a connection id back to the id; nothing for anything else.
std::optional<server::ConnectionId> parse_connection_id(std::string_view text);

}  // namespace wrenspeak::cluster
