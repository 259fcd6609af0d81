// How every connection of the siege ended, by attacker class.

#include "siege_ends.hpp"

#include <boost/json/array.hpp>

#include <numeric>
#include <optional>

#include "siege_connection_crowd.hpp"
#include "siege_heavy_requests.hpp"
#include "siege_report.hpp"
#include "siege_self_syncer.hpp"

namespace wrenspeak::bench::siege_detail {

EndsByConnection ends_by_connection(const LogWatcher& watcher, const Registry& registry, Clock::time_point stop_at) {
  EndsByConnection result;
  std::map<std::string, std::uint64_t> unattributed;
  std::uint64_t closed_after_stop = 0;
  auto who_of = [&](const std::string& id) -> std::optional<Who> {
    const auto peer = watcher.peer_of.find(id);
    if (peer == watcher.peer_of.end()) return std::nullopt;
    return registry.find(peer->second);
  };
  for (const auto& line : watcher.closed) {
    if (line.at > stop_at) {
      ++closed_after_stop;
      continue;
    }
    const auto who = who_of(line.id);
    if (!who) {
      ++unattributed[line.reason];
      continue;
    }
    result.ends[{static_cast<int>(who->role), who->index}].closed.push_back(&line);
  }
  for (const auto& line : watcher.other) {
    if (const auto who = who_of(line.id)) result.ends[{static_cast<int>(who->role), who->index}].other.push_back(&line);
  }

  json::object& log = result.log;
  log["lines"] = watcher.lines;
  log["warnings_and_errors"] = counts_json(watcher.warnings);
  log["ends_not_attributed"] = counts_json(unattributed);
  log["ends_after_the_run"] = closed_after_stop;
  return result;
}

json::object classes_json(const EndsByConnection& ends, const std::vector<std::unique_ptr<Raw>>& raws,
                          const std::vector<std::unique_ptr<Client>>& clients, const std::vector<HonestState>& states,
                          const std::unordered_set<std::string>& held, Clock::time_point t0, const SiegeOptions& o) {
  json::object classes;
  for (std::size_t role = 0; role < role_count; ++role) {
    const auto r = static_cast<Role>(role);
    std::vector<const Raw*> mine;
    for (const auto& raw : raws)
      if (raw->role == r) mine.push_back(raw.get());
    const bool is_honest = r == Role::honest;
    const std::size_t members = is_honest ? clients.size() : mine.size();
    if (members == 0) continue;
    json::object c;
    c["connections"] = members;
    c["expected_end"] = info(r).expected;
    std::map<std::string, std::uint64_t> first_reason, all_reasons, lines, other_lines, failures, seen, tcp_states;
    std::vector<double> after_open, after_start, seen_after_open;
    std::uint64_t ended_as_expected = 0, not_ended = 0, opened = 0, ready = 0, still_held = 0;
    std::uint64_t errors_in = 0, limited = 0, acked = 0, frames = 0, bytes = 0;
    std::map<std::string, std::uint64_t> error_kinds;
    std::vector<Outcome> outcomes;  // the attackers', for the classes judged by their own rules
    for (std::size_t k = 0; k < members; ++k) {
      const Raw* raw = is_honest ? nullptr : mine[k];
      const auto index = is_honest ? k : raw->index;
      Clock::time_point opened_at = t0;
      const std::string peer = raw ? raw->local : endpoint_text(clients[k]->local_endpoint());
      const bool is_held = !peer.empty() && held.count(peer);
      if (is_held) ++still_held;
      if (raw) outcomes.push_back({raw, "", {}, is_held});
      if (raw) {
        opened_at = raw->upgraded_at != Clock::time_point{} && r == Role::unauthenticated ? raw->upgraded_at : raw->opened_at;
        if (raw->opened_at != Clock::time_point{}) ++opened;
        if (raw->ready) ++ready;
        if (!raw->failure.empty()) ++failures[normalised(raw->failure)];
        if (raw->ready && raw->failure.empty()) {
          if (raw->seen_end.empty()) {
            ++seen["nothing (still open at the end)"];
            if (!raw->tcp_state_at_stop.empty()) ++tcp_states[raw->tcp_state_at_stop];
          } else {
            ++seen[normalised(raw->seen_end)];
            seen_after_open.push_back(seconds_between(opened_at, raw->seen_end_at));
          }
        }
        errors_in += raw->errors;
        limited += raw->limited;
        acked += raw->acked;
        frames += raw->frames;
        bytes += raw->bytes_written;
        for (const auto& [text, n] : raw->error_texts) error_kinds[text] += n;
        if (r == Role::flood_sender) {
          json::array sent;
          for (auto n : raw->flood_sent) sent.push_back(n);
          c["messages_sent_to_each_non_reader"] = std::move(sent);
        }
      } else {
        ++opened;
        ++ready;
        if (states[k].closed) ++seen["close " + std::to_string(states[k].close_code)];
      }
      const auto it = ends.ends.find({static_cast<int>(role), index});
      if (it == ends.ends.end() || it->second.closed.empty()) {
        ++not_ended;
      } else {
        const auto& first = *it->second.closed.front();
        if (raw) {
          outcomes.back().first_reason = first.reason;
          outcomes.back().ended_at = first.at;
        }
        ++first_reason[first.reason];
        if (first.reason == info(r).expected) ++ended_as_expected;
        after_open.push_back(seconds_between(opened_at, first.at));
        after_start.push_back(seconds_between(t0, first.at));
        for (const auto* line : it->second.closed) {
          ++all_reasons[line->reason];
          ++lines[line->text];
        }
      }
      if (it != ends.ends.end())
        for (const auto* line : it->second.other) ++other_lines[line->text];
    }
    c["opened"] = opened;
    c["attacking"] = ready;
    if (!failures.empty()) c["could_not_attack"] = counts_json(failures);
    c["ended_by_server_first_reason"] = counts_json(first_reason);
    c["ended_by_server_all_lines_by_reason"] = counts_json(all_reasons);
    c["end_log_lines"] = counts_json(lines);
    c["other_log_lines"] = counts_json(other_lines);
    c["not_ended"] = not_ended;
    c["ended_as_expected"] = ended_as_expected;
    c["still_held_by_the_server"] = still_held;
    c["seconds_after_open"] = spread(after_open);      // for the unauthenticated: after the upgrade
    c["seconds_after_siege_start"] = spread(after_start);
    c["client_saw"] = counts_json(seen);
    c["client_saw_seconds_after_open"] = spread(seen_after_open);
    if (!tcp_states.empty()) c["socket_at_the_end"] = counts_json(tcp_states);
    if (!is_honest) {
      c["bytes_written"] = bytes;
      c["frames_received"] = frames;
      c["bytes_received"] = std::accumulate(mine.begin(), mine.end(), std::uint64_t{0},
                                            [](std::uint64_t n, const Raw* raw) { return n + raw->bytes_received; });
      c["errors_received"] = errors_in;
      c["too_many_requests_received"] = limited;
      if (!error_kinds.empty()) c["other_errors_received"] = counts_json(error_kinds);
      if (acked) c["messages_acknowledged"] = acked;
    }
    const std::string expected = info(r).expected;
    // Met: every connection ended first by its own limit, and the server no
    // longer holds it at the end (where no limit is meant for it: none ended).
    c["met"] = expected.empty() ? not_ended == members : ended_as_expected == members && still_held == 0;
    // Classes where some connections are meant to go and others to stay, or
    // where staying is not enough, have rules of their own.
    if (r == Role::heavy_requests)
      c["met"] = judge_heavy_requests(c, outcomes, o.max_connections_per_user, o.contact_adds_per_hour);
    if (r == Role::self_syncer) c["met"] = judge_self_syncer(c, outcomes, o.self_sync_messages);
    if (r == Role::connection_crowd) c["met"] = judge_connection_crowd(c, outcomes, o.max_connections_per_user);
    classes[info(r).key] = std::move(c);
  }
  return classes;
}

}  // namespace wrenspeak::bench::siege_detail
