#pragma once
// The first-in-first-out queue between a connection's producers (any task,
// any thread) and its one writer. Each item is a whole WebSocket frame,
// header included, built once: a broadcast queues references to one frame,
// never copies of it, and the writer hands a batch of them to the socket in
// one gather write. The queue is bounded: a client that does not read costs
// the server at most its bound.

#include <boost/asio/awaitable.hpp>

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
  enum class Kind { text, ping, pong, close };
  Kind kind = Kind::text;
  // Typing and presence: worth nothing to a client that is far behind, so
  // dropped rather than queued once its queue is more than half full.
  bool droppable = false;
  // Made by the connection's own request (an answer, a sync page, a pong):
  // never cuts the connection. What one request answers is bounded, and the
  // next request is read only once the queue is under half full, so a
  // client pays for its own answers by reading them.
  bool reply = false;
  std::shared_ptr<const std::string> frame;
  std::uint8_t header_bytes = 0;

  static OutboundMessage text(std::string_view json);
  // Built from the JSON text itself (no copy of a large message's body).
  static OutboundMessage text(std::string&& json);
  static OutboundMessage text(const char* json) { return text(std::string_view(json)); }
  // A text frame that may be dropped for a client that is behind.
  static OutboundMessage notice(std::string&& json);
  static OutboundMessage ping();
  static OutboundMessage pong(std::string_view data);
  static OutboundMessage close(std::uint16_t code = 1001, std::string_view reason = {});

  // The frame's payload: the JSON of a text frame, the data of a pong.
  std::string_view payload() const noexcept {
    return std::string_view(*frame).substr(header_bytes);
  }
  std::size_t bytes() const noexcept { return frame ? frame->size() : 0; }
};

class OutboundQueue {
 public:
  static constexpr std::size_t unbounded = static_cast<std::size_t>(-1);

  // Called with no lock held and on the pushing thread: `notify` when work
  // arrives for a writer that is idle, `overflow` once, when a frame would
  // have crossed `max_bytes`. Each must only schedule work on the writer's
  // thread.
  using Notify = void (*)(void* context);
  explicit OutboundQueue(Notify notify = nullptr, void* context = nullptr,
                         std::size_t max_bytes = unbounded, Notify overflow = nullptr)
      : notify_(notify), overflow_(overflow), context_(context), max_bytes_(max_bytes) {}
  ~OutboundQueue();

  // Never waits. True when the message was queued. A droppable message is
  // dropped while more than half the bound is queued. The bound itself
  // counts what others sent the connection (replies do not): a message from
  // another that would cross it (unless none of theirs is queued) overflows
  // it: everything queued is dropped, the overflow is reported and nothing
  // is queued any more. False too when the writer has gone.
  bool push(OutboundMessage message);
  // Completes once `frame_bytes` more fit under `limit` (or nothing is
  // queued): true then, false when the queue stops taking messages. At most
  // one wait at a time, on the writer's thread.
  boost::asio::awaitable<bool> wait_for_room(std::size_t frame_bytes, std::size_t limit);
  // The sending end is gone: the writer takes what is queued, then stops.
  void close();
  // The writer has stopped: queued items are dropped and pushes refused.
  void abandon();

  enum class Taken { items, idle, closed };
  // Writer only: appends everything queued to `out`. With nothing queued,
  // `closed` once the sending end is gone, else `idle`: the next push or
  // close notifies.
  Taken take(std::vector<OutboundMessage>& out);
  // Writer only: taken frames are on the wire (they count as queued until
  // then).
  void written(const std::vector<OutboundMessage>& frames);

  std::size_t size() const;
  // Frame bytes waiting; read without the lock (by the metrics scrape).
  std::size_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }
  std::size_t max_bytes() const noexcept { return max_bytes_; }
  bool overflowed() const;

 private:
  struct RoomWaiter;
  // Changed only under mutex_, so a plain load and store suffice.
  void add_bytes(std::ptrdiff_t n) noexcept {
    bytes_.store(bytes_.load(std::memory_order_relaxed) + static_cast<std::size_t>(n),
                 std::memory_order_relaxed);
  }
  void clear_bytes() noexcept {
    bytes_.store(0, std::memory_order_relaxed);
    others_bytes_ = 0;
  }
  bool wake_locked();  // true when the caller must notify
  void wake_room_waiter_locked();

  Notify notify_;
  Notify overflow_;
  void* context_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::vector<OutboundMessage> items_;
  bool closed_ = false;
  bool abandoned_ = false;
  bool overflowed_ = false;
  bool idle_ = true;  // the writer waits for a notification
  std::atomic<std::size_t> bytes_{0};
  std::size_t others_bytes_ = 0;  // of bytes_, what is not a reply: the bound's measure
  std::shared_ptr<RoomWaiter> room_waiter_;  // guarded by mutex_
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
  // The queue itself, to wait for room in it outside any lock.
  std::shared_ptr<OutboundQueue> queue() const { return queue_; }
  void reset() {
    if (queue_) queue_->close();
    queue_.reset();
  }

 private:
  std::shared_ptr<OutboundQueue> queue_;
};

}  // namespace wrenspeak::server
