#pragma once
// The benchmark scenarios. Each drives a server (or the echo ceiling) that
// is already running and returns its figures as one JSON object.

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "proc_stats.hpp"

namespace wrenspeak::bench {

using Seconds = std::chrono::duration<double>;

// What is being measured and where.
struct Target {
  boost::asio::ip::tcp::endpoint endpoint;
  pid_t pid = 0;       // its CPU and memory are read from /proc
  pid_t database_pid = 0;
  unsigned threads = 2;  // load generator threads
  std::string secret;  // signs tokens; empty for the echo server
  // Several server processes (the cluster scenario): where the client with
  // this index connects instead of `endpoint`, and the processes whose CPU
  // counts with the server's (the other servers, Redis).
  std::function<boost::asio::ip::tcp::endpoint(std::size_t index)> endpoint_of;
  std::vector<pid_t> more_pids;
  // Read with every CPU reading when set; its difference over a measured
  // window is reported as "redis_commands".
  std::function<double()> counter;
};

struct DirectOptions {
  std::size_t pairs = 50;
  std::size_t window = 2;  // messages in flight per sender
  std::size_t body_size = 128;
  std::size_t nonce_size = 16;
  Seconds warmup{2};
  Seconds duration{10};
  // Offered rates for the latency curve, as fractions of the closed-loop
  // throughput just measured; each runs open-loop for sweep_duration.
  std::vector<double> sweep;
  // The same in messages per second; when given, instead of `sweep` (to
  // compare set-ups at one offered load).
  std::vector<double> offered_rates;
  Seconds sweep_duration{5};
  // Each message carries a client_id of its own (the server then stores it
  // and checks it for repeats).
  bool client_ids = false;
};
// 1: direct messages through the database; result["closed_loop"] and result["sweep"].
boost::json::object direct_messages(const Target& target, const DirectOptions& options);

struct RelayOptions {
  std::size_t pairs = 50;
  std::size_t window = 4;  // frames in flight per sender
  // Frames per second in all, sent on a fixed schedule whatever the replies
  // do (open loop) instead of `window`; 0: closed loop.
  double rate = 0;
  Seconds warmup{1};
  Seconds duration{8};
};
// 2: typing indicators relayed sender -> recipient; with `echo`, the same
// frames sent to the echo server, which returns them to the sender.
boost::json::object relay(const Target& target, const RelayOptions& options, bool echo);

struct CapacityOptions {
  std::size_t connections = 5000;
  std::size_t fanout_repeats = 20;
  std::size_t opening_per_thread = 64;  // handshakes under way per generator thread
  // Seconds the connections then stay idle, measured (0: not measured).
  Seconds idle{0};
};
// 3 and 4: C authenticated idle connections (memory, time to set them up),
// then presence fan-out to all of them. With `echo`, only the connections.
boost::json::object capacity_and_fanout(const Target& target, const CapacityOptions& options, bool echo);

// 3b: C connections of C distinct users logging in: every login is announced
// to every user already online, so the work grows with C squared.
boost::json::object login_storm(const Target& target, std::size_t users, std::size_t opening_per_thread);

struct PresenceScopeOptions {
  std::size_t users = 5000;     // accounts 1..users, all logging in at once
  std::size_t receivers = 0;    // who hears of one user's change: its online mutual contacts, or everyone else
  std::size_t repeats = 20;     // logins and presence changes of user 1 once all are online
  std::size_t opening_per_thread = 64;
  // The server's count of frames it dropped for a full queue, where its
  // metrics can be read.
  std::function<double()> frames_dropped;
};
// 3c: the login storm and the fan-out of one user's changes with presence
// to everyone or to mutual contacts: every account logs in at once, then
// user 1 logs in again on a second connection and changes its status,
// `repeats` times each, while all are online.
boost::json::object presence_scope(const Target& target, const PresenceScopeOptions& options);

struct AuthOptions {
  std::size_t connections = 20;
  std::size_t window = 2;
  Seconds warmup{1};
  Seconds duration{8};
};
// 5: "auth" requests with valid tokens, all for one account so that no
// presence is broadcast (that cost is scenario 4's).
boost::json::object auth_rate(const Target& target, const AuthOptions& options);

struct SyncOptions {
  std::int64_t user = 1;      // whose stored messages are read back
  std::size_t stored = 10000;  // how many are stored for that user
};
// 6: one client catches up on `stored` messages with "sync" requests, page
// after page until "more" is false: messages per second.
boost::json::object sync_catch_up(const Target& target, const SyncOptions& options);

// Token verification alone, on one thread: verifications per second.
boost::json::object verify_rate(const std::string& secret, Seconds duration);

// Latency percentiles (milliseconds) of nanosecond samples; sorts them.
boost::json::object latency_json(std::vector<std::int64_t>& samples_ns);
boost::json::object usage_json(const Usage& usage);

}  // namespace wrenspeak::bench
