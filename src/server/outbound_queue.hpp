#pragma once
// The unbounded first-in-first-out queue between a connection's producers
// (any task, any thread) and its one writer.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wrenspeak::server {

// One whole WebSocket message. The payload is immutable and shared, so a
// broadcast queues references to one serialised text, never copies of it.
struct OutboundMessage {
  // `close` ends the connection with a going-away close frame once everything
  // queued before it has been written.
  enum class Kind { text, pong, close };
  Kind kind = Kind::text;
  std::shared_ptr<const std::string> payload;

  static OutboundMessage text(std::string json) {
    return {Kind::text, std::make_shared<const std::string>(std::move(json))};
  }
  static OutboundMessage pong(std::string_view data) {
    return {Kind::pong, std::make_shared<const std::string>(data)};
  }
  static OutboundMessage close() { return {Kind::close, nullptr}; }

  std::size_t bytes() const noexcept { return payload ? payload->size() : 0; }
};

class OutboundQueue {
 public:
  explicit OutboundQueue(boost::asio::any_io_executor writer_executor);

  // Never waits. False when the writer has gone; the message is then dropped.
  bool push(OutboundMessage message);
  // The sending end is gone: the writer drains what is queued, then stops.
  void close();
  // The writer has stopped: queued items are dropped and pushes refused.
  void abandon();
  // Writer only. The next item, or nothing once closed and drained.
  boost::asio::awaitable<std::optional<OutboundMessage>> pop();

  std::size_t size() const;
  // Payload bytes waiting; read without the lock (by the metrics scrape).
  std::size_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }

 private:
  // Changed only under mutex_, so a plain load and store suffice.
  void add_bytes(std::ptrdiff_t n) noexcept {
    bytes_.store(bytes_.load(std::memory_order_relaxed) + static_cast<std::size_t>(n),
                 std::memory_order_relaxed);
  }

  mutable std::mutex mutex_;
  std::deque<OutboundMessage> items_;
  bool closed_ = false;
  bool abandoned_ = false;
  bool waiting_ = false;
  std::atomic<std::size_t> bytes_{0};
  // Started and cancelled only under mutex_, which makes the wake-up race-free.
  boost::asio::steady_timer wakeup_;
};

// The only sending end of a queue; destroying it closes the queue.
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<OutboundQueue> queue) : queue_(std::move(queue)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { reset(); }

  bool send(OutboundMessage message) const { return queue_ && queue_->push(std::move(message)); }
  std::size_t queued_bytes() const noexcept { return queue_ ? queue_->bytes() : 0; }
  void reset() {
    if (queue_) queue_->close();
    queue_.reset();
  }

 private:
  std::shared_ptr<OutboundQueue> queue_;
};

}  // namespace wrenspeak::server
