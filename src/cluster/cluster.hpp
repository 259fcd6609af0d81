#pragma once
// This process as one of several that share a Redis and behave as one
// server. It keeps the cluster directory told of its authenticated
// connections, delivers to users bound on other processes through their
// channels, announces presence to every process, hands out what other
// processes send it, and takes over the users of processes that stop
// answering. Created only with REDIS_URL or REDIS_SENTINELS, as the chat's
// router. While Redis is out of reach this process serves its own
// connections as a single server would, and registers them again once
// Redis is back.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cluster/cluster_message.hpp"
#include "cluster/liveness.hpp"
#include "cluster/redis_url.hpp"
#include "cluster/sentinel_locator.hpp"
#include "allowance/allowance.hpp"
#include "routing/router.hpp"
#include "server/client_registry.hpp"
#include "server/connection_id.hpp"
#include "server/outbound_queue.hpp"

namespace wrenspeak::server {
struct AppState;
}

namespace wrenspeak::cluster {

struct ClusterOptions {
  std::chrono::milliseconds patience{30'000};  // for Redis at start-up
  LivenessTimings liveness;
  // Set: Redis is the master these Sentinels name.
  std::optional<SentinelConfig> sentinels;
};

class Cluster final : public routing::Router {
 public:
  // Connects to Redis (retrying for `patience`), joins the directory and
  // starts the liveness loops; nothing, with the reason in `error`, when
  // Redis cannot be reached or refuses.
  static boost::asio::awaitable<std::shared_ptr<Cluster>> start(
      boost::asio::any_io_executor executor, RedisEndpoint endpoint,
      std::weak_ptr<server::AppState> state, std::shared_ptr<routing::Audience> audience, std::string& error,
      ClusterOptions options);

  const std::string& node() const;
  // Both Redis connections usable.
  bool up() const;
  // A round trip to Redis, for readiness.
  boost::asio::awaitable<bool> ping();

  // Registers an authenticated connection in the directory, stores and
  // announces the user online, and sends auth_success in between, as a
  // single process does.
  boost::asio::awaitable<void> authenticated(server::ConnectionId conn, std::int64_t user,
                                             std::string username, server::Authentication change,
                                             std::optional<std::int64_t> previous,
                                             std::optional<std::int64_t> device) override;
  boost::asio::awaitable<void> departed(server::ConnectionId conn, server::Departure departure) override;
  boost::asio::awaitable<void> status_chosen(std::int64_t user, std::string status) override;

  // To the user's binding, here or on another process (a delivery through
  // Redis is stamped by the process that queues it).
  bool deliver(std::int64_t to, const routing::DirectMessage& message) override;
  bool deliver(std::int64_t to, const routing::Typing& typing) override;
  bool deliver(std::int64_t to, const routing::Receipt& receipt) override;
  bool deliver(std::int64_t to, std::int64_t device, const routing::KeysLow& low) override;
  // This process's device connections of the user and those the directory
  // lists on the others (only this process's while Redis is out of reach).
  boost::asio::awaitable<std::vector<std::int64_t>> connected_devices(std::int64_t user) override;
  boost::asio::awaitable<void> contact_changed(routing::ContactChange change) override;
  boost::asio::awaitable<void> became_device(server::ConnectionId conn, std::int64_t user,
                                            std::int64_t device) override;
  boost::asio::awaitable<void> devices_changed(std::int64_t user, server::ConnectionId skip) override;
  boost::asio::awaitable<void> device_removed(std::int64_t user, std::int64_t device) override;
  // Published to every process (not waited for, not retried: a process
  // that misses it finds the endpoint at its next read of the user).
  void push_registered(std::int64_t user) override;
  void on_push_registered(std::function<void(std::int64_t)> hook) override;

  // Leaves the directory (graceful shutdown, after every connection ended).
  boost::asio::awaitable<void> leave();

  // An allowance every process counts together on this Redis.
  std::shared_ptr<allowance::Allowance> shared_allowance(std::string name, std::size_t limit,
                                                         std::chrono::milliseconds window);

  struct State;
  explicit Cluster(std::shared_ptr<State> state);
  ~Cluster();

 private:
  // True only when this process queued a frame for a live connection of the
  // user. Each device here gets `for_device`'s frame; the binding, `frame`
  // (none: the binding gets nothing); `remote` goes to the process holding
  // the binding and to those holding the user's devices.
  bool deliver(std::int64_t to, const std::function<std::optional<server::OutboundMessage>(std::int64_t)>& for_device,
               std::optional<server::OutboundMessage> frame, const ClusterMessage& remote);

  std::shared_ptr<State> state_;
};

}  // namespace wrenspeak::cluster
