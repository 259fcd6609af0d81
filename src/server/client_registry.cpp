#include "server/client_registry.hpp"

#include <mutex>

#include "message_handler/server_message.hpp"

namespace wrenspeak::server {

void ClientRegistry::ClientShard::join(Slot& slot, std::int64_t user_id) {
  slot.entry.user_id = user_id;
  if (slot.member == not_a_member) {
    slot.member = members.size();
    members.push_back({user_id, &slot});
  } else {
    members[slot.member].user_id = user_id;
  }
}

void ClientRegistry::ClientShard::leave(Slot& slot) {
  if (slot.member == not_a_member) return;
  // Swap with the last member so removal stays O(1).
  Member& moved = members.back();
  members[slot.member] = moved;
  moved.slot->member = slot.member;
  members.pop_back();
  slot.member = not_a_member;
}

ClientRegistry::ClientShard& ClientRegistry::client_shard(std::string_view id) const {
  return clients_[TextHash{}(id) % shard_count];
}

ClientRegistry::UserShard& ClientRegistry::user_shard(std::int64_t user_id) const {
  // Mix the bits: consecutive ids would otherwise share low bits with nothing else.
  auto h = static_cast<std::uint64_t>(user_id) * 0x9E3779B97F4A7C15ull;
  return user_index_[(h >> 32) % shard_count];
}

void ClientRegistry::register_connection(std::string connection_id, Sender sender) {
  std::optional<ClientEntry> replaced;
  {
    auto& shard = client_shard(connection_id);
    std::unique_lock lock(shard.mutex);
    auto [it, inserted] = shard.map.try_emplace(std::move(connection_id));
    if (!inserted) {
      shard.leave(it->second);
      replaced.emplace(std::move(it->second.entry));
    }
    it->second.entry = ClientEntry{std::nullopt, std::move(sender)};
  }
  // The replaced entry, and with it its queue, is closed outside the lock.
}

std::optional<ClientEntry> ClientRegistry::unregister(std::string_view connection_id) {
  auto& shard = client_shard(connection_id);
  std::unique_lock lock(shard.mutex);
  auto it = shard.map.find(connection_id);
  if (it == shard.map.end()) return std::nullopt;
  shard.leave(it->second);
  std::optional<ClientEntry> entry(std::move(it->second.entry));
  shard.map.erase(it);
  return entry;
}

std::optional<std::int64_t> ClientRegistry::user_of(std::string_view connection_id) const {
  auto& shard = client_shard(connection_id);
  std::shared_lock lock(shard.mutex);
  auto it = shard.map.find(connection_id);
  if (it == shard.map.end()) return std::nullopt;
  return it->second.entry.user_id;
}

void ClientRegistry::attach_user(std::string_view connection_id, std::int64_t user_id) {
  auto& shard = client_shard(connection_id);
  std::unique_lock lock(shard.mutex);
  if (auto it = shard.map.find(connection_id); it != shard.map.end()) shard.join(it->second, user_id);
}

void ClientRegistry::bind_user(std::int64_t user_id, std::string connection_id) {
  auto& shard = user_shard(user_id);
  std::unique_lock lock(shard.mutex);
  shard.map.insert_or_assign(user_id, std::move(connection_id));
}

void ClientRegistry::unbind_user(std::int64_t user_id) {
  auto& shard = user_shard(user_id);
  std::unique_lock lock(shard.mutex);
  shard.map.erase(user_id);
}

bool ClientRegistry::unbind_user_if(std::int64_t user_id, std::string_view connection_id) {
  auto& shard = user_shard(user_id);
  std::unique_lock lock(shard.mutex);
  auto it = shard.map.find(user_id);
  if (it == shard.map.end() || it->second != connection_id) return false;
  shard.map.erase(it);
  return true;
}

std::optional<std::string> ClientRegistry::connection_of(std::int64_t user_id) const {
  auto& shard = user_shard(user_id);
  std::shared_lock lock(shard.mutex);
  auto it = shard.map.find(user_id);
  if (it == shard.map.end()) return std::nullopt;
  return it->second;
}

void ClientRegistry::send_to_connection(std::string_view connection_id,
                                        OutboundMessage message) const {
  auto& shard = client_shard(connection_id);
  std::shared_lock lock(shard.mutex);
  if (auto it = shard.map.find(connection_id); it != shard.map.end())
    it->second.entry.sender.send(std::move(message));
}

void ClientRegistry::send_error(std::string_view connection_id, std::string_view text) const {
  send_to_connection(connection_id, OutboundMessage::text(message_handler::error_message(text)));
}

void ClientRegistry::broadcast_except(const OutboundMessage& message, std::int64_t user_id) const {
  for (auto& shard : clients_) {
    std::shared_lock lock(shard.mutex);
    for (const Member& member : shard.members)
      if (member.user_id != user_id) member.slot->entry.sender.send(message);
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
  for (auto& shard : clients_) {
    std::shared_lock lock(shard.mutex);
    t.connections += shard.map.size();
    t.authenticated += shard.members.size();
    for (const auto& [id, slot] : shard.map) {
      const std::size_t bytes = slot.entry.sender.queued_bytes();
      t.queued_bytes += bytes;
      if (bytes > t.largest_queue_bytes) t.largest_queue_bytes = bytes;
    }
  }
  return t;
}

std::size_t ClientRegistry::bound_user_count() const {
  std::size_t n = 0;
  for (auto& shard : user_index_) {
    std::shared_lock lock(shard.mutex);
    n += shard.map.size();
  }
  return n;
}

}  // namespace wrenspeak::server
