/*
 * Frames are built once as shared strings and passed through a mutex-guarded vector to a single
 * writer. A push adds to the byte counts and notifies the writer if it was idle; the writer takes
 * the whole batch, and the counts fall only when it reports the frames written. Overflow and
 * abandonment empty the queue, zero the counts and refuse later pushes. A producer that wants to
 * hold back sleeps on a timer, which is cancelled once enough bytes have drained.
 */
#include "server/outbound_queue.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "metrics/metrics.hpp"
#include "server/websocket_frame.hpp"

namespace wrenspeak::server {

namespace asio = boost::asio;

OutboundMessage OutboundMessage::text(std::string_view json) {
  return {Kind::text, false, false,
          std::make_shared<const std::string>(websocket::make_frame(websocket::Opcode::text, json)),
          websocket::header_size(json.size())};
}

OutboundMessage OutboundMessage::text(std::string&& json) {
  // Measured before the move below, after which the size of `json` can no longer be relied on.
  const auto header = websocket::header_size(json.size());
  return {Kind::text, false, false,
          std::make_shared<const std::string>(websocket::make_frame(websocket::Opcode::text, std::move(json))),
          header};
}

OutboundMessage OutboundMessage::notice(std::string&& json) {
  auto message = text(std::move(json));
  message.droppable = true;
  return message;
}

OutboundMessage OutboundMessage::ping() {
  return {Kind::ping, true, false,
          std::make_shared<const std::string>(websocket::make_frame(websocket::Opcode::ping, std::string_view())), 2};
}

OutboundMessage OutboundMessage::pong(std::string_view data) {
  return {Kind::pong, false, true,
          std::make_shared<const std::string>(websocket::make_frame(websocket::Opcode::pong, data)),
          websocket::header_size(data.size())};
}

// A control frame's payload is at most 125 bytes, so its unmasked header is 2 bytes. Marked as a
// reply, the frame can't overflow the queue.
OutboundMessage OutboundMessage::close(std::uint16_t code, std::string_view reason) {
  return {Kind::close, false, true, std::make_shared<const std::string>(websocket::make_close_frame(code, reason)),
          2};
}

struct OutboundQueue::RoomWaiter {
  explicit RoomWaiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  std::size_t frame_bytes = 0;
  std::size_t limit = 0;
  // Set under the queue's mutex, possibly before the timer is armed; the arming step checks it.
  bool woken = false;
};

OutboundQueue::~OutboundQueue() = default;

// Clearing `idle_` limits notifications to one per idle spell; take() sets it again when it finds
// nothing.
bool OutboundQueue::wake_locked() {
  if (!idle_) return false;
  idle_ = false;
  return notify_ != nullptr;
}

void OutboundQueue::wake_room_waiter_locked() {
  if (!room_waiter_ || room_waiter_->woken) return;
  const auto queued = bytes_.load(std::memory_order_relaxed);
  // With a limit of 1000 and a 500-byte frame, 501 queued bytes keep the waiter asleep and 500
  // wake it. An empty queue wakes it whatever the frame's size.
  if (!abandoned_ && queued != 0 && queued + room_waiter_->frame_bytes > room_waiter_->limit) return;
  room_waiter_->woken = true;
  room_waiter_->timer.cancel();
}

bool OutboundQueue::push(OutboundMessage message) {
  bool wake = false;
  bool overflow = false;
  std::vector<OutboundMessage> dropped;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    const auto queued = bytes_.load(std::memory_order_relaxed);
    if (message.droppable && queued > max_bytes_ / 2) {
      metrics::frames_dropped.add();
      return false;
    }
    // Subtracting avoids a sum that could wrap. With a bound of 1000 and 700 bytes from others,
    // 300 more fit and 301 overflow. A lone oversized message may put the count above the bound;
    // the min then makes the remaining room zero.
    if (!message.reply && others_bytes_ != 0 &&
        message.bytes() > max_bytes_ - std::min(others_bytes_, max_bytes_)) {
      abandoned_ = overflowed_ = true;
      dropped.swap(items_);
      clear_bytes();
      wake_room_waiter_locked();
      overflow = overflow_ != nullptr;
    } else {
      add_bytes(static_cast<std::ptrdiff_t>(message.bytes()));
      if (!message.reply) others_bytes_ += message.bytes();
      items_.push_back(std::move(message));
      wake = wake_locked();
    }
  }
  // Callbacks run after the mutex is released, so they may call back into the queue without
  // deadlock.
  if (overflow) {
    overflow_(context_);
    return false;
  }
  if (wake) notify_(context_);
  return true;
}

void OutboundQueue::close() {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // An idle writer must be woken to learn of the close; a busy one sees it at its next take().
    wake = !abandoned_ && wake_locked();
  }
  if (wake) notify_(context_);
}

void OutboundQueue::abandon() {
  std::vector<OutboundMessage> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  dropped.swap(items_);
  clear_bytes();
  wake_room_waiter_locked();
}

OutboundQueue::Taken OutboundQueue::take(std::vector<OutboundMessage>& out) {
  std::lock_guard lock(mutex_);
  if (items_.empty()) {
    if (closed_ || abandoned_) return Taken::closed;
    // Set under the same lock as the emptiness check, so a push that follows is sure to see it and
    // notify.
    idle_ = true;
    return Taken::idle;
  }
  if (out.empty()) {
    // Swapping also hands the batch's old storage to the queue for reuse.
    out.swap(items_);
  } else {
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
  }
  // A queue that once held a crowd's worth gives the memory back.
  if (items_.capacity() > 64) std::vector<OutboundMessage>().swap(items_);
  return Taken::items;
}

void OutboundQueue::written(const std::vector<OutboundMessage>& frames) {
  std::size_t all = 0, others = 0;
  for (const auto& frame : frames) {
    all += frame.bytes();
    if (!frame.reply) others += frame.bytes();
  }
  std::lock_guard lock(mutex_);
  // Abandoning already zeroed the counts, so subtracting these frames would wrap below zero.
  if (abandoned_) return;
  add_bytes(-static_cast<std::ptrdiff_t>(all));
  others_bytes_ -= std::min(others, others_bytes_);
  wake_room_waiter_locked();
}

asio::awaitable<bool> OutboundQueue::wait_for_room(std::size_t frame_bytes, std::size_t limit) {
  std::shared_ptr<RoomWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) co_return false;
    const auto queued = bytes_.load(std::memory_order_relaxed);
    // An empty queue admits even a frame larger than `limit`, which could otherwise never proceed.
    if (queued == 0 || queued + frame_bytes <= limit) co_return true;
    waiter = std::make_shared<RoomWaiter>(co_await asio::this_coro::executor);
    waiter->frame_bytes = frame_bytes;
    waiter->limit = limit;
    room_waiter_ = waiter;
  }
  boost::system::error_code ec;
  // Waking cancels the timer, so the error is captured here rather than thrown.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  RoomWaiter* const w = waiter.get();
  // Armed and cancelled under the mutex, so a wake-up cannot slip between.
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, w](auto handler) {
        std::lock_guard lock(mutex_);
        // A wake-up before this point found no wait to cancel, so an expiry in the past completes
        // it at once. Otherwise the timer never expires in practice and only a cancel ends it.
        w->timer.expires_at(w->woken ? asio::steady_timer::time_point::min()
                                     : asio::steady_timer::time_point::max());
        w->timer.async_wait(std::move(handler));
      },
      token);
  std::lock_guard lock(mutex_);
  if (room_waiter_ == waiter) room_waiter_.reset();
  co_return !abandoned_;
}

std::size_t OutboundQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool OutboundQueue::overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

}  // namespace wrenspeak::server
