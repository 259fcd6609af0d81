/*
 * Keeps two sharded maps: a connection's entry under its id, and a user's connections in the order
 * they authenticated. A connection enters through register_connection, gains a user in
 * authenticate and goes through unregister, which replace and close_device call as well. Steps
 * that change both maps lock the connection's shard first and a user's shard inside it. Sends find
 * one entry and pass the message to its Sender, while a broadcast walks the member arrays kept
 * beside the connection maps. Users going online or offline are returned to the caller as
 * versioned changes.
 */
#include "server/client_registry.hpp"

#include <algorithm>
#include <mutex>

#include "logging/log.hpp"
#include "metrics/metrics.hpp"
#include "protocol/server_message.hpp"
#include "server/websocket_frame.hpp"

namespace wrenspeak::server {

void ClientRegistry::ClientShard::join(Slot& slot, std::int64_t user_id) {
  slot.entry.user_id = user_id;
  if (slot.member == not_a_member) {
    slot.member = members.size();
    members.push_back({user_id, &slot});
  } else {
    // Listed already, so the place is kept and only the user changes; a second push would make a
    // broadcast reach this connection twice.
    members[slot.member].user_id = user_id;
  }
}

void ClientRegistry::ClientShard::leave(Slot& slot) {
  if (slot.member == not_a_member) return;
  // Swap with the last member so removal stays O(1).
  Member& moved = members.back();
  // With members A, B, C and A leaving, C is copied to position 0, its slot is told 0, and the
  // array shrinks to C, B. When the leaving slot is itself the last, these lines write its own
  // position back, so the reset to not_a_member has to come after them.
  members[slot.member] = moved;
  moved.slot->member = slot.member;
  members.pop_back();
  slot.member = not_a_member;
}

ClientRegistry::ClientShard& ClientRegistry::client_shard(const ConnectionId& id) const {
  return clients_[ConnectionIdHash{}(id) % shard_count];
}

ClientRegistry::UserShard& ClientRegistry::user_shard(std::int64_t user_id) const {
  // Mix the bits: consecutive ids would otherwise share low bits with nothing else.
  auto h = static_cast<std::uint64_t>(user_id) * 0x9E3779B97F4A7C15ull;
  // The product wraps modulo 2^64 and its upper half picks the shard: user 1 gives 0x9E3779B9,
  // shard 57, and user 2 gives 0x3C6EF372, shard 50.
  return users_[(h >> 32) % shard_count];
}

std::optional<StatusChange> ClientRegistry::release(std::int64_t user_id, const ConnectionId& id) {
  auto& shard = user_shard(user_id);
  std::unique_lock lock(shard.mutex);
  auto it = shard.map.find(user_id);
  if (it == shard.map.end()) return std::nullopt;
  auto& connections = it->second;
  connections.erase(std::remove(connections.begin(), connections.end(), id), connections.end());
  if (!connections.empty()) return std::nullopt;
  // An empty list is not kept, so the map's size is the number of users with a connection. The
  // version is drawn while the lock is still held, which places it in order with the user's other
  // changes.
  shard.map.erase(it);
  return next_change(user_id);
}

void ClientRegistry::register_connection(ConnectionId id, Sender sender) {
  std::optional<ClientEntry> replaced;
  {
    auto& shard = client_shard(id);
    std::unique_lock lock(shard.mutex);
    auto [it, inserted] = shard.map.try_emplace(id);
    if (!inserted) {
      // Must happen before the entry is overwritten: the slot is reused, and a member left behind
      // would keep the new, unauthenticated connection in broadcasts under the old user.
      shard.leave(it->second);
      replaced.emplace(std::move(it->second.entry));
    }
    it->second.entry = ClientEntry{std::nullopt, std::nullopt, std::move(sender)};
  }
  // The replaced entry, and with it its queue, is closed outside the lock.
}

std::optional<Departure> ClientRegistry::unregister(ConnectionId id) {
  auto& shard = client_shard(id);
  std::unique_lock lock(shard.mutex);
  auto it = shard.map.find(id);
  if (it == shard.map.end()) return std::nullopt;
  // The member array points at the slot, so the slot is taken out of it before the map node is
  // destroyed.
  shard.leave(it->second);
  std::optional<Departure> departure(Departure{std::move(it->second.entry), std::nullopt});
  shard.map.erase(it);
  if (departure->entry.user_id) departure->offline = release(*departure->entry.user_id, id);
  return departure;
}

// Gives nothing both for an unknown connection and for one that has not authenticated.
std::optional<std::int64_t> ClientRegistry::user_of(ConnectionId id) const {
  auto& shard = client_shard(id);
  std::shared_lock lock(shard.mutex);
  auto it = shard.map.find(id);
  if (it == shard.map.end()) return std::nullopt;
  return it->second.entry.user_id;
}

std::optional<std::int64_t> ClientRegistry::device_of(ConnectionId id) const {
  auto& shard = client_shard(id);
  std::shared_lock lock(shard.mutex);
  auto it = shard.map.find(id);
  if (it == shard.map.end() || !it->second.entry.user_id) return std::nullopt;
  return it->second.entry.device_id;
}

bool ClientRegistry::become_device(ConnectionId id, std::int64_t user_id, std::int64_t device_id) {
  auto& shard = client_shard(id);
  std::unique_lock lock(shard.mutex);
  auto it = shard.map.find(id);
  // An empty user id compares unequal to any number, so an unauthenticated connection is refused
  // here too.
  if (it == shard.map.end() || it->second.entry.user_id != user_id) return false;
  it->second.entry.device_id = device_id;
  auto& users = user_shard(user_id);
  std::unique_lock user_lock(users.mutex);
  // The entry names this user and its shard is still locked, so the user's list exists and holds
  // the connection; the lookup creates nothing.
  for (auto& c : users.map[user_id])
    if (c.id == id) c.device_id = device_id;
  return true;
}

std::optional<Authentication> ClientRegistry::authenticate(ConnectionId id, std::int64_t user_id,
                                                          std::optional<std::int64_t> device_id) {
  auto& shard = client_shard(id);
  std::unique_lock lock(shard.mutex);
  auto it = shard.map.find(id);
  if (it == shard.map.end()) return std::nullopt;
  Authentication result;
  const auto previous = it->second.entry.user_id;
  // Authenticating again as the same user releases nothing, so no offline change arises. For
  // another user, release takes and gives up that user's shard lock before the new user's is taken
  // below; holding both could deadlock when the two share a shard.
  if (previous && *previous != user_id) result.released = release(*previous, id);
  shard.join(it->second, user_id);
  it->second.entry.device_id = device_id;

  auto& users = user_shard(user_id);
  std::unique_lock user_lock(users.mutex);
  auto& connections = users.map[user_id];
  // The newest authentication is the one messages for the user reach.
  connections.erase(std::remove(connections.begin(), connections.end(), id), connections.end());
  // Searched after the connection's own older place is gone, so it cannot find itself. With A
  // plain and B as device 7, A authenticating as device 7 reports B and leaves the list B, A. B
  // stays listed until the caller has it closed.
  if (device_id)
    for (const auto& other : connections)
      if (other.device_id == *device_id) result.same_device = other.id;
  connections.push_back({id, device_id.value_or(0)});
  result.online = next_change(user_id);
  return result;
}

std::optional<ConnectionId> ClientRegistry::connection_of(std::int64_t user_id) const {
  auto& shard = user_shard(user_id);
  std::shared_lock lock(shard.mutex);
  auto it = shard.map.find(user_id);
  if (it == shard.map.end()) return std::nullopt;
  // Walks from the newest back and passes over devices: for plain A, device 7, plain C, device 9
  // the answer is C. A user with devices alone gives nothing, and send_to_user then returns false.
  for (auto c = it->second.rbegin(); c != it->second.rend(); ++c)
    if (c->device_id == 0) return c->id;
  return std::nullopt;
}

bool ClientRegistry::has_connection(std::int64_t user_id) const {
  auto& shard = user_shard(user_id);
  std::shared_lock lock(shard.mutex);
  auto it = shard.map.find(user_id);
  return it != shard.map.end() && !it->second.empty();
}

std::vector<DeviceConnection> ClientRegistry::device_connections(std::int64_t user_id) const {
  std::vector<DeviceConnection> out;
  auto& shard = user_shard(user_id);
  std::shared_lock lock(shard.mutex);
  auto it = shard.map.find(user_id);
  if (it == shard.map.end()) return out;
  for (const auto& c : it->second)
    if (c.device_id != 0) out.push_back({c.id, c.device_id});
  return out;
}

std::vector<ConnectionId> ClientRegistry::oldest_beyond(std::int64_t user_id, std::size_t most) const {
  std::vector<ConnectionId> plain;
  {
    auto& shard = user_shard(user_id);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(user_id);
    // A `most` of 0 sets no bound. The whole list, devices included, is at least as long as its
    // plain part, so a short one needs no copying.
    if (most == 0 || it == shard.map.end() || it->second.size() <= most) return {};
    for (const auto& c : it->second)
      if (c.device_id == 0) plain.push_back(c.id);
  }
  if (plain.size() <= most) return {};
  // Cutting the tail keeps the oldest: plain A, C, D with `most` 2 leaves A. The check above keeps
  // the subtraction from wrapping below zero.
  plain.resize(plain.size() - most);
  return plain;
}

std::optional<Departure> ClientRegistry::replace(ConnectionId id, std::int64_t user_id, std::size_t most) {
  if (user_of(id) != user_id) return std::nullopt;
  // Queued before unregister, since no entry is left to send through afterwards. If two callers
  // race, one gets the departure and the other nothing, so the closing is counted and logged once.
  send_to_connection(id, OutboundMessage::close(websocket::close_code::replaced, "Replaced by a newer connection."));
  auto departure = unregister(id);
  if (!departure) return std::nullopt;
  metrics::closed_replaced.add();
  log::info(log::target::server,
            "Connection {} closed: replaced by a newer connection of user {} (MAX_CONNECTIONS_PER_USER is {}).",
            short_id(id), user_id, most);
  return departure;
}

std::optional<Departure> ClientRegistry::close_device(ConnectionId id, std::int64_t user_id, std::uint16_t code,
                                                      std::string_view reason) {
  if (user_of(id) != user_id) return std::nullopt;
  // The same order as in replace: the close frame needs the entry that unregister removes.
  send_to_connection(id, OutboundMessage::close(code, reason));
  auto departure = unregister(id);
  if (!departure) return std::nullopt;
  log::info(log::target::server, "Connection {} closed: {}", short_id(id), reason);
  return departure;
}

StatusChange ClientRegistry::status_change(std::int64_t user_id) {
  auto& shard = user_shard(user_id);
  // No map is touched; the exclusive lock is there so that the version falls in order with this
  // user's logins and departures.
  std::unique_lock lock(shard.mutex);
  return next_change(user_id);
}

bool ClientRegistry::send_to_connection(ConnectionId id, OutboundMessage message) const {
  auto& shard = client_shard(id);
  std::shared_lock lock(shard.mutex);
  auto it = shard.map.find(id);
  // The shared lock is held through the send, so the entry cannot be erased under it, while other
  // senders in the shard go on in parallel.
  return it != shard.map.end() && it->second.entry.sender.send(std::move(message));
}

bool ClientRegistry::send_to_user(std::int64_t user_id, OutboundMessage message) const {
  // The lookup and the send lock separately. A connection that goes in between makes this false;
  // no other connection is tried.
  const auto connection = connection_of(user_id);
  return connection && send_to_connection(*connection, std::move(message));
}

std::shared_ptr<OutboundQueue> ClientRegistry::queue_of(ConnectionId id) const {
  auto& shard = client_shard(id);
  std::shared_lock lock(shard.mutex);
  auto it = shard.map.find(id);
  // The shared pointer keeps the queue alive for the waiting handler even if the entry is removed
  // meanwhile.
  return it == shard.map.end() ? nullptr : it->second.entry.sender.queue();
}

std::size_t ClientRegistry::send_to_all_of(std::int64_t user_id, const OutboundMessage& message,
                                           std::optional<ConnectionId> skip) const {
  // The ids are copied under the user's shard, then each connection's shard
  // is taken on its own: a connection shard is never taken after a user shard.
  std::vector<UserConnection> connections;
  {
    auto& shard = user_shard(user_id);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(user_id);
    if (it == shard.map.end()) return 0;
    connections = it->second;
  }
  std::size_t sent = 0;
  // An empty `skip` differs from every id, so nobody is left out. A connection gone since the copy
  // is simply not counted.
  for (const auto& c : connections)
    if (c.id != skip && send_to_connection(c.id, message)) ++sent;
  return sent;
}

bool ClientRegistry::reply(ConnectionId id, OutboundMessage message) const {
  message.reply = true;
  return send_to_connection(id, std::move(message));
}

void ClientRegistry::send_error(ConnectionId id, std::string_view text) const {
  reply(id, OutboundMessage::text(protocol::error_message(text)));
}

void ClientRegistry::broadcast_except(const OutboundMessage& message, std::int64_t user_id,
                                      std::optional<ConnectionId> skip) const {
  // The skipped connection is the caller's own, alive throughout, so its slot
  // stays where it is found.
  const Slot* skipped = nullptr;
  if (skip) {
    auto& shard = client_shard(*skip);
    std::shared_lock lock(shard.mutex);
    // If the skipped connection has no entry the pointer stays null, which matches no member.
    if (auto it = shard.map.find(*skip); it != shard.map.end()) skipped = &it->second;
  }
  // Shards are locked one after another, so a connection that authenticates in a shard already
  // walked misses this message.
  for (auto& shard : clients_) {
    std::shared_lock lock(shard.mutex);
    for (const Member& member : shard.members)
      if (member.user_id != user_id && member.slot != skipped) member.slot->entry.sender.send(message);
  }
}

std::size_t ClientRegistry::connection_count() const {
  std::size_t n = 0;
  for (auto& shard : clients_) {
    std::shared_lock lock(shard.mutex);
    n += shard.map.size();
  }
  return n;
}

ClientRegistry::Totals ClientRegistry::totals() const {
  Totals t;
  // The sums are not a picture of one instant, because other shards may change while one is read.
  for (auto& shard : clients_) {
    std::shared_lock lock(shard.mutex);
    t.connections += shard.map.size();
    t.authenticated += shard.members.size();
    for (const auto& [id, slot] : shard.map) {
      // Read once, so the sum and the maximum use the same figure even if the queue moves on.
      const std::size_t bytes = slot.entry.sender.queued_bytes();
      t.queued_bytes += bytes;
      if (bytes > t.largest_queue_bytes) t.largest_queue_bytes = bytes;
    }
  }
  return t;
}

std::size_t ClientRegistry::bound_user_count() const {
  std::size_t n = 0;
  for (auto& shard : users_) {
    std::shared_lock lock(shard.mutex);
    n += shard.map.size();
  }
  return n;
}

}  // namespace wrenspeak::server
