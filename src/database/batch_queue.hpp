#pragma once
// Requests of one kind that arrive while a batch of that kind is being run
// wait for the next batch, which takes all of them (up to a limit). There is
// no timer: a batch starts as soon as the previous one has finished, and a
// lone request starts one at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace wrenspeak::database {

// Wakes one waiting coroutine from any thread; a notification that comes
// before the wait is kept.
class Signal {
 public:
  boost::asio::awaitable<void> wait();
  void notify();

 private:
  std::mutex mutex_;
  bool notified_ = false;
  // Started and cancelled only under mutex_, so a notification never slips
  // between the check and the wait.
  std::optional<boost::asio::steady_timer> timer_;
};

// One request in a batch. The request and its reply live in the derived
// type; the batch runner reads the one and writes the other.
struct BatchItem {
  virtual ~BatchItem() = default;
  std::chrono::steady_clock::time_point deadline;  // the request's own acquire deadline
  std::size_t weight = 1;  // bytes it adds to a batch (inserts), else 1
  Signal done;
};

class BatchQueue {
 public:
  // Runs one batch: every item gets its reply before the returned awaitable
  // completes, except those it takes out of the batch, whose `done` it then
  // owes (work that has to wait, done on its own so that the next batch
  // need not). It must not throw.
  using Runner = std::function<boost::asio::awaitable<void>(std::vector<std::shared_ptr<BatchItem>>&)>;

  // `max_items` and `max_weight` bound one batch; an item heavier than
  // `max_weight` still goes, alone.
  BatchQueue(Runner runner, std::size_t max_items, std::size_t max_weight = static_cast<std::size_t>(-1));

  // Queues the item and waits until a batch has handled it.
  boost::asio::awaitable<void> submit(std::shared_ptr<BatchItem> item);

 private:
  struct State {
    Runner runner;
    std::size_t max_items;
    std::size_t max_weight;
    std::mutex mutex;
    std::deque<std::shared_ptr<BatchItem>> pending;
    bool running = false;
  };
  static boost::asio::awaitable<void> drain(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace wrenspeak::database
