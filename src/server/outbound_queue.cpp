/*
 * Passes messages from producers on any thread to one writer coroutine, which sleeps on a timer
 * while there is nothing to take. Producers cancel that timer to wake it, and the mutex guards the
 * items, the flags and the timer alike.
 */
#include "server/outbound_queue.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace wrenspeak::server {

namespace asio = boost::asio;

OutboundQueue::OutboundQueue(asio::any_io_executor writer_executor)
    : wakeup_(std::move(writer_executor)) {}

bool OutboundQueue::push(OutboundMessage message) {
  std::lock_guard lock(mutex_);
  if (abandoned_) return false;
  // Counted before the move below, which leaves the message without its payload.
  add_bytes(static_cast<std::ptrdiff_t>(message.bytes()));
  items_.push_back(std::move(message));
  if (waiting_) {
    // Cleared so that further pushes skip the cancel until the writer sleeps again.
    waiting_ = false;
    wakeup_.cancel();
  }
  return true;
}

void OutboundQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (waiting_) {
    waiting_ = false;
    wakeup_.cancel();
  }
}

void OutboundQueue::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  items_.clear();
  bytes_.store(0, std::memory_order_relaxed);
}

std::size_t OutboundQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

asio::awaitable<std::optional<OutboundMessage>> OutboundQueue::pop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        OutboundMessage message = std::move(items_.front());
        items_.pop_front();
        // With payloads of 10 and 5 bytes queued, taking the first brings the count from 15 to 5.
        add_bytes(-static_cast<std::ptrdiff_t>(message.bytes()));
        co_return message;
      }
      // Checked only once the list is empty, so items queued before close() are still delivered.
      if (closed_) co_return std::nullopt;
    }
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this](auto handler) {
          std::lock_guard lock(mutex_);
          // Something may have arrived since the check above: then do not sleep.
          const bool ready = !items_.empty() || closed_;
          waiting_ = !ready;
          // The earliest time point completes the wait at once; the latest sleeps until a cancel.
          // Either way the loop looks at the list again.
          wakeup_.expires_at(ready ? asio::steady_timer::time_point::min()
                                   : asio::steady_timer::time_point::max());
          wakeup_.async_wait(std::move(handler));
        },
        token);
  }
}

}  // namespace wrenspeak::server
