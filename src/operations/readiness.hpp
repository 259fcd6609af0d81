#pragma once
// Readiness: whether the server's dependencies answer. Each named probe runs
// in a loop of its own, at most once a second; the server is ready while
// every probe has succeeded within the last two seconds. Requests to /readyz
// only read the outcome, so no number of them adds load on a dependency.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wrenspeak::database {
class Pool;
}

namespace wrenspeak::operations {

struct ProbeOutcome {
  bool ok = false;
  std::string reason;  // why not, when not ok
};

// One round trip to a dependency. Must not throw. It may take long (a pool
// waiting for a database that is down); the next round starts after it ends.
using Probe = std::function<boost::asio::awaitable<ProbeOutcome>()>;

struct ReadinessReport {
  bool ready = false;
  std::string reason;  // "database: <error>; redis: ..." when not ready
};

class Readiness {
 public:
  static constexpr std::chrono::milliseconds probe_interval{1000};
  static constexpr std::chrono::milliseconds fresh_for{2000};

  Readiness();
  ~Readiness();
  Readiness(Readiness&&) noexcept;
  Readiness& operator=(Readiness&&) noexcept;

  // Adds a named probe ("database", "redis"); only before start().
  void add(std::string name, Probe probe);
  // Starts every probe's loop on a strand of `executor`.
  void start(const boost::asio::any_io_executor& executor);
  // Ends the loops (a probe under way finishes first).
  void stop();
  // From now on not ready ("shutting down"), whatever the probes say, so that
  // load balancers stop sending clients while connections drain.
  void begin_shutdown();

  ReadinessReport report() const;

  struct Check;

 private:
  std::vector<std::shared_ptr<Check>> checks_;
  std::shared_ptr<std::atomic<bool>> shutting_down_ = std::make_shared<std::atomic<bool>>(false);
};

// A round trip through the pool: a connection is lent (and pinged, as the
// pool does) and runs one statement. Holds the pool only during a probe.
Probe database_probe(std::shared_ptr<database::Pool> pool);

}  // namespace wrenspeak::operations
