#include "contacts/contact_book.hpp"

#include <algorithm>
#include <mutex>

namespace wrenspeak::contacts {

ContactBook::Shard& ContactBook::shard(std::int64_t user) const {
  const auto h = static_cast<std::uint64_t>(user) * 0x9E3779B97F4A7C15ull;
  return shards_[(h >> 32) % shard_count];
}

void ContactBook::set(std::int64_t user, std::vector<std::int64_t> contacts) {
  std::sort(contacts.begin(), contacts.end());
  contacts.erase(std::unique(contacts.begin(), contacts.end()), contacts.end());
  contacts.shrink_to_fit();
  auto& s = shard(user);
  std::unique_lock lock(s.mutex);
  s.lists[user] = std::move(contacts);
}

void ContactBook::drop(std::int64_t user) {
  std::vector<std::int64_t> dropped;  // freed outside the lock
  auto& s = shard(user);
  std::unique_lock lock(s.mutex);
  if (auto it = s.lists.find(user); it != s.lists.end()) {
    dropped.swap(it->second);
    s.lists.erase(it);
  }
}

void ContactBook::add(std::int64_t user, std::int64_t contact) {
  auto& s = shard(user);
  std::unique_lock lock(s.mutex);
  auto it = s.lists.find(user);
  if (it == s.lists.end()) return;
  auto& list = it->second;
  const auto at = std::lower_bound(list.begin(), list.end(), contact);
  if (at == list.end() || *at != contact) list.insert(at, contact);
}

void ContactBook::remove(std::int64_t user, std::int64_t contact) {
  auto& s = shard(user);
  std::unique_lock lock(s.mutex);
  auto it = s.lists.find(user);
  if (it == s.lists.end()) return;
  auto& list = it->second;
  const auto at = std::lower_bound(list.begin(), list.end(), contact);
  if (at != list.end() && *at == contact) list.erase(at);
}

bool ContactBook::holds(std::int64_t user) const {
  auto& s = shard(user);
  std::shared_lock lock(s.mutex);
  return s.lists.count(user) > 0;
}

bool ContactBook::lists(std::int64_t user, std::int64_t contact) const {
  auto& s = shard(user);
  std::shared_lock lock(s.mutex);
  auto it = s.lists.find(user);
  return it != s.lists.end() && std::binary_search(it->second.begin(), it->second.end(), contact);
}

std::size_t ContactBook::count(std::int64_t user) const {
  auto& s = shard(user);
  std::shared_lock lock(s.mutex);
  auto it = s.lists.find(user);
  return it == s.lists.end() ? 0 : it->second.size();
}

std::vector<std::int64_t> ContactBook::contacts_of(std::int64_t user) const {
  auto& s = shard(user);
  std::shared_lock lock(s.mutex);
  auto it = s.lists.find(user);
  return it == s.lists.end() ? std::vector<std::int64_t>{} : it->second;
}

std::vector<std::int64_t> ContactBook::mutual_here(std::int64_t user) const {
  // One shard at a time: the user's list is copied before the others are read.
  std::vector<std::int64_t> mutual;
  for (const auto contact : contacts_of(user))
    if (contact != user && lists(contact, user)) mutual.push_back(contact);
  return mutual;
}

}  // namespace wrenspeak::contacts
