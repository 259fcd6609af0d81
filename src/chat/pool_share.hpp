#pragma once
// A user's share of the database pool: the requests of one user that take a
// pool connection of their own (a sync's transaction, a roster's join, a
// contact change's statements, a read's lookup, a large message's insert)
// run at most `per_user` at
// once on this process; more of that user's wait their turn, first come
// first served. The pool holds ten connections and the share is two, so one
// account, however many connections it has, leaves most of the pool to
// everyone else's messages. (Statements that share batches across users,
// message inserts and status writes among them, are not counted here.)

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "database/batch_queue.hpp"

namespace wrenspeak::chat {

class PoolShare {
 public:
  explicit PoolShare(std::size_t per_user) : per_user_(per_user == 0 ? 1 : per_user) {}

  // Held while the request works on the database; its end lets the user's
  // next request in.
  class Turn {
   public:
    Turn() = default;
    Turn(PoolShare* owner, std::int64_t user) : owner_(owner), user_(user) {}
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), user_(other.user_) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        if (owner_) owner_->release(user_);
        owner_ = std::exchange(other.owner_, nullptr);
        user_ = other.user_;
      }
      return *this;
    }
    ~Turn() {
      if (owner_) owner_->release(user_);
    }

   private:
    PoolShare* owner_ = nullptr;
    std::int64_t user_ = 0;
  };

  boost::asio::awaitable<Turn> take(std::int64_t user);
  // Requests of the user running or waiting (for tests and metrics).
  std::size_t holding(std::int64_t user) const;

 private:
  struct User {
    std::size_t running = 0;
    std::deque<std::shared_ptr<database::Signal>> waiting;
  };
  void release(std::int64_t user);

  const std::size_t per_user_;
  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, User> users_;
};

}  // namespace wrenspeak::chat
