/*
 * Counts each user's running requests under one mutex and parks the surplus on signals in arrival
 * order; the Turn that take() returns gives its place back through release() when it ends.
 */
#include "chat/pool_share.hpp"

namespace wrenspeak::chat {

boost::asio::awaitable<PoolShare::Turn> PoolShare::take(std::int64_t user) {
  std::shared_ptr<database::Signal> signal;
  {
    std::lock_guard lock(mutex_);
    auto& u = users_[user];
    if (u.running < per_user_ && u.waiting.empty()) {
      ++u.running;
      co_return Turn(this, user);
    }
    signal = std::make_shared<database::Signal>();
    u.waiting.push_back(signal);
  }
  // Woken with a place handed over by a request that ended.
  co_await signal->wait();
  co_return Turn(this, user);
}

void PoolShare::release(std::int64_t user) {
  std::shared_ptr<database::Signal> next;
  {
    std::lock_guard lock(mutex_);
    auto it = users_.find(user);
    if (it == users_.end()) return;
    auto& u = it->second;
    // The place passes straight to the oldest waiter, so `running` is not lowered: with a share of
    // 2 and one request waiting, it stays 2.
    if (!u.waiting.empty()) {
      next = std::move(u.waiting.front());
      u.waiting.pop_front();
    } else if (--u.running == 0) {
      users_.erase(it);
    }
  }
  if (next) next->notify();
}

std::size_t PoolShare::holding(std::int64_t user) const {
  std::lock_guard lock(mutex_);
  const auto it = users_.find(user);
  return it == users_.end() ? 0 : it->second.running + it->second.waiting.size();
}

}  // namespace wrenspeak::chat
