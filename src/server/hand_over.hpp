#pragma once
// Work handed from one I/O thread to another in batches. Each I/O thread has
// a HandOver: the inbox that other threads hand it work through, and its own
// outbox of work for the others. A thread that wakes writers on other threads
// while it handles its ready events keeps those wake-ups, one list per target
// thread, and hands each target its list once that round of events is done:
// one wake-up of a target thread per batch, not one per frame. Work from a
// thread that runs no HandOver is handed over at once.
//
// What travels here is only "run this for that object": a connection's frames
// stay in its own queue, so their order is the queue's. Each producer's items
// reach a target in the order it handed them.

#include <boost/asio/io_context.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace wrenspeak::server {

struct HandOff {
  // Takes the object (it may move it on).
  void (*run)(std::shared_ptr<void>& object) = nullptr;
  std::shared_ptr<void> object;
};

class HandOver {
 public:
  explicit HandOver(boost::asio::io_context& context) : context_(context) {}
  // Drops what was never run (its context no longer runs): the objects are
  // let go while their context still exists.
  ~HandOver();
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // The HandOver of the thread that calls it; nothing on a thread that runs
  // none.
  static HandOver* current() noexcept;

  // Marks the calling thread as this HandOver's for the scope's life (the
  // thread then runs its context). At the end, what the thread still holds
  // for others is handed over, so that nothing is lost when it stops.
  class Running {
   public:
    explicit Running(HandOver& own);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    HandOver* previous_;
  };

  // Runs `item` on this HandOver's thread, later: from its own thread through
  // a post; from another HandOver's thread when that thread's round of ready
  // work is done (or it calls flush_here()); from any other thread at once.
  void hand(HandOff item);

  // Hands over at once what the calling thread holds for others: for a task
  // that has done a piece of work (a read's requests) and would otherwise
  // make its targets wait for the rest of the round.
  static void flush_here();

  // Handed-over batches received and items run (for tests and profiles).
  std::size_t batches_received() const;

 private:
  struct Pending {
    HandOver* target;
    std::vector<HandOff> items;
  };
  void receive(std::vector<HandOff>& items);
  void drain();
  void flush();

  boost::asio::io_context& context_;
  mutable std::mutex mutex_;
  std::vector<HandOff> inbox_;  // guarded by mutex_
  bool draining_scheduled_ = false;  // guarded by mutex_
  std::size_t batches_ = 0;  // guarded by mutex_
  // Touched only by this HandOver's own thread.
  std::vector<Pending> outbox_;
  std::vector<HandOff> taken_;  // the batch being run
  bool holding_ = false;      // the outbox holds items
  bool flush_posted_ = false;  // a flush is queued on the own context
};

}  // namespace wrenspeak::server
