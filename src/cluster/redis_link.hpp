#pragma once
// One connection to Redis driven by the process's io_context: hiredis's
// asynchronous API, fed by readiness waits on the connection's socket, so no
// Redis call ever blocks an I/O thread. The link reconnects by itself with
// back-off until it is stopped. A link either runs commands or holds
// subscriptions (a subscribed connection can do nothing else). It connects
// to its endpoint, or, given a target, to wherever the target says before
// each attempt (the master the Sentinels name), checking the server's role.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/host_port.hpp"
#include "cluster/redis_reply.hpp"
#include "cluster/redis_url.hpp"

namespace wrenspeak::cluster {

enum class LinkRole { commands, subscriptions };

struct LinkTimings {
  // For the TCP connection and the set-up commands together.
  std::chrono::milliseconds connect_timeout{3000};
  // A command left without a reply this long ends the connection: Redis or
  // the way to it has stalled.
  std::chrono::milliseconds reply_timeout{5000};
  std::chrono::milliseconds first_retry{100};
  std::chrono::milliseconds max_retry{2000};
};

// Called on the link's strand, one at a time. They may call the link again:
// every method of the link only queues its work.
struct LinkEvents {
  // Usable: connected, authenticated, database selected, channels subscribed.
  std::function<void()> ready;
  // A usable connection ended; the link is already reconnecting.
  std::function<void(const std::string& reason)> lost;
  // An attempt failed. `refused`: Redis answered but turned the set-up down
  // (password, database number), which waiting will not mend.
  std::function<void(const std::string& reason, bool refused)> failed;
  // A message on a subscribed channel.
  std::function<void(std::string channel, std::string payload)> message;
};

// Where to connect, or nothing with the reason.
using Located = std::function<void(std::optional<HostPort> where, std::string why)>;

// A server found anew before every connection attempt; the endpoint then
// gives only the credentials and the database.
struct LinkTarget {
  // Calls back exactly once, from any thread.
  std::function<void(Located)> locate;
  // What ROLE must answer first ("master", "sentinel"): a server in another
  // role is not used (a master demoted meanwhile). Empty: not asked.
  std::string role;
  // The located server turned out usable (connected, in its role) or not
  // (unreachable, in another role, lost, or refusing writes).
  std::function<void(const HostPort& where, bool usable)> outcome;
};

// Nothing: the link was not usable, or the connection ended before the reply.
using ReplyHandler = std::function<void(std::optional<RedisReply>)>;

class RedisLink {
 public:
  RedisLink(boost::asio::any_io_executor executor, RedisEndpoint endpoint, LinkRole role,
            LinkEvents events, LinkTimings timings = {}, LinkTarget target = {});
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  void start();
  // Closes the connection; no event follows once the strand has run it.
  void stop();

  // Commands links only. While the link is not usable the handler gets
  // nothing at once: callers never wait for a reconnection.
  void command(std::vector<std::string> args, ReplyHandler done);
  boost::asio::awaitable<std::optional<RedisReply>> async_command(std::vector<std::string> args);

  // Subscriptions links only: the channels are subscribed on every connection.
  void subscribe(std::vector<std::string> channels);

  // Drops the connection now and reconnects (for watchdogs and tests).
  void reset(std::string reason);

  // The target is now at `where`: a connection to any other server is
  // dropped, and a wait before the next attempt is cut short.
  void moved(HostPort where, std::string reason);

  bool ready() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace wrenspeak::cluster
