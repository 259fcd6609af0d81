#include "database/batch_queue.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace wrenspeak::database {

namespace asio = boost::asio;

asio::awaitable<void> Signal::wait() {
  auto ex = co_await asio::this_coro::executor;
  // The waiter's request is part of a batch that reads it until the reply is
  // in, so the wait outlasts a cancellation of the waiting task.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (notified_) break;
      if (!timer_) timer_.emplace(ex, std::chrono::steady_clock::time_point::max());
    }
    boost::system::error_code ec;
    // Expiry and cancellation both just lead back to the check of notified_; redirect_error keeps
    // the cancel() in notify() from surfacing as an exception.
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(mutex_);
          // A notify() since the check above found no wait to cancel, so an expiry in the past
          // makes this one complete at once.
          if (notified_) timer_->expires_at(std::chrono::steady_clock::time_point::min());
          timer_->async_wait(std::move(handler));
        },
        token);
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
}

void Signal::notify() {
  std::lock_guard lock(mutex_);
  notified_ = true;
  if (timer_) timer_->cancel();
}

BatchQueue::BatchQueue(Runner runner, std::size_t max_items, std::size_t max_weight)
    : state_(std::make_shared<State>()) {
  state_->runner = std::move(runner);
  // With a limit of 0, drain would take nothing and stop while items still wait.
  state_->max_items = std::max<std::size_t>(1, max_items);
  state_->max_weight = max_weight;
}

asio::awaitable<void> BatchQueue::submit(std::shared_ptr<BatchItem> item) {
  bool alone = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->running) {
      state_->running = alone = true;
    } else {
      state_->pending.push_back(item);
    }
  }
  if (!alone) {
    co_await item->done.wait();
    co_return;
  }
  // Nothing under way: this request is a batch of one and runs right here,
  // with no hand-over. Requests that came meanwhile form the next batch,
  // whatever became of this one.
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<BatchItem>> batch{item};
  std::exception_ptr failure;
  try {
    co_await state_->runner(batch);
  } catch (...) {
    failure = std::current_exception();
  }
  bool more = false;
  {
    std::lock_guard lock(state_->mutex);
    more = !state_->pending.empty();
    if (!more) state_->running = false;
  }
  if (more) asio::co_spawn(ex, drain(state_), asio::detached);
  if (failure) std::rethrow_exception(failure);
  // The runner took it out to finish it on its own.
  if (batch.empty()) co_await item->done.wait();
}

asio::awaitable<void> BatchQueue::drain(std::shared_ptr<State> state) {
  // Whatever becomes of a batch, its waiters are woken (a runner that threw
  // leaves their replies as they were: failures) and the next batch runs,
  // or the queue is idle again.
  for (;;) {
    std::vector<std::shared_ptr<BatchItem>> batch;
    {
      std::lock_guard lock(state->mutex);
      std::size_t weight = 0;
      while (!state->pending.empty() && batch.size() < state->max_items) {
        const auto next = state->pending.front()->weight;
        if (!batch.empty() && weight + next > state->max_weight) break;
        weight += next;
        batch.push_back(std::move(state->pending.front()));
        state->pending.pop_front();
      }
      if (batch.empty()) {
        state->running = false;
        co_return;
      }
    }
    try {
      co_await state->runner(batch);
    } catch (...) {
    }
    for (auto& item : batch) item->done.notify();
  }
}

}  // namespace wrenspeak::database
