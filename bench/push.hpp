#pragma once
// The push scenarios, against a local push service (push_sink.hpp) that
// accepts every push, each part on a fresh server:
//   - fan-out: one message to each of many users whose only device is
//     offline with a Web Push endpoint, sent as fast as the senders can,
//     with push configured and, as the reference, without: pushes per
//     second, and the server CPU a push adds to storing its message;
//   - beside the relay: direct messages between online pairs, closed loop,
//     while the same fan-out runs at a steady pace, with push and without:
//     how much slower the relay gets for the pushes;
//   - coalescing: many messages to one offline device within the coalescing
//     window: how many pushes it gets (one).
// The goals are judged here too (result["goals"]).

#include <boost/json/object.hpp>

#include <functional>
#include <map>
#include <string>

#include "scenarios.hpp"

namespace wrenspeak::bench {

struct PushOptions {
  std::size_t devices = 10000;  // offline devices, one user each
  std::size_t senders = 20;     // connections sending the fan-out's messages
  std::size_t window = 4;       // messages in flight per sender in the fan-out
  std::size_t coalesced = 100;  // messages to the one device of the coalescing part
  Seconds coalesce_span{5};     // ... sent within this (the window is PUSH_COALESCE's 10 s)
  std::size_t repeats = 2;      // of each part without and with push, in turn
  Seconds drain{30};            // the longest wait for the pushes after the last message
  DirectOptions relay;          // the direct messages beside the paced fan-out
};

// The accounts the scenarios need, from PushRun::first_user on.
std::size_t push_accounts(const PushOptions& o);

struct PushRun {
  PushOptions options;
  std::int64_t first_user = 1;  // accounts of their own, in no other scenario
  // Starts a fresh server with these settings beside the benchmark's own.
  std::function<Target(const std::map<std::string, std::string>& settings)> start;
  // Stops it; what it wrote to standard error goes into `into`.
  std::function<void(boost::json::object& into)> stop;
  // Runs a statement in the benchmark's database.
  std::function<void(const std::string& sql)> exec;
  std::function<void(const std::string&)> log;
  // Where the run may write its VAPID key.
  std::string scratch_dir;
};

boost::json::object push_scenarios(const PushRun& run);

}  // namespace wrenspeak::bench
