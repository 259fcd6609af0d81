#pragma once
// The cluster directory in Redis: which connections, on which processes, are
// authenticated as each user, in the order they authenticated; the newest
// that is no device is the user's binding, and each device has at most one.
// Every change is one script, so Redis applies it whole
// and in one order for all processes, and tells the processes whose binding
// it moved.
//
// Keys (all under "wrenspeak:"): seq (the one counter that orders
// authentications and status changes), nodes (the processes that joined),
// alive:{node} (liveness, with a short expiry), conns:{user} (sorted set of
// "node/connection" scored by authentication), held:{node}:{user} (the
// user's connections on that process), holders:{user} (the processes with
// one), node-users:{node} (users with a connection on that process), status:{user} (the status the database
// should hold and its place in the order), bver:{user} (the version of the
// user's binding: the counter's value when it last moved), devconns:{user}
// (the members that are devices, with their device ids), dver:{user} (the
// version of the list of processes holding the user's devices). Channels: node:{node} (deliveries
// and binding changes for one process), presence (announcements to all).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/cluster_message.hpp"
#include "cluster/redis.hpp"

namespace wrenspeak::cluster {

std::string node_channel(std::string_view node);
inline constexpr std::string_view presence_channel = "wrenspeak:presence";
// A fresh random process id (16 hex digits).
std::string make_node_id();

// A directory entry: a connection on a process.
struct Binder {
  std::string node;
  std::string conn;
};
std::optional<Binder> parse_member(std::string_view member);

// What a process must do about one user after a change it made or observed.
struct UserState {
  enum class Action {
    none,
    online,         // announce online to every process and store it (gen)
    offline,        // announce offline to every process and store it (gen)
    restore_local,  // tell this process's connections the stored status again
  };
  std::int64_t user = 0;
  std::optional<Binder> binder;  // the user's binding now, if any
  Action action = Action::none;
  std::int64_t gen = 0;
  std::string status;  // the status the database should hold ("" if Redis has none)
  std::int64_t version = 0;  // of the binding, as `binder` names it
};

// One authenticated connection of this process, as it rejoins the directory.
struct LocalMember {
  std::int64_t user = 0;
  std::string conn;
  std::int64_t seq = 0;  // its place in the order of authentications
  std::int64_t device = 0;  // the user's device it is; 0: none
};

struct Release {
  enum class State {
    unknown,       // the directory did not list the connection
    still_online,  // the user has other connections; `binder` names the binding
    offline,       // it was the user's last connection anywhere
  };
  State state = State::unknown;
  std::int64_t gen = 0;
  std::optional<Binder> binder;
  std::int64_t version = 0;  // of the binding, as `binder` names it
};

struct Bound {
  std::int64_t gen = 0;      // the authentication's place in the order
  std::int64_t version = 0;  // of the binding it made
  // This process's connections of the user that it replaced (the oldest
  // beyond the most a user may hold); those elsewhere are told on their
  // process's channel.
  std::vector<std::string> replaced;
  // The processes holding the user's devices, as of `devices_version`.
  std::vector<std::string> device_nodes;
  std::int64_t devices_version = 0;
};

struct AsDevice {
  std::optional<Binder> binder;  // the user's binding now, if any
  std::int64_t version = 0;      // of the binding
  std::vector<std::string> device_nodes;
  std::int64_t devices_version = 0;
};

struct Reaped {
  std::string node;    // the process found dead; empty: none
  bool finished = false;  // all its users handled, the process forgotten
  std::vector<UserState> users;
};

// Every call answers nothing when Redis did not answer (no connection, an
// error): the caller carries on without the cluster for that step.
class Directory {
 public:
  Directory(std::shared_ptr<Redis> redis, std::string node);

  const std::string& node() const { return node_; }
  Redis& redis() { return *redis_; }

  // Adds this connection as the user's newest: it becomes the binding. The
  // user's oldest connections beyond `most` (0: none) leave the directory.
  // A device's connection (`device` not 0) takes no binding and counts for
  // no `most`; an earlier connection of the same device leaves.
  boost::asio::awaitable<std::optional<Bound>> bind(std::int64_t user, std::string_view conn, std::size_t most,
                                                    std::int64_t device = 0);
  boost::asio::awaitable<std::optional<Release>> release(std::int64_t user, std::string_view conn);
  // The listed connection is the user's `device` from now on (it leaves the
  // binding to the user's other connections). Nothing also when it was not
  // listed.
  boost::asio::awaitable<std::optional<AsDevice>> as_device(std::int64_t user, std::string_view conn,
                                                           std::int64_t device);
  // A status the user chose; the result orders it among the user's changes.
  boost::asio::awaitable<std::optional<std::int64_t>> set_status(std::int64_t user,
                                                                 std::string_view status);
  // The status the database should now hold, with its place in the order.
  boost::asio::awaitable<std::optional<std::pair<std::int64_t, std::string>>> wanted_status(
      std::int64_t user);
  // Publishes the payload to the process holding the user's binding, with
  // that connection put in (unless `devices_only`), and with no connection
  // to every other process holding devices of the user. True when a process
  // received it.
  boost::asio::awaitable<std::optional<bool>> route(std::int64_t user, RoutedPayload payload,
                                                    bool devices_only = false);
  // The same without waiting for the reply: routes sent one after another
  // are published in that order.
  void route_now(std::int64_t user, RoutedPayload payload, bool devices_only = false);
  // To every other process that holds any of `users`, the payload listing
  // those it holds (encode_listed), at once; in order with the commands
  // before it.
  void publish_listed(const std::vector<std::int64_t>& users, RoutedPayload payload);
  // The same, returning once Redis has taken it.
  boost::asio::awaitable<void> publish_listed_confirmed(std::vector<std::int64_t> users, RoutedPayload payload);
  // Makes Redis know the routing script before routes are sent (a restarted
  // Redis has forgotten it).
  boost::asio::awaitable<bool> load_scripts();
  boost::asio::awaitable<std::optional<std::int64_t>> publish(std::string_view channel,
                                                              std::string_view payload);

  // Renews this process's liveness. False: it had expired (this process may
  // have been given up by the others), so it must join again.
  boost::asio::awaitable<std::optional<bool>> heartbeat(std::chrono::milliseconds ttl);
  // Registers this process with all its authenticated connections: its
  // entries that are not among them go, the others are (re)added with their
  // original order. `released` are users whose connections ended while the
  // directory could not be told.
  boost::asio::awaitable<std::optional<std::vector<UserState>>> join(
      std::chrono::milliseconds ttl, std::vector<LocalMember> members,
      std::vector<std::int64_t> released);
  // Handles up to `batch` users of one process whose liveness expired.
  boost::asio::awaitable<std::optional<Reaped>> reap(std::size_t batch);

  // A Lua script, run by its digest (implementation detail).
  struct Script;

 private:
  boost::asio::awaitable<std::optional<RedisReply>> run(const Script& script,
                                                        std::vector<std::string> args);
  std::shared_ptr<Redis> redis_;
  std::string node_;
};

}  // namespace wrenspeak::cluster
