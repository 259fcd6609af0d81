/*
 * Joins a commands link and a subscriptions link into one connection with a single up or down
 * state. Redis::connect builds both links, subscribes the channels, starts everything and polls
 * until both links have been ready together. After that the links report to State, which turns
 * their separate events into one outage and one recovery, while a repeating probe checks that
 * published messages still find a subscriber. The links run on strands of their own, so the shared
 * flags sit behind a mutex, and the probe's state stays on State's strand.
 */
#include "cluster/redis.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <atomic>
#include <mutex>

#include "cluster/sentinel_watch.hpp"
#include "logging/log.hpp"

namespace wrenspeak::cluster {

namespace asio = boost::asio;

namespace {

// Eight random bytes give 16 hex digits. The name should differ between processes: on a shared
// channel another process's subscription would count as a receiver and hide the loss of this
// one's.
std::string random_channel() {
  unsigned char bytes[8];
  RAND_bytes(bytes, sizeof bytes);
  std::string name = "wrenspeak:probe:";
  for (unsigned char b : bytes) name += fmt::format("{:02x}", b);
  return name;
}

}  // namespace

struct Redis::State : std::enable_shared_from_this<Redis::State> {
  State(asio::any_io_executor ex, RedisHandlers h, RedisOptions o)
      : strand(asio::make_strand(ex)), handlers(std::move(h)), options(std::move(o)), probe_timer(strand) {
    if (options.probe_channel.empty()) options.probe_channel = random_channel();
  }

  asio::strand<asio::any_io_executor> strand;
  const RedisHandlers handlers;
  RedisOptions options;
  asio::steady_timer probe_timer;
  std::unique_ptr<RedisLink> commands;
  std::unique_ptr<RedisLink> subscriptions;
  std::unique_ptr<SentinelLocator> locator;  // with Sentinels only
  std::unique_ptr<SentinelWatch> watch;

  // Guards the flags below, `refused` and `last_error`; the two links can report at the same time.
  std::mutex mutex;
  bool commands_ready = false;
  bool subscriptions_ready = false;
  bool started = false;  // both were usable once: start-up is over
  // Set by the first loss after start-up and cleared once both links are ready, so a second loss
  // in between is not announced again.
  bool outage = false;
  bool refused = false;
  std::string last_error;
  int probe_misses = 0;  // strand only
  // Atomic, so that up() and the probe can read it without the mutex.
  std::atomic<bool> is_up{false};

  LinkEvents events_for(LinkRole role) {
    // The links are owned by State and keep these callbacks, so a shared pointer here would form a
    // cycle and State would never be freed. This also means that events_for can run only once a
    // shared_ptr owns State, not in its constructor.
    std::weak_ptr<State> weak = shared_from_this();
    LinkEvents e;
    e.ready = [weak, role] {
      if (auto self = weak.lock()) self->link_ready(role);
    };
    e.lost = [weak, role](const std::string& reason) {
      if (auto self = weak.lock()) self->link_lost(role, reason);
    };
    e.failed = [weak](const std::string& reason, bool was_refused) {
      if (auto self = weak.lock()) self->link_failed(reason, was_refused);
    };
    if (role == LinkRole::subscriptions) {
      e.message = [weak](std::string channel, std::string payload) {
        auto self = weak.lock();
        // The probe's own messages come back on this connection and stop here; handlers never see
        // them.
        if (!self || channel == self->options.probe_channel) return;
        if (self->handlers.message) self->handlers.message(std::move(channel), std::move(payload));
      };
    }
    return e;
  }

  void link_ready(LinkRole role) {
    bool recovered = false;
    {
      std::lock_guard lock(mutex);
      (role == LinkRole::commands ? commands_ready : subscriptions_ready) = true;
      // The first link to become ready changes nothing else; the second one completes start-up or
      // ends the outage.
      if (!commands_ready || !subscriptions_ready) return;
      if (!started) {
        started = true;
      } else if (outage) {
        outage = false;
        recovered = true;
      }
      is_up = true;
    }
    // Handlers run after the mutex is released, so one that causes another link event cannot
    // deadlock on it.
    if (recovered) {
      log::info(log_target, "Reconnected to Redis.");
      if (handlers.up) handlers.up();
    }
  }

  void link_lost(LinkRole role, const std::string& reason) {
    bool began = false;
    {
      std::lock_guard lock(mutex);
      (role == LinkRole::commands ? commands_ready : subscriptions_ready) = false;
      is_up = false;
      // Before start-up is over a loss is not an outage: connect() is still waiting and the link
      // retries by itself.
      if (started && !outage) {
        outage = true;
        began = true;
      }
    }
    // The commands connection is the one that notices a stalled server; the
    // subscriptions start again with it, so that both come back together.
    if (role == LinkRole::commands) subscriptions->reset("the commands connection was lost");
    if (began) {
      log::error(log_target, "Lost connection to Redis: {}", reason);
      if (handlers.down) handlers.down();
    }
  }

  void link_failed(const std::string& reason, bool was_refused) {
    std::lock_guard lock(mutex);
    last_error = reason;
    // Only a refusal during start-up counts, because connect() is the sole reader; later refusals
    // just leave the link retrying.
    refused = refused || (!started && was_refused);
  }

  void probe() {
    probe_timer.expires_after(options.probe_interval);
    // The pending wait owns State, and each run arms the next, so State lives until stop() cancels
    // the timer and the handler returns on the error code.
    probe_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (self->is_up) {
        self->commands->command(
            {"PUBLISH", self->options.probe_channel, "probe"},
            [weak = std::weak_ptr<State>(self)](std::optional<RedisReply> reply) {
              auto self = weak.lock();
              // A missing or error reply says nothing about the subscriptions, so it neither adds
              // a miss nor clears one.
              if (!self || !reply || reply->type != RedisReply::Type::integer) return;
              // The reply arrives on the link's strand; `probe_misses` may be touched only on this
              // one.
              asio::post(self->strand, [self, receivers = reply->integer] {
                if (receivers > 0) {
                  self->probe_misses = 0;
                } else if (++self->probe_misses >= 2) {
                  self->probe_misses = 0;
                  self->subscriptions->reset("the subscriptions stopped receiving");
                }
              });
            });
      }
      self->probe();
    });
  }
};

Redis::Redis(std::shared_ptr<State> state) : state_(std::move(state)) {}

Redis::~Redis() { stop(); }

asio::awaitable<std::shared_ptr<Redis>> Redis::connect(asio::any_io_executor executor,
                                                       RedisEndpoint endpoint,
                                                       std::vector<std::string> channels,
                                                       RedisHandlers handlers, std::string& error,
                                                       std::chrono::milliseconds patience,
                                                       RedisOptions options) {
  auto state = std::make_shared<State>(executor, std::move(handlers), std::move(options));
  LinkTarget target;
  if (state->options.sentinels) {
    // Created before the links, which take the target in their constructors; both get the same one
    // and so look for the same master.
    state->locator = std::make_unique<SentinelLocator>(executor, *state->options.sentinels, state->options.timings);
    target = state->locator->master_target();
  }
  state->commands = std::make_unique<RedisLink>(executor, endpoint, LinkRole::commands,
                                                state->events_for(LinkRole::commands),
                                                state->options.timings, target);
  state->subscriptions = std::make_unique<RedisLink>(executor, endpoint, LinkRole::subscriptions,
                                                     state->events_for(LinkRole::subscriptions),
                                                     state->options.timings, target);
  if (state->options.sentinels) {
    // A switch announced by the Sentinels moves both connections at once,
    // the subscriptions too: a demoted master keeps them, silent.
    std::weak_ptr<State> weak = state;
    state->watch = std::make_unique<SentinelWatch>(
        executor, *state->options.sentinels, state->options.timings, [weak](HostPort to) {
          auto self = weak.lock();
          if (!self) return;
          const auto reason = fmt::format("the Sentinels switched the master to {}", to.describe());
          self->commands->moved(to, reason);
          self->subscriptions->moved(to, reason);
        });
    state->watch->start();
  }
  // Subscribing before the start lets the link make the channels part of its set-up: it reports
  // ready only once they are confirmed, so `started` implies that the probe channel is subscribed
  // too.
  channels.push_back(state->options.probe_channel);
  state->subscriptions->subscribe(std::move(channels));
  state->commands->start();
  state->subscriptions->start();

  // Start-up only: a short poll keeps the waiting free of cross-strand signals.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  asio::steady_timer pause(executor);
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->started) break;
      // A refusal ends the wait at once, since retrying the same credentials would not help; other
      // failures are retried until the deadline.
      if (state->refused || std::chrono::steady_clock::now() >= deadline) {
        error = state->last_error.empty() ? "no answer" : state->last_error;
        // No Redis object exists yet whose destructor would stop these, and their timers would
        // keep the links retrying.
        state->commands->stop();
        state->subscriptions->stop();
        if (state->watch) state->watch->stop();
        co_return nullptr;
      }
    }
    // Reached with the mutex released, as its block has ended; holding it across the co_await
    // would block the links' callbacks.
    pause.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Posted because the probe timer belongs to the strand, while this coroutine runs on the
  // caller's executor.
  asio::post(state->strand, [state] { state->probe(); });
  co_return std::make_shared<Redis>(state);
}

// Nothing is queued during an outage: while the commands link is not ready, `done` gets an empty
// reply.
void Redis::command(std::vector<std::string> args, ReplyHandler done) {
  state_->commands->command(std::move(args), std::move(done));
}

// The body starts only when awaited and reads `state_` then, so this object must still exist at
// that point.
asio::awaitable<std::optional<RedisReply>> Redis::async_command(std::vector<std::string> args) {
  co_return co_await state_->commands->async_command(std::move(args));
}

bool Redis::up() const { return state_->is_up; }

void Redis::stop() {
  // The timer is cancelled on its strand, and the captured pointer keeps State alive until that
  // has run, even when the destructor made this call.
  asio::post(state_->strand, [state = state_] { state->probe_timer.cancel(); });
  state_->commands->stop();
  state_->subscriptions->stop();
  if (state_->watch) state_->watch->stop();
}

// Both references are valid only as long as State lives, so callers should not keep them beyond
// this object.
RedisLink& Redis::commands() { return *state_->commands; }
RedisLink& Redis::subscriptions() { return *state_->subscriptions; }

}  // namespace wrenspeak::cluster
