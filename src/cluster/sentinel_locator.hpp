#pragma once
// Finds the Redis master of a name by asking Redis Sentinels, one after the
// other, `SENTINEL get-master-addr-by-name`; each question is a short
// connection of its own on the event loop, so nothing blocks an I/O thread.
// It is the target of the links to the master: they ask it before every
// attempt, and tell it what they found there.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>
#include <vector>

#include "cluster/host_port.hpp"
#include "cluster/redis_link.hpp"
#include "cluster/sentinel_config.hpp"

namespace wrenspeak::cluster {

class SentinelLocator {
 public:
  SentinelLocator(boost::asio::any_io_executor executor, SentinelConfig config, LinkTimings timings);
  ~SentinelLocator();
  SentinelLocator(const SentinelLocator&) = delete;
  SentinelLocator& operator=(const SentinelLocator&) = delete;

  // Asks the Sentinels in turn, from the one that answered last (or, when
  // the master it named was of no use, the one after it), until one names
  // the master; nothing, with the last reason, when none does.
  void locate(Located done);

  // A link to the master: found through this locator, checked to be the master.
  LinkTarget master_target();

  const SentinelConfig& config() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wrenspeak::cluster
