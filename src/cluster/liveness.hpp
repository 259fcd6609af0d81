#pragma once
// Each process shows it is alive by renewing a key with a short expiry, and
// watches for processes whose key has expired: the first process to notice
// takes over that process's users (once per user, whoever else is watching).

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "cluster/directory.hpp"

namespace wrenspeak::cluster {

struct LivenessTimings {
  // A process is given up this long after its last renewal; with the check
  // interval below, within 12 s of its end.
  std::chrono::milliseconds ttl{10'000};
  std::chrono::milliseconds renew_every{2'000};
  std::chrono::milliseconds check_every{2'000};
  std::size_t batch = 500;  // users handled per script run
};

struct LivenessHandlers {
  // This process's key had expired: it must join again.
  std::function<void()> expired;
  // Users of a process given up (called once per batch, in order).
  std::function<void(Reaped)> reaped;
};

class Liveness {
 public:
  Liveness(boost::asio::any_io_executor executor, std::shared_ptr<Directory> directory,
           LivenessHandlers handlers, LivenessTimings timings = {});
  ~Liveness();
  void start();
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wrenspeak::cluster
