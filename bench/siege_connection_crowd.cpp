// The connection crowd: one account's connections past its bound.

#include "siege_connection_crowd.hpp"

#include <algorithm>

#include "siege_report.hpp"

namespace wrenspeak::bench::siege_detail {

bool judge_connection_crowd(boost::json::object& c, const std::vector<Outcome>& each, std::size_t per_user) {
  const std::size_t surplus = each.size() > per_user ? each.size() - per_user : 0;
  std::uint64_t replaced = 0, replaced_held = 0, kept = 0, could_not = 0, replaced_seen = 0, early = 0;
  std::map<std::string, std::uint64_t> otherwise;  // the ends that were not replacements
  std::vector<double> log_after_auth, seen_after_auth;
  Clock::time_point last_auth{}, last_replaced{};
  for (const auto& o : each) {
    const Raw& raw = *o.raw;
    if (replaced_while_authenticating(raw))
      ++early;
    else if (!raw.failure.empty())
      ++could_not;
    if (raw.authenticated_at != Clock::time_point{}) last_auth = std::max(last_auth, raw.authenticated_at);
    if (raw.seen_end.starts_with("close 4409")) {
      ++replaced_seen;
      if (raw.authenticated_at != Clock::time_point{})
        seen_after_auth.push_back(seconds_between(raw.authenticated_at, raw.seen_end_at));
    }
    if (o.first_reason == "replaced") {
      ++replaced;
      if (o.held) ++replaced_held;
      last_replaced = std::max(last_replaced, o.ended_at);
      if (raw.authenticated_at != Clock::time_point{})
        log_after_auth.push_back(seconds_between(raw.authenticated_at, o.ended_at));
    } else if (o.first_reason.empty()) {
      ++kept;
    } else {
      ++otherwise[o.first_reason];
    }
  }
  c["replaced"] = replaced;
  c["expected_ends"] = {{"replaced", surplus}};
  c["kept"] = kept;
  if (!otherwise.empty()) c["ended_otherwise"] = counts_json(otherwise);
  c["client_saw_close_4409"] = replaced_seen;
  c["replaced_before_their_auth_success"] = early;
  // From its own authentication to the log line of its replacement (a
  // connection is replaced when the tenth after it authenticates), and
  // from the crowd's last authentication to its last replacement.
  c["replaced_seconds_after_authentication"] = spread(log_after_auth);
  c["client_saw_4409_seconds_after_authentication"] = spread(seen_after_auth);
  if (replaced > 0 && last_auth != Clock::time_point{})
    c["last_replacement_after_last_authentication_s"] = seconds_between(last_auth, last_replaced);
  c["replaced_still_held"] = replaced_held;
  return replaced == surplus && kept == each.size() - surplus && replaced_held == 0 && could_not == 0;
}

}  // namespace wrenspeak::bench::siege_detail
