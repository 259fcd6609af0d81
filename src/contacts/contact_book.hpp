#pragma once
// The contacts of the users this process holds: each user's own list (the
// rows (user, contact)), read once when the user authenticates and kept
// while the user has a connection here. Presence scoped to contacts asks it
// who may hear of a user: the online users whose lists and the user's name
// each other.

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace wrenspeak::contacts {

class ContactBook {
 public:
  // The user's list as stored (any order, duplicates allowed), and those of
  // it who list the user too.
  void set(std::int64_t user, std::vector<std::int64_t> contacts, std::vector<std::int64_t> mutual);
  // The user's last connection here is gone.
  void drop(std::int64_t user);
  // Each is a no-op for a user not held here.
  void add(std::int64_t user, std::int64_t contact);
  void remove(std::int64_t user, std::int64_t contact);
  // `other` now lists the user, or no longer does.
  void listed_by(std::int64_t user, std::int64_t other, bool listed);

  bool holds(std::int64_t user) const;
  // False too when the user is not held here.
  bool lists(std::int64_t user, std::int64_t contact) const;
  std::size_t count(std::int64_t user) const;
  // The user's list, in id order (empty when not held).
  std::vector<std::int64_t> contacts_of(std::int64_t user) const;
  // The users held here who list `user` and whom `user` lists.
  std::vector<std::int64_t> mutual_here(std::int64_t user) const;
  // The users `user` lists who list it too, wherever they are (as last
  // read or told); empty when not held.
  std::vector<std::int64_t> mutual_of(std::int64_t user) const;

 private:
  static constexpr std::size_t shard_count = 64;
  struct Shard {
    mutable std::shared_mutex mutex;
    struct Lists {
      std::vector<std::int64_t> contacts;  // sorted
      std::vector<std::int64_t> mutual;    // sorted, a part of `contacts`
    };
    std::unordered_map<std::int64_t, Lists> lists;
  };
  Shard& shard(std::int64_t user) const;
  mutable std::array<Shard, shard_count> shards_;
};

}  // namespace wrenspeak::contacts
