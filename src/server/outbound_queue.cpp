#include "server/outbound_queue.hpp"

#include "server/websocket_frame.hpp"

namespace wrenspeak::server {

OutboundMessage OutboundMessage::text(std::string_view json) {
  return {Kind::text,
          std::make_shared<const std::string>(websocket::make_frame(websocket::Opcode::text, json)),
          websocket::header_size(json.size())};
}

OutboundMessage OutboundMessage::pong(std::string_view data) {
  return {Kind::pong,
          std::make_shared<const std::string>(websocket::make_frame(websocket::Opcode::pong, data)),
          websocket::header_size(data.size())};
}

OutboundMessage OutboundMessage::close() {
  return {Kind::close,
          std::make_shared<const std::string>(
              websocket::make_close_frame(websocket::close_code::going_away)),
          2};
}

bool OutboundQueue::wake_locked() {
  if (!idle_) return false;
  idle_ = false;
  return notify_ != nullptr;
}

bool OutboundQueue::push(OutboundMessage message) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    add_bytes(static_cast<std::ptrdiff_t>(message.bytes()));
    items_.push_back(std::move(message));
    wake = wake_locked();
  }
  if (wake) notify_(context_);
  return true;
}

void OutboundQueue::close() {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    wake = !abandoned_ && wake_locked();
  }
  if (wake) notify_(context_);
}

void OutboundQueue::abandon() {
  std::vector<OutboundMessage> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  dropped.swap(items_);
  bytes_.store(0, std::memory_order_relaxed);
}

OutboundQueue::Taken OutboundQueue::take(std::vector<OutboundMessage>& out) {
  std::lock_guard lock(mutex_);
  if (items_.empty()) {
    if (closed_ || abandoned_) return Taken::closed;
    idle_ = true;
    return Taken::idle;
  }
  if (out.empty()) {
    out.swap(items_);
  } else {
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
  }
  // A queue that once held a crowd's worth gives the memory back.
  if (items_.capacity() > 64) std::vector<OutboundMessage>().swap(items_);
  return Taken::items;
}

void OutboundQueue::written(std::size_t n) {
  std::lock_guard lock(mutex_);
  if (!abandoned_) add_bytes(-static_cast<std::ptrdiff_t>(n));
}

std::size_t OutboundQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace wrenspeak::server
