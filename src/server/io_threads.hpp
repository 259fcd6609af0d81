#pragma once
// The I/O threads: one io_context per thread, one thread per core. A
// connection lives on one of them for its whole life, so its own work never
// runs on two threads at once and needs no strand; the start-up routine and
// the operations endpoint run on the first. The listener has a thread of its
// own (see accepting()), and so has work that may wait (see background()).
// Each thread has a HandOver, through which the others wake its connections'
// writers in batches.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "server/hand_over.hpp"

#include <atomic>
#include <memory>
#include <vector>

namespace wrenspeak::server {

class IoThreads {
 public:
  // Throws when the system refuses the resources.
  explicit IoThreads(unsigned count);
  ~IoThreads();

  boost::asio::io_context& main() { return *contexts_.front(); }
  // The listener's context, run by a thread of its own. The reactor keeps a
  // record for every socket it has seen, for reuse, for the process's life,
  // and that record is allocated by the thread that accepts the socket: made
  // here, away from the connections' short-lived objects, the records do not
  // pin the pages that a departed crowd of connections leaves free.
  boost::asio::io_context& accepting() { return *accepting_; }
  // A context for work that no client waits on (pushes), run by a thread of
  // its own at a lower priority (nice +10): when the cores are all busy, the
  // connections' threads come first, and that work waits. Idle, its thread
  // sleeps without a wake-up.
  boost::asio::io_context& background() { return *background_; }
  // The context for the next connection, in turn.
  boost::asio::io_context& next();
  // Every context that runs connections.
  std::vector<boost::asio::io_context*> all();
  // The hand-over of context `i` of all(): work for it from the others.
  HandOver& hand_over(std::size_t i) { return *hand_overs_[i]; }

  // Runs every context, the first on the calling thread, until stop().
  void run();
  // Callable from any thread.
  void stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  // Destroyed after the connections' contexts: what their work lets go of
  // may still hold objects of this one.
  std::unique_ptr<boost::asio::io_context> background_;
  Guard background_guard_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  // After the contexts: destroyed first, so that work never run lets its
  // objects go while their contexts still exist.
  std::vector<std::unique_ptr<HandOver>> hand_overs_;
  std::unique_ptr<boost::asio::io_context> accepting_;
  Guard accepting_guard_;
  std::atomic<unsigned> next_{0};
};

}  // namespace wrenspeak::server
