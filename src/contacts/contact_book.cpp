/*
 * Keeps contact lists in memory, divided by user id over shards that each have their own lock.
 * Writers take a shard's lock exclusively and readers share it. The vectors stay sorted and free
 * of duplicates, which the binary searches rely on. Changes to a user who is not held are ignored,
 * so set has to come before add, remove or listed_by can have an effect.
 */
#include "contacts/contact_book.hpp"

#include <algorithm>
#include <mutex>

namespace wrenspeak::contacts {

namespace {

// std::unique drops only equal neighbours, so the sort must come first: {3, 1, 3} becomes {1, 3,
// 3}, then {1, 3}.
void sort_unique(std::vector<std::int64_t>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  ids.shrink_to_fit();
}

// Inserting at the lower bound keeps the order, and an id already there is left alone, so a
// repeated add changes nothing.
void insert_sorted(std::vector<std::int64_t>& ids, std::int64_t id) {
  const auto at = std::lower_bound(ids.begin(), ids.end(), id);
  if (at == ids.end() || *at != id) ids.insert(at, id);
}

void erase_sorted(std::vector<std::int64_t>& ids, std::int64_t id) {
  const auto at = std::lower_bound(ids.begin(), ids.end(), id);
  if (at != ids.end() && *at == id) ids.erase(at);
}

}  // namespace

// The multiplication is unsigned, so negative ids and overflow are well defined. Taking the bits
// from 32 up spreads neighbouring ids: user 1 gives 0x9E3779B9 % 64 = 57.
ContactBook::Shard& ContactBook::shard(std::int64_t user) const {
  const auto h = static_cast<std::uint64_t>(user) * 0x9E3779B97F4A7C15ull;
  return shards_[(h >> 32) % shard_count];
}

void ContactBook::set(std::int64_t user, std::vector<std::int64_t> contacts, std::vector<std::int64_t> mutual) {
  // Sorting happens before the lock is taken, so other users of the shard do not wait for it.
  sort_unique(contacts);
  sort_unique(mutual);
  auto& s = shard(user);
  std::unique_lock lock(s.mutex);
  s.lists[user] = {std::move(contacts), std::move(mutual)};
}

void ContactBook::drop(std::int64_t user) {
  // Locals are destroyed in reverse order, so this must stay declared before `lock`.
  Shard::Lists dropped;  // freed outside the lock
  auto& s = shard(user);
  std::unique_lock lock(s.mutex);
  if (auto it = s.lists.find(user); it != s.lists.end()) {
    dropped = std::move(it->second);
    s.lists.erase(it);
  }
}

void ContactBook::add(std::int64_t user, std::int64_t contact) {
  auto& s = shard(user);
  std::unique_lock lock(s.mutex);
  if (auto it = s.lists.find(user); it != s.lists.end()) insert_sorted(it->second.contacts, contact);
}

void ContactBook::remove(std::int64_t user, std::int64_t contact) {
  auto& s = shard(user);
  std::unique_lock lock(s.mutex);
  if (auto it = s.lists.find(user); it != s.lists.end()) {
    // The id leaves both lists, or `mutual` would name someone who is no longer in `contacts`.
    erase_sorted(it->second.contacts, contact);
    erase_sorted(it->second.mutual, contact);
  }
}

// A true `listed` counts only when `other` is already in the user's contacts; when both sides
// change, add must run before this.
void ContactBook::listed_by(std::int64_t user, std::int64_t other, bool listed) {
  auto& s = shard(user);
  std::unique_lock lock(s.mutex);
  auto it = s.lists.find(user);
  if (it == s.lists.end()) return;
  auto& l = it->second;
  if (!listed)
    erase_sorted(l.mutual, other);
  else if (std::binary_search(l.contacts.begin(), l.contacts.end(), other))
    insert_sorted(l.mutual, other);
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
  return it != s.lists.end() &&
         std::binary_search(it->second.contacts.begin(), it->second.contacts.end(), contact);
}

// Zero stands for an empty list as well as for a user not held; holds tells them apart.
std::size_t ContactBook::count(std::int64_t user) const {
  auto& s = shard(user);
  std::shared_lock lock(s.mutex);
  auto it = s.lists.find(user);
  return it == s.lists.end() ? 0 : it->second.contacts.size();
}

// Returns a copy, since a reference would be read after the lock is released.
std::vector<std::int64_t> ContactBook::contacts_of(std::int64_t user) const {
  auto& s = shard(user);
  std::shared_lock lock(s.mutex);
  auto it = s.lists.find(user);
  return it == s.lists.end() ? std::vector<std::int64_t>{} : it->second.contacts;
}

std::vector<std::int64_t> ContactBook::mutual_of(std::int64_t user) const {
  auto& s = shard(user);
  std::shared_lock lock(s.mutex);
  auto it = s.lists.find(user);
  return it == s.lists.end() ? std::vector<std::int64_t>{} : it->second.mutual;
}

std::vector<std::int64_t> ContactBook::mutual_here(std::int64_t user) const {
  // One shard at a time: the user's list is copied before the others are read.
  std::vector<std::int64_t> mutual;
  // contacts_of has released its lock before lists takes another, so two shard locks are never
  // held together. A contact not held here makes lists return false and is left out, as is a user
  // who lists themselves.
  for (const auto contact : contacts_of(user))
    if (contact != user && lists(contact, user)) mutual.push_back(contact);
  return mutual;
}

}  // namespace wrenspeak::contacts
