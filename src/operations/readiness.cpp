/*
 * Keeps the times of each probe's latest success and failure and judges readiness from their age.
 * One coroutine per check awaits the probe, records the outcome under the check's mutex and sleeps
 * on a timer; report() takes the same mutexes, which are not held while a probe runs. Loops and
 * posted handlers share ownership of their check, so it may outlive the Readiness object. Probes
 * are added first, then start() runs once, then stop().
 */
#include "operations/readiness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>

#include "database/pool.hpp"
#include "database/statements.hpp"
#include "logging/log.hpp"

namespace wrenspeak::operations {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The mutex guards the members declared after it. The name and probe are constant, and the timer
// is armed, awaited and cancelled on the strand.
struct Readiness::Check {
  Check(std::string n, Probe p) : name(std::move(n)), probe(std::move(p)) {}

  const std::string name;
  const Probe probe;
  std::optional<asio::steady_timer> timer;  // set by start(), on the loop's strand

  mutable std::mutex mutex;
  bool stopped = false;
  std::optional<Clock::time_point> last_success;
  std::optional<Clock::time_point> last_failure;
  std::string last_detail;  // for the log only: it may carry a server's own words
};

namespace {

asio::awaitable<void> run_check(std::shared_ptr<Readiness::Check> check) {
  for (;;) {
    const auto started = Clock::now();
    ProbeOutcome outcome;
    try {
      outcome = co_await check->probe();
    } catch (const std::exception& e) {
      outcome = {false, e.what()};
    } catch (...) {
      outcome = {false, "the probe failed"};
    }
    {
      std::lock_guard lock(check->mutex);
      // stop() may have come while the probe was awaited; the outcome is then dropped.
      if (check->stopped) co_return;
      if (outcome.ok) {
        check->last_success = Clock::now();
        check->last_detail.clear();
      } else {
        check->last_failure = Clock::now();
        // /readyz answers anyone who reaches the port with a fixed reason;
        // what the database or Redis said goes to the log, once per change.
        auto detail = outcome.reason.empty() ? std::string("failed") : std::move(outcome.reason);
        // A success clears the stored text, so the same error after a recovery is logged again.
        if (detail != check->last_detail)
          log::warn(log::target::main, "Readiness check of {} failed: {}", check->name, detail);
        check->last_detail = std::move(detail);
      }
    }
    // Counted from the round's start: a 300 ms probe leaves a 700 ms wait, one of 1.4 s leaves
    // none.
    check->timer->expires_at(started + Readiness::probe_interval);
    // A cancelled wait comes back as an error code instead of an exception; the flag below decides
    // whether to leave.
    co_await check->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(check->mutex);
    if (check->stopped) co_return;
  }
}

asio::awaitable<ProbeOutcome> probe_database(std::weak_ptr<database::Pool> weak) {
  const auto pool = weak.lock();
  if (!pool) co_return ProbeOutcome{false, "shutting down"};
  std::vector<database::Param> none;
  auto result = co_await pool->fetch_optional(database::sql::readiness_probe, std::move(none));
  if (result.ok()) co_return ProbeOutcome{true, {}};
  co_return ProbeOutcome{false, std::move(result.error.message)};
}

}  // namespace

Readiness::Readiness() = default;
Readiness::~Readiness() = default;
Readiness::Readiness(Readiness&&) noexcept = default;
Readiness& Readiness::operator=(Readiness&&) noexcept = default;

void Readiness::add(std::string name, Probe probe) {
  checks_.push_back(std::make_shared<Check>(std::move(name), std::move(probe)));
}

void Readiness::start(const asio::any_io_executor& executor) {
  for (const auto& check : checks_) {
    auto strand = asio::make_strand(executor);
    check->timer.emplace(strand);
    asio::co_spawn(strand, run_check(check), asio::detached);
  }
}

void Readiness::stop() {
  for (const auto& check : checks_) {
    {
      std::lock_guard lock(check->mutex);
      check->stopped = true;
    }
    // Empty if start() never ran. The timer is not thread-safe, so the cancel goes through its
    // strand; the flag is set first for the woken loop to see.
    if (check->timer)
      asio::post(check->timer->get_executor(), [check] { check->timer->cancel(); });
  }
}

void Readiness::begin_shutdown() { shutting_down_->store(true); }

ReadinessReport Readiness::report() const {
  if (shutting_down_->load()) return {false, "shutting down"};
  const auto now = Clock::now();
  ReadinessReport report{true, {}};
  for (const auto& check : checks_) {
    std::lock_guard lock(check->mutex);
    // Age decides, not the latest outcome: after a success at 0 s and a failure at 1 s, the check
    // still passes at 1.5 s but not at 2.5 s.
    if (check->last_success && now - *check->last_success <= fresh_for) continue;
    report.ready = false;
    if (!report.reason.empty()) report.reason += "; ";
    report.reason += check->name + ": ";
    // A stale success with no later failure falls through to the last case: no round has ended
    // since.
    if (check->last_failure && (!check->last_success || *check->last_failure > *check->last_success))
      report.reason += "check failed";
    else if (!check->last_success)
      report.reason += "not checked yet";
    else
      report.reason += "no answer within the last 2 s";
  }
  return report;
}

Probe database_probe(std::shared_ptr<database::Pool> pool) {
  return [weak = std::weak_ptr<database::Pool>(pool)] { return probe_database(weak); };
}

}  // namespace wrenspeak::operations
