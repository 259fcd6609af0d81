#pragma once
// A subscription to `+switch-master` on one Sentinel at a time (the next
// one in the list whenever it is lost): tells when the Sentinels have
// switched the master of a name to another server.

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "cluster/host_port.hpp"
#include "cluster/redis_link.hpp"
#include "cluster/sentinel_locator.hpp"

namespace wrenspeak::cluster {

class SentinelWatch {
 public:
  // `switched` gets the new master's address, on the subscription's strand.
  SentinelWatch(boost::asio::any_io_executor executor, SentinelConfig config, LinkTimings timings,
                std::function<void(HostPort to)> switched);
  ~SentinelWatch();
  SentinelWatch(const SentinelWatch&) = delete;
  SentinelWatch& operator=(const SentinelWatch&) = delete;

  void start();
  void stop();

 private:
  std::unique_ptr<RedisLink> link_;
};

// The new master of `name` in a `+switch-master` message ("<name> <old ip>
// <old port> <new ip> <new port>"); nothing for another name or a message
// of another form.
std::optional<HostPort> switched_master(std::string_view payload, std::string_view name);

}  // namespace wrenspeak::cluster
