#pragma once
// The device scenarios, each against the same load without devices in the
// same run, every part on a fresh server:
//   - direct messages with a copy per device to recipients whose devices
//     are all connected, against plain messages to one connection each
//     (before and after), and the same messages without copies to the
//     devices: messages and copies per second, server CPU per delivery,
//     messages per database commit;
//   - concurrent "keys_claim" of one user's keys from many connections;
//   - idle connections authenticated as devices against the same users'
//     connections without one: RSS per connection.
// The goals are judged here too (result["goals"]).

#include <boost/json/object.hpp>

#include <functional>
#include <map>
#include <string>

#include "scenarios.hpp"

namespace wrenspeak::bench {

struct DevicesOptions {
  std::size_t pairs = 50;     // senders, each with a recipient of its own
  std::size_t window = 2;     // messages in flight per sender
  std::size_t body_size = 128;
  Seconds warmup{2};
  Seconds duration{10};
  std::size_t devices_each = 3;  // of every recipient, of the claimed user, of every idle user
  std::size_t claimers = 200;
  std::size_t claim_rounds = 10;
  std::size_t idle_connections = 5000;  // rounded up to whole users
  std::size_t idle_repeats = 2;         // pairs of idle runs, without and with devices
  std::size_t opening_per_thread = 64;
};

// The accounts the scenarios need, from DevicesRun::first_user on.
std::size_t devices_accounts(const DevicesOptions& o);

struct DevicesRun {
  DevicesOptions options;
  std::int64_t first_user = 1;  // accounts of their own, in no other scenario
  // Starts a fresh server with these settings beside the benchmark's own.
  std::function<Target(const std::map<std::string, std::string>& settings)> start;
  // Stops it; what it wrote to standard error goes into `into`.
  std::function<void(boost::json::object& into)> stop;
  // A counter of the database's global status (SHOW GLOBAL STATUS).
  std::function<double(const std::string& name)> database_status;
  std::function<void(const std::string&)> log;
};

boost::json::object devices_scenarios(const DevicesRun& run);

}  // namespace wrenspeak::bench
