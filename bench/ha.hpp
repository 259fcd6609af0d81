#pragma once
// The replicated set-ups, each part against its plain counterpart:
//   - direct messages (as scenario 1) on one MariaDB and on a three-node
//     Galera cluster behind HAProxy (scripts/galera.sh): messages per
//     second and latency, and their ratio;
//   - the Galera writer killed under two server processes on one Redis,
//     senders on both resending under their client_id: time to the first
//     message_sent, messages acknowledged meanwhile, each stored once and
//     synced without a gap;
//   - the Redis master killed under two processes using the Sentinels
//     (scripts/sentinels.sh), one user on each, one sending to the other:
//     time to the first message that crosses the processes again, the same
//     checks.
// The goals are judged here too (result["goals"]).

#include <boost/json/object.hpp>

#include <functional>
#include <map>
#include <string>

#include "scenarios.hpp"
#include "support/test_database.hpp"

namespace wrenspeak::bench {

struct HaOptions {
  DirectOptions direct;         // closed loop only
  std::size_t failover_senders = 10;  // writer failover: half on each process
  Seconds before_kill{4};       // steady sending before a kill
  Seconds after_normal{3};      // sending on once back to normal
  Seconds silence{1};           // a sender without an answer this long sends again
  Seconds give_up{60};          // a failover not over by then is reported so
  Seconds finish{30};           // for the messages in flight once sending stops
  bool sentinels = true;        // whether the server knows REDIS_SENTINELS
};

// The accounts of the failover parts, from HaRun::first_user on (scenario
// 1's are 1..2 × pairs).
std::size_t ha_accounts(const HaOptions& o);

struct HaRun {
  HaOptions options;
  std::int64_t first_user = 1;
  std::int64_t last_user = 1;  // every account of the run, for the cluster's database
  testkit::TestDatabase* database = nullptr;  // the usual one
  pid_t database_pid = 0;
  // Starts one more server with these settings beside the benchmark's own
  // (DATABASE_URL among them to use another database).
  std::function<Target(const std::map<std::string, std::string>& settings)> start;
  // Stops every server started; what they wrote to standard error goes
  // into `into`.
  std::function<void(boost::json::object& into)> stop_all;
  std::function<void(const std::string&)> log;
};

boost::json::object ha_scenarios(const HaRun& run);

}  // namespace wrenspeak::bench
