/*
 * Keeps, per user, the last known place of the binding and whether other processes hold devices,
 * each stamped with the version that reported it. Both sit in one of 16 shards chosen by user id,
 * each with its own mutex; the member list and the released users share another. Versioned reports
 * never replace a newer one, while this process's own changes skip that check. To rejoin, the
 * caller resets versions, reads members() and takes the released users, handing those back if
 * joining fails.
 */
#include "cluster/bindings.hpp"

#include <algorithm>

#include "cluster/cluster_message.hpp"

namespace wrenspeak::cluster {

Bindings::Shard& Bindings::shard(std::int64_t user) const {
  // Bits 32 to 35 of the product pick the shard, since multiplying carries the low bits of the id
  // upward; the cast makes overflow wrap instead of being undefined.
  const auto h = static_cast<std::uint64_t>(user) * 0x9E3779B97F4A7C15ull;
  return shards_[(h >> 32) % shard_count];
}

Bindings::Where Bindings::lookup(std::int64_t user) const {
  auto& s = shard(user);
  std::lock_guard lock(s.mutex);
  auto it = s.users.find(user);
  return it == s.users.end() ? Where{} : it->second.where;
}

void Bindings::report(std::int64_t user, Where where, std::int64_t version) {
  auto& s = shard(user);
  std::lock_guard lock(s.mutex);
  auto [it, added] = s.users.try_emplace(user);
  // An equal version is applied too: with 5 stored, 4 is dropped while 5 and 6 overwrite.
  if (!added && version < it->second.version) return;
  it->second = Entry{where, version};
}

void Bindings::bound_here(std::int64_t user, server::ConnectionId conn, std::int64_t version) {
  report(user, Where{Place::here, conn}, version);
}

void Bindings::bound_elsewhere(std::int64_t user, std::int64_t version) {
  report(user, Where{Place::elsewhere, {}}, version);
}

void Bindings::moved_away(std::int64_t user, std::int64_t version) {
  auto& s = shard(user);
  std::lock_guard lock(s.mutex);
  // Only users this process holds connections of are of interest.
  auto it = s.users.find(user);
  if (it == s.users.end() || version < it->second.version) return;
  it->second = Entry{Where{Place::elsewhere, {}}, version};
}

void Bindings::unbound_everywhere(std::int64_t user, std::int64_t version) {
  auto& s = shard(user);
  std::lock_guard lock(s.mutex);
  auto it = s.users.find(user);
  if (it != s.users.end() && version >= it->second.version) s.users.erase(it);
}

void Bindings::unbound(std::int64_t user, server::ConnectionId conn) {
  auto& s = shard(user);
  std::lock_guard lock(s.mutex);
  auto it = s.users.find(user);
  // Only the place changes; the version stays, so reports older than the last one applied are
  // still refused.
  if (it != s.users.end() && it->second.where.place == Place::here && it->second.where.conn == conn)
    it->second.where = Where{Place::elsewhere, {}};
}

void Bindings::forget(std::int64_t user) {
  auto& s = shard(user);
  std::lock_guard lock(s.mutex);
  // Erasing drops the versions too, so the next report is taken whatever its version.
  s.users.erase(user);
  s.devices.erase(user);
}

void Bindings::devices_at(std::int64_t user, bool elsewhere, std::int64_t version) {
  auto& s = shard(user);
  std::lock_guard lock(s.mutex);
  auto [it, added] = s.devices.try_emplace(user);
  if (!added && version < it->second.version) return;
  it->second = Devices{elsewhere, version};
}

bool Bindings::devices_elsewhere(std::int64_t user) const {
  auto& s = shard(user);
  std::lock_guard lock(s.mutex);
  const auto it = s.devices.find(user);
  return it != s.devices.end() && it->second.elsewhere;
}

void Bindings::reset_versions() {
  for (auto& s : shards_) {
    std::lock_guard lock(s.mutex);
    // Left at 40, an entry would refuse version 1 from a restarted count; at 0 it accepts it.
    for (auto& [user, entry] : s.users) entry.version = 0;
    for (auto& [user, entry] : s.devices) entry.version = 0;
  }
}

void Bindings::member_added(server::ConnectionId conn, std::int64_t user, std::int64_t seq, std::int64_t device) {
  std::lock_guard lock(members_mutex_);
  members_[conn] = Member{conn, user, seq, device};
}

void Bindings::member_is_device(server::ConnectionId conn, std::int64_t device) {
  std::lock_guard lock(members_mutex_);
  if (auto it = members_.find(conn); it != members_.end()) it->second.device = device;
}

void Bindings::member_removed(server::ConnectionId conn) {
  std::lock_guard lock(members_mutex_);
  members_.erase(conn);
}

std::vector<Bindings::Member> Bindings::members() const {
  std::lock_guard lock(members_mutex_);
  std::vector<Member> out;
  out.reserve(members_.size());
  for (const auto& [conn, m] : members_) out.push_back(m);
  return out;
}

void Bindings::released_unannounced(std::int64_t user) {
  std::lock_guard lock(members_mutex_);
  if (std::find(released_.begin(), released_.end(), user) == released_.end()) released_.push_back(user);
}

std::vector<std::int64_t> Bindings::take_released() {
  std::lock_guard lock(members_mutex_);
  return std::exchange(released_, {});
}

void Bindings::give_back_released(const std::vector<std::int64_t>& users) {
  // Each user goes through the duplicate check again, because the same one may have been released
  // anew since the list was taken. The mutex is not recursive, so it must not be held here.
  for (const auto user : users) released_unannounced(user);
}

std::optional<server::ConnectionId> parse_connection_id(std::string_view text) {
  if (!is_connection_id(text)) return std::nullopt;
  server::ConnectionId id;
  int nibble = 0;
  for (const char c : text) {
    if (c == '-') continue;
    const std::uint64_t v = c <= '9' ? static_cast<std::uint64_t>(c - '0') : static_cast<std::uint64_t>(c - 'a' + 10);
    std::uint64_t& half = nibble < 16 ? id.high : id.low;
    // The first 16 hex digits fill `high`, the rest `low`, most significant first: "1f" gives 1,
    // then 1 * 16 + 15 = 31.
    half = (half << 4) | v;
    ++nibble;
  }
  return id;
}

}  // namespace wrenspeak::cluster
