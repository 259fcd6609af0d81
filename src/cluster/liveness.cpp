/*
 * Runs two endless loops on one strand: one renews this process's key, the other asks the
 * directory for dead processes and hands their users to a handler. Each loop holds a share of the
 * state, so it can finish its current step after the Liveness object is gone. Stopping sets a flag
 * and cancels both timers.
 */
#include "cluster/liveness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "logging/log.hpp"

namespace wrenspeak::cluster {

namespace asio = boost::asio;

struct Liveness::State {
  State(asio::any_io_executor ex, std::shared_ptr<Directory> d, LivenessHandlers h, LivenessTimings t)
      : strand(asio::make_strand(ex)), directory(std::move(d)), handlers(std::move(h)), timings(t),
        renew_timer(strand), check_timer(strand) {}

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<Directory> directory;
  const LivenessHandlers handlers;
  const LivenessTimings timings;
  asio::steady_timer renew_timer;
  asio::steady_timer check_timer;
  std::atomic<bool> stopped{false};
};

namespace {

// False when the wait was cancelled, which ends the calling loop.
asio::awaitable<bool> pause(asio::steady_timer& timer, std::chrono::milliseconds d) {
  timer.expires_after(d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> renew(std::shared_ptr<Liveness::State> s) {
  while (co_await pause(s->renew_timer, s->timings.renew_every) && !s->stopped) {
    // Nothing while Redis is out of reach: joining again follows the outage.
    if (!s->directory->redis().up()) continue;
    const auto alive = co_await s->directory->heartbeat(s->timings.ttl);
    // An empty result means Redis did not answer, which says nothing about the key; just an
    // answered false reports expiry.
    if (alive && !*alive && !s->stopped && s->handlers.expired) s->handlers.expired();
  }
}

asio::awaitable<void> watch(std::shared_ptr<Liveness::State> s) {
  while (co_await pause(s->check_timer, s->timings.check_every) && !s->stopped) {
    if (!s->directory->redis().up()) continue;
    // One process's users at a time, a batch per script run, so no run
    // holds Redis for long.
    for (;;) {
      auto reaped = co_await s->directory->reap(s->timings.batch);
      // An empty node name means no dead process is left, so the loop sleeps until the next check.
      if (!reaped || reaped->node.empty() || s->stopped) break;
      if (s->handlers.reaped) s->handlers.reaped(std::move(*reaped));
    }
  }
}

}  // namespace

Liveness::Liveness(asio::any_io_executor executor, std::shared_ptr<Directory> directory,
                   LivenessHandlers handlers, LivenessTimings timings)
    : state_(std::make_shared<State>(std::move(executor), std::move(directory), std::move(handlers),
                                     timings)) {}

Liveness::~Liveness() { stop(); }

void Liveness::start() {
  asio::co_spawn(state_->strand, renew(state_), asio::detached);
  asio::co_spawn(state_->strand, watch(state_), asio::detached);
}

void Liveness::stop() {
  // The flag is set at once, for a loop that is awaiting Redis and has no timer wait to cancel.
  // The timers belong to the strand, so cancelling them is posted there.
  state_->stopped = true;
  asio::post(state_->strand, [s = state_] {
    s->renew_timer.cancel();
    s->check_timer.cancel();
  });
}

}  // namespace wrenspeak::cluster
