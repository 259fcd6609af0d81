// The I/O threads: one io_context each, the first run by the thread that
// calls run(), and the listener's and the background's contexts on threads
// of their own.

#include "server/io_threads.hpp"

#include <boost/asio/steady_timer.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace wrenspeak::server {

IoThreads::IoThreads(unsigned count)
    : background_(std::make_unique<boost::asio::io_context>(1)),
      background_guard_(background_->get_executor()),
      accepting_(std::make_unique<boost::asio::io_context>(1)),
      accepting_guard_(accepting_->get_executor()) {
  boost::asio::steady_timer make_background_reactor(*background_);  // as below
  for (unsigned i = 0; i < std::max(1u, count); ++i) {
    // One thread runs each: Asio may then skip its own locking.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
    hand_overs_.push_back(std::make_unique<HandOver>(*contexts_.back()));
    // Asio makes a context's reactor (an epoll and an eventfd) on its first
    // timer or socket. Made here, before anything is accepted: made later, a
    // crowd that has taken every descriptor would make it throw and end the
    // process.
    boost::asio::steady_timer make_reactor(*contexts_.back());
  }
}

IoThreads::~IoThreads() = default;

boost::asio::io_context& IoThreads::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

std::vector<boost::asio::io_context*> IoThreads::all() {
  std::vector<boost::asio::io_context*> out;
  for (auto& context : contexts_) out.push_back(context.get());
  return out;
}

void IoThreads::run() {
  std::vector<std::thread> threads;
  try {
    for (std::size_t i = 1; i < contexts_.size(); ++i)
      threads.emplace_back([context = contexts_[i].get(), hand_over = hand_overs_[i].get()] {
        // Named, so that `top -H` and a look at /proc tell them apart.
        ::pthread_setname_np(::pthread_self(), "wrenspeak-io");
        HandOver::Running running(*hand_over);
        context->run();
      });
    threads.emplace_back([context = accepting_.get()] {
      ::pthread_setname_np(::pthread_self(), "wrenspeak-accept");
      context->run();
    });
    threads.emplace_back([context = background_.get()] {
      ::pthread_setname_np(::pthread_self(), "wrenspeak-bg");
      // On Linux a thread's nice value is its own. Refused (a limit of the
      // account), it runs at the others' priority: no worse than without.
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
      context->run();
    });
  } catch (...) {
    stop();
    for (auto& t : threads) t.join();
    throw;
  }
  {
    HandOver::Running running(*hand_overs_.front());
    contexts_.front()->run();
  }
  for (auto& t : threads) t.join();
}

void IoThreads::stop() {
  for (auto& context : contexts_) context->stop();
  accepting_->stop();
  background_->stop();
}

}  // namespace wrenspeak::server
