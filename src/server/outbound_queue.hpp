#pragma once
// The unbounded first-in-first-out queue between a connection's producers
// (any task, any thread) and its one writer. Each item is a whole WebSocket
// frame, header included, built once: a broadcast queues references to one
// frame, never copies of it, and the writer hands a batch of them to the
// socket in one gather write.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wrenspeak::server {

struct OutboundMessage {
  // `close` ends the connection with a going-away close frame once everything
  // queued before it has been written.
  enum class Kind { text, pong, close };
  Kind kind = Kind::text;
  std::shared_ptr<const std::string> frame;
  std::uint8_t header_bytes = 0;

  static OutboundMessage text(std::string_view json);
  static OutboundMessage pong(std::string_view data);
  static OutboundMessage close();

  // The frame's payload: the JSON of a text frame, the data of a pong.
  std::string_view payload() const noexcept {
    return std::string_view(*frame).substr(header_bytes);
  }
  std::size_t bytes() const noexcept { return frame ? frame->size() : 0; }
};

class OutboundQueue {
 public:
  // Called, with no lock held and on the pushing thread, when work arrives
  // for a writer that is idle: it must only schedule the writer.
  using Notify = void (*)(void* context);
  explicit OutboundQueue(Notify notify = nullptr, void* context = nullptr)
      : notify_(notify), context_(context) {}

  // Never waits. False when the writer has gone; the message is then dropped.
  bool push(OutboundMessage message);
  // The sending end is gone: the writer takes what is queued, then stops.
  void close();
  // The writer has stopped: queued items are dropped and pushes refused.
  void abandon();

  enum class Taken { items, idle, closed };
  // Writer only: appends everything queued to `out`. With nothing queued,
  // `closed` once the sending end is gone, else `idle`: the next push or
  // close notifies.
  Taken take(std::vector<OutboundMessage>& out);
  // Writer only: taken frames of `n` bytes are on the wire (they count as
  // queued until then).
  void written(std::size_t n);

  std::size_t size() const;
  // Frame bytes waiting; read without the lock (by the metrics scrape).
  std::size_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }

 private:
  // Changed only under mutex_, so a plain load and store suffice.
  void add_bytes(std::ptrdiff_t n) noexcept {
    bytes_.store(bytes_.load(std::memory_order_relaxed) + static_cast<std::size_t>(n),
                 std::memory_order_relaxed);
  }
  bool wake_locked();  // true when the caller must notify

  Notify notify_;
  void* context_;
  mutable std::mutex mutex_;
  std::vector<OutboundMessage> items_;
  bool closed_ = false;
  bool abandoned_ = false;
  bool idle_ = true;  // the writer waits for a notification
  std::atomic<std::size_t> bytes_{0};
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
