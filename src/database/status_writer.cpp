#include "database/status_writer.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "database/statements.hpp"

namespace wrenspeak::database {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A suspended coroutine's wake-up slot. The timer only ends the wait; the flags say why it ended,
// and a plain timeout leaves both false.
struct StatusWaiter {
  explicit StatusWaiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool granted = false;
  bool superseded = false;
};

// Suspends until `until` or until woken (granted or superseded, then the
// timer cancelled). A wake-up that came first is not lost, because the timer
// is armed and cancelled only under the same mutex.
asio::awaitable<void> sleep(std::mutex& mutex, StatusWaiter& waiter,
                            Clock::time_point until = Clock::time_point::max()) {
  boost::system::error_code ec;
  // A cancelled timer reports an error code; redirecting it into `ec` keeps a wake-up from being
  // thrown as an exception.
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  StatusWaiter* const w = &waiter;
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&mutex, w, until](auto handler) {
        std::lock_guard lock(mutex);
        const bool woken = w->granted || w->superseded;
        // An expiry in the past makes the wait complete at once, which is how a wake-up from
        // before the timer was armed takes effect.
        w->timer.expires_at(woken ? Clock::time_point::min() : until);
        w->timer.async_wait(std::move(handler));
      },
      token);
}

// Call with the mutex held. The flag covers a waiter whose timer is not armed yet, for which
// cancel() does nothing.
void wake(StatusWaiter& waiter, bool granted) {
  (granted ? waiter.granted : waiter.superseded) = true;
  waiter.timer.cancel();
}

}  // namespace

struct StatusWriter::State : std::enable_shared_from_this<State> {
  struct Lane {
    std::uint64_t latest = 0;  // the newest version seen
    bool busy = false;         // a write is under way or a turn is held
    std::vector<std::shared_ptr<StatusWaiter>> waiting;  // at most one is not superseded
    // The newest write failed and is being retried.
    std::optional<std::pair<std::uint64_t, StatusUpdate>> failed;
    std::shared_ptr<StatusWaiter> retry_timer;  // set while a retry is scheduled
    // Set while nothing is under way. The lane is kept for a while after
    // that: its `latest` is what turns away a change that happened before
    // the last one written but reaches the writer later (an authentication
    // held up behind another user's offline write, say).
    std::optional<Clock::time_point> idle_since;
  };
  // Longer than any change can be held up before it reaches the writer
  // (each wait in between is bounded by the pool's acquire time-out).
  static constexpr auto keep_idle_lanes = std::chrono::minutes(10);

  State(std::shared_ptr<Pool> p, asio::any_io_executor ex, StatusWriterOptions o)
      : pool(std::move(p)), executor(std::move(ex)), options(o) {}

  std::shared_ptr<Pool> pool;
  asio::any_io_executor executor;
  StatusWriterOptions options;
  mutable std::mutex mutex;
  std::unordered_map<std::int64_t, Lane> lanes;
  Clock::time_point pruned_at = Clock::now();
  bool stopped = false;

  // Runs without the mutex, since it suspends. `update` is taken by reference and its status text
  // is bound as a view, so the caller must keep it alive until the write ends.
  asio::awaitable<bool> write(std::int64_t user_id, const StatusUpdate& update) {
    switch (update.statement) {
      case StatusUpdate::Statement::set_online:
        co_return co_await user_set_online(*pool, user_id);
      case StatusUpdate::Statement::set_offline:
        co_return co_await user_set_offline(*pool, user_id);
      case StatusUpdate::Statement::set_status:
        co_return co_await user_set_status(*pool, update.status, user_id);
    }
    co_return false;
  }

  static bool idle(const Lane& lane) {
    return !lane.busy && lane.waiting.empty() && !lane.failed && !lane.retry_timer;
  }

  void forget_if_idle(std::unordered_map<std::int64_t, Lane>::iterator it) {
    if (idle(it->second)) it->second.idle_since = Clock::now();
  }

  // Lanes idle for long are forgotten, once a minute at most. Called with
  // the mutex held.
  void prune(Clock::time_point now) {
    if (now - pruned_at < std::chrono::minutes(1)) return;
    pruned_at = now;
    std::erase_if(lanes, [&](const auto& entry) {
      return entry.second.idle_since && now - *entry.second.idle_since >= keep_idle_lanes;
    });
  }

  // The lane's turn ends: the newest waiter gets it, or a failed write is
  // retried, or the lane is forgotten. Called with the mutex held.
  void hand_over(std::int64_t user_id) {
    auto it = lanes.find(user_id);
    if (it == lanes.end()) return;
    Lane& lane = it->second;
    if (!lane.waiting.empty()) {
      // `busy` stays true, so the lane passes straight to the waiter and a new apply() cannot slip
      // in between.
      auto next = std::move(lane.waiting.back());
      lane.waiting.pop_back();
      wake(*next, true);
      return;
    }
    lane.busy = false;
    if (lane.failed && !lane.retry_timer && !stopped) {
      lane.retry_timer = std::make_shared<StatusWaiter>(executor);
      // Started later, never inline: it takes the mutex held here.
      asio::post(executor, [self = shared_from_this(), user_id, version = lane.failed->first,
                            timer = lane.retry_timer] {
        asio::co_spawn(self->executor, retry(self, user_id, version, timer), asio::detached);
      });
      return;
    }
    forget_if_idle(it);
  }

  static asio::awaitable<void> retry(std::shared_ptr<State> self, std::int64_t user_id,
                                     std::uint64_t version,
                                     std::shared_ptr<StatusWaiter> timer) {
    auto delay = std::chrono::duration_cast<Clock::duration>(self->options.first_retry);
    const auto longest = std::chrono::duration_cast<Clock::duration>(self->options.max_retry);
    // The wait doubles after each failure up to the maximum; with the defaults it runs 200, 400,
    // 800, 1600, 3200, 6400 and then 10000 ms.
    for (;;) {
      co_await sleep(self->mutex, *timer, Clock::now() + delay);
      StatusUpdate update;
      {
        std::lock_guard lock(self->mutex);
        auto it = self->lanes.find(user_id);
        // A newer change took over the lane (and this retry's place) meanwhile.
        if (it == self->lanes.end() || it->second.retry_timer != timer) co_return;
        Lane& lane = it->second;
        if (self->stopped || !lane.failed || lane.failed->first != version) {
          lane.retry_timer.reset();
          self->forget_if_idle(it);
          co_return;
        }
        lane.busy = true;
        // Copied, because a newer apply() may clear `failed` while the write below is running.
        update = lane.failed->second;
      }
      const bool stored = co_await self->write(user_id, update);
      {
        std::lock_guard lock(self->mutex);
        Lane& lane = self->lanes.at(user_id);  // kept while busy
        // The mutex was free during the write, so a newer change may have cleared `failed` and
        // `retry_timer` and queued itself.
        const bool still_ours = lane.retry_timer == timer && lane.failed &&
                                lane.failed->first == version && lane.waiting.empty();
        if (!stored && still_ours && !self->stopped) {
          // The lane is free during the back-off, so a newer change can start at once. `failed`
          // and `retry_timer` stay set, which keeps the lane from being forgotten.
          lane.busy = false;
        } else {
          if (lane.retry_timer == timer) lane.retry_timer.reset();
          if (stored && lane.failed && lane.failed->first == version) lane.failed.reset();
          self->hand_over(user_id);
          co_return;
        }
      }
      delay = std::min(delay * 2, longest);
    }
  }
};

// Gives up the turn held so far before taking the other one. The moved-from Turn has a null state,
// so its destructor releases nothing.
StatusWriter::Turn& StatusWriter::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    user_id_ = other.user_id_;
    stored_ = other.stored_;
  }
  return *this;
}

void StatusWriter::Turn::release() {
  if (!state_) return;
  // Moving the pointer out makes a second release() do nothing. The local is declared before the
  // lock and so destroyed after it: the mutex is unlocked before State can go away.
  auto state = std::move(state_);
  std::lock_guard lock(state->mutex);
  state->hand_over(user_id_);
}

StatusWriter::StatusWriter(std::shared_ptr<Pool> pool, asio::any_io_executor executor,
                           StatusWriterOptions options)
    : state_(std::make_shared<State>(std::move(pool), std::move(executor), options)) {}

StatusWriter::~StatusWriter() { stop(); }

// Only retries are woken. Changes already queued still get their turn, because hand_over serves
// waiters without looking at `stopped`.
void StatusWriter::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  for (auto& [user, lane] : state_->lanes)
    if (lane.retry_timer) wake(*lane.retry_timer, false);
}

std::size_t StatusWriter::active_users() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& [user, lane] : state_->lanes) n += lane.idle_since ? 0 : 1;
  return n;
}

asio::awaitable<StatusWriter::Turn> StatusWriter::apply(std::int64_t user_id, std::uint64_t version,
                                                        StatusUpdate update) {
  auto state = state_;
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<StatusWaiter> waiter;
  {
    std::lock_guard lock(state->mutex);
    state->prune(Clock::now());
    auto& lane = state->lanes[user_id];
    if (version <= lane.latest) {
      // An event that happened before one already seen.
      state->forget_if_idle(state->lanes.find(user_id));
      co_return Turn{};
    }
    lane.idle_since.reset();
    lane.latest = version;
    if (lane.failed) {
      // This change replaces the one being retried.
      lane.failed.reset();
      if (lane.retry_timer) wake(*lane.retry_timer, false);
      lane.retry_timer.reset();
    }
    if (lane.busy) {
      for (auto& older : lane.waiting) wake(*older, false);
      lane.waiting.clear();
      waiter = std::make_shared<StatusWaiter>(executor);
      lane.waiting.push_back(waiter);
    } else {
      lane.busy = true;
    }
  }
  if (waiter) {
    co_await sleep(state->mutex, *waiter);
    std::lock_guard lock(state->mutex);
    if (!waiter->granted) co_return Turn{};
  }
  const bool stored = co_await state->write(user_id, update);
  if (!stored) {
    std::lock_guard lock(state->mutex);
    if (auto it = state->lanes.find(user_id); it != state->lanes.end() && it->second.latest == version)
      it->second.failed.emplace(version, std::move(update));
  }
  co_return Turn{state, user_id, stored};
}

}  // namespace wrenspeak::database
