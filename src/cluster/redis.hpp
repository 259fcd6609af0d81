#pragma once
// The process's two connections to Redis (one for commands, one for
// subscriptions) seen as one: start-up waits for both, an outage is logged
// once at Error when either is lost and its end once at Info when both are
// back. A probe published to a channel of its own proves every few seconds
// that the subscriptions still receive. With Sentinels both connections go
// to the master they name, and follow it when they switch to another.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/log_target.hpp"
#include "cluster/redis_link.hpp"
#include "cluster/redis_url.hpp"
#include "cluster/sentinel_locator.hpp"

namespace wrenspeak::cluster {

struct RedisHandlers {
  // Both connections are usable again after an outage (not called for the
  // first connection).
  std::function<void()> up;
  // An outage began: at least one connection was lost.
  std::function<void()> down;
  // A message on one of the subscribed channels, in the order Redis sent them.
  std::function<void(std::string channel, std::string payload)> message;
};

struct RedisOptions {
  LinkTimings timings;
  std::chrono::milliseconds probe_interval{2000};
  // Where the probe goes; empty: a random channel name.
  std::string probe_channel;
  // Set: the endpoint's host and port are not used; the master is found
  // through these Sentinels (the endpoint gives credentials and database).
  std::optional<SentinelConfig> sentinels;
};

class Redis {
 public:
  // Connects both links, retrying for up to `patience` (30 s at start-up).
  // Nothing on failure, with the last reason in `error` (a refused password
  // or database number fails at once). `channels` are subscribed before it
  // returns. (No default arguments: g++ 12 mishandles a coroutine's default
  // argument of a class type.)
  static boost::asio::awaitable<std::shared_ptr<Redis>> connect(
      boost::asio::any_io_executor executor, RedisEndpoint endpoint,
      std::vector<std::string> channels, RedisHandlers handlers, std::string& error,
      std::chrono::milliseconds patience, RedisOptions options);

  ~Redis();

  void command(std::vector<std::string> args, ReplyHandler done);
  boost::asio::awaitable<std::optional<RedisReply>> async_command(std::vector<std::string> args);

  // Both connections usable and no outage under way.
  bool up() const;
  void stop();

  RedisLink& commands();
  RedisLink& subscriptions();

  struct State;
  explicit Redis(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wrenspeak::cluster
