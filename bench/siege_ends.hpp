#pragma once
// How every connection of the siege ended, from all three sides: the
// server's log (each end put down to its connection by the peer the log
// names), what the client itself saw, and whether the server still holds
// its socket at the end; by attacker class, against the limit meant for it.

#include <boost/json/object.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "load.hpp"
#include "siege.hpp"
#include "siege_attackers.hpp"
#include "siege_honest.hpp"
#include "siege_log.hpp"
#include "siege_roles.hpp"

namespace wrenspeak::bench::siege_detail {

namespace json = boost::json;

// The log's lines about one connection.
struct Ends {
  std::vector<const LogLine*> closed;  // every closed line, in order
  std::vector<const LogLine*> other;
};

// One attacking connection's end, as the log and the server's descriptors
// had it.
struct Outcome {
  const Raw* raw = nullptr;
  std::string first_reason;  // the metric reason of its first "closed" line; empty: not ended
  Clock::time_point ended_at{};  // when that line arrived
  bool held = false;             // the server still held its socket at the end
};

// Whether the server replaced it (close 4409) before its auth_success
// reached it: the newer connections' authentications overtook its own.
inline bool replaced_while_authenticating(const Raw& raw) {
  return raw.authenticated_at == Clock::time_point{} && raw.seen_end.starts_with("close 4409");
}

// Each connection's lines (by role and index), and the log's own figures.
struct EndsByConnection {
  std::map<std::pair<int, std::size_t>, Ends> ends;
  json::object log;
};
// The ends logged until `stop_at` (after it, the run dropped its
// attackers); `watcher` stopped. Its lines outlive the result.
EndsByConnection ends_by_connection(const LogWatcher& watcher, const Registry& registry, Clock::time_point stop_at);

// Every attacker class and the honest clients: how they ended and whether
// by the limit meant for them. `held`: the peers the server still held at
// the end.
json::object classes_json(const EndsByConnection& ends, const std::vector<std::unique_ptr<Raw>>& raws,
                          const std::vector<std::unique_ptr<Client>>& clients, const std::vector<HonestState>& states,
                          const std::unordered_set<std::string>& held, Clock::time_point t0, const SiegeOptions& o);

}  // namespace wrenspeak::bench::siege_detail
