// Work handed from one I/O thread to another in batches: the outbox of each
// thread is flushed once per round of its ready work, into the inboxes of the
// threads it holds work for.

#include "server/hand_over.hpp"

#include <boost/asio/post.hpp>

namespace wrenspeak::server {

namespace {
constinit thread_local HandOver* running_here = nullptr;
}  // namespace

HandOver::~HandOver() {
  std::vector<HandOff> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(inbox_);
  }
  outbox_.clear();
  taken_.clear();
}

HandOver* HandOver::current() noexcept { return running_here; }

HandOver::Running::Running(HandOver& own) : previous_(running_here) { running_here = &own; }

HandOver::Running::~Running() {
  // The context has stopped: what this thread still holds for others goes
  // to them now rather than with a flush that will never run.
  if (running_here) running_here->flush();
  running_here = previous_;
}

void HandOver::hand(HandOff item) {
  HandOver* const self = running_here;
  if (self == this) {
    boost::asio::post(context_, [item = std::move(item)]() mutable { item.run(item.object); });
    return;
  }
  if (!self) {
    std::vector<HandOff> one;
    one.push_back(std::move(item));
    receive(one);
    return;
  }
  Pending* pending = nullptr;
  for (auto& p : self->outbox_)
    if (p.target == this) pending = &p;
  if (!pending) pending = &self->outbox_.emplace_back(Pending{this, {}});
  pending->items.push_back(std::move(item));
  self->holding_ = true;
  if (!self->flush_posted_) {
    self->flush_posted_ = true;
    // Queued behind the ready events of this round: it runs once they have
    // been handled, and hands over everything they produced.
    boost::asio::post(self->context_, [self] {
      self->flush_posted_ = false;
      self->flush();
    });
  }
}

std::size_t HandOver::batches_received() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

void HandOver::flush_here() {
  if (running_here) running_here->flush();
}

void HandOver::flush() {
  if (!holding_) return;
  holding_ = false;
  for (auto& pending : outbox_)
    if (!pending.items.empty()) pending.target->receive(pending.items);
}

void HandOver::receive(std::vector<HandOff>& items) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (inbox_.empty()) {
      inbox_.swap(items);
    } else {
      for (auto& item : items) inbox_.push_back(std::move(item));
    }
    ++batches_;
    wake = !draining_scheduled_;
    draining_scheduled_ = true;
  }
  items.clear();
  // One post per batch, and none while a drain is already on its way.
  if (wake) boost::asio::post(context_, [this] { drain(); });
}

void HandOver::drain() {
  {
    std::lock_guard lock(mutex_);
    taken_.swap(inbox_);
    draining_scheduled_ = false;
  }
  for (auto& item : taken_) item.run(item.object);
  taken_.clear();
  // A batch that once held a crowd's worth gives the memory back.
  if (taken_.capacity() > 1024) std::vector<HandOff>().swap(taken_);
}

}  // namespace wrenspeak::server
