/*
 * Keeps one stop callback per live connection under a mutex, and the map's size is the number of
 * connections still alive. A shutdown first calls stop_all(), then awaits wait_until_empty(),
 * which the last leave() wakes through a shared Wakeup. Callbacks run with the mutex released.
 */
#include "server/live_connections.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace wrenspeak::server {

namespace asio = boost::asio;

struct LiveConnections::Wakeup {
  explicit Wakeup(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool empty = false;
};

LiveConnections::LiveConnections() = default;
LiveConnections::~LiveConnections() = default;

LiveConnections::Enrolment LiveConnections::enrol(std::function<void()> stop) {
  std::unique_lock lock(mutex_);
  const auto key = ++next_key_;
  if (stopping_) {
    lock.unlock();
    stop();
    lock.lock();
  }
  // Stored even when already asked to stop, so a shutdown's wait counts this connection too.
  stops_.emplace(key, std::move(stop));
  return Enrolment(this, key);
}

void LiveConnections::leave(std::uint64_t key) {
  std::function<void()> stop;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  if (auto it = stops_.find(key); it != stops_.end()) {
    stop = std::move(it->second);
    stops_.erase(it);
  }
  if (stops_.empty() && waiter_) {
    // The flag covers a waiter that has not armed its timer yet, when cancel() finds nothing to
    // cancel; cancel() covers one already asleep.
    waiter_->empty = true;
    waiter_->timer.cancel();
  }
}

std::size_t LiveConnections::count() const {
  std::lock_guard lock(mutex_);
  return stops_.size();
}

bool LiveConnections::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::size_t LiveConnections::stop_all() {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Copied so that the calls below run without the mutex: a callback that led to leave() would
    // otherwise lock it twice.
    for (const auto& [key, stop] : stops_) stops.push_back(stop);
  }
  for (auto& stop : stops) stop();
  return stops.size();
}

asio::awaitable<bool> LiveConnections::wait_until_empty(
    std::chrono::steady_clock::time_point deadline) {
  auto wakeup = std::make_shared<Wakeup>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mutex_);
    if (stops_.empty()) co_return true;
    // There is room for one waiter at a time.
    waiter_ = wakeup;
  }
  // A cancel by leave() arrives here as an error instead of an exception; the map, not ec, decides
  // the result.
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  Wakeup* const w = wakeup.get();
  // Armed and cancelled under the mutex, so the last leave cannot slip between.
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, w, deadline](auto handler) {
        std::lock_guard lock(mutex_);
        w->timer.expires_at(w->empty ? std::chrono::steady_clock::time_point::min() : deadline);
        w->timer.async_wait(std::move(handler));
      },
      token);
  std::lock_guard lock(mutex_);
  waiter_.reset();
  co_return stops_.empty();
}

}  // namespace wrenspeak::server
