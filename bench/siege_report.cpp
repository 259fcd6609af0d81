// The siege's figures as JSON, and its goals.

#include "siege_report.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <unordered_set>

#include "scenarios.hpp"

namespace wrenspeak::bench {

namespace json = boost::json;

namespace siege_detail {

// Takes its values by copy, so sorting them here leaves the caller's order alone.
json::object spread(std::vector<double> v) {
  json::object o;
  o["count"] = v.size();
  // With no values there is only a count: front() and back() need an element, and size() - 1 would
  // wrap around.
  if (v.empty()) return o;
  std::sort(v.begin(), v.end());
  o["min"] = v.front();
  // The lower middle value, never an average: of four values index (4 - 1) / 2 = 1, of five index
  // 2.
  o["p50"] = v[(v.size() - 1) / 2];
  o["max"] = v.back();
  return o;
}

// The map hands its keys over in sorted order and the JSON object keeps the order of insertion, so
// the report lists them alphabetically.
json::object counts_json(const std::map<std::string, std::uint64_t>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// Recurses into objects and sums numbers; strings, booleans, arrays and nulls in `one` are passed
// over. Whole numbers are added as unsigned 64-bit values, so they must not be negative: to_number
// throws on one that does not fit.
void add_numbers(json::object& into, const json::object& one) {
  for (const auto& [key, value] : one) {
    if (value.is_object()) {
      auto* inner = into.if_contains(key);
      // Whatever else stood under this key gives way to an empty object. The pointer is taken
      // after the insertion, which may move the members.
      if (!inner || !inner->is_object()) inner = &(into[key] = json::object());
      add_numbers(inner->as_object(), value.as_object());
    } else if (value.is_number()) {
      auto* sum = into.if_contains(key);
      if (!sum || !sum->is_number()) {
        // The first number under a key is copied as it is and keeps its kind. Later a double on
        // either side makes the sum a double: 3 and 0.5 give 3.5.
        into[key] = value;
      } else if (sum->is_double() || value.is_double()) {
        *sum = sum->to_number<double>() + value.to_number<double>();
      } else {
        *sum = sum->to_number<std::uint64_t>() + value.to_number<std::uint64_t>();
      }
    }
  }
}

// Only the second of each pair, the latency, is passed on; the due time serves the caller in
// choosing samples.
json::object latency_of(std::vector<std::pair<std::int64_t, std::int64_t>> samples) {
  std::vector<std::int64_t> ns;
  ns.reserve(samples.size());
  for (const auto& s : samples) ns.push_back(s.second);
  return latency_json(ns);
}

// Load and latency come from the loops' own counters, the fate of each message from comparing
// sender and recipient. `states` and `caught_up` are indexed as `clients` is, and each peer's
// index must be valid in both.
HonestFigures honest_figures(const std::vector<std::unique_ptr<HonestLoop>>& honest,
                             const std::vector<std::unique_ptr<Client>>& clients,
                             const std::vector<HonestState>& states, const std::vector<bool>& caught_up,
                             std::int64_t unanswered, std::size_t fresh_syncs,
                             const std::map<std::string, std::uint64_t>& catch_up_failures, Clock::time_point t0,
                             const SiegeOptions& o) {
  HonestFigures figures;
  std::uint64_t offered = 0, errors = 0, presence = 0;
  std::map<std::string, std::uint64_t> error_texts;
  std::vector<std::pair<std::int64_t, std::int64_t>> samples, acks;
  for (const auto& h : honest) {
    acks.insert(acks.end(), h->acks.begin(), h->acks.end());
    offered += h->offered;
    errors += h->errors;
    presence += h->presence;
    for (const auto& [k, v] : h->error_texts) error_texts[k] += v;
    samples.insert(samples.end(), h->samples.begin(), h->samples.end());
  }
  // Lost: acknowledged, and missing from a recipient that caught up; a
  // recipient that could not catch up leaves its messages unverified.
  std::uint64_t acknowledged = 0, by_sync = 0, closed_by_server = 0;
  // References into the result, so the loop below fills the fields the verdict reads, and the JSON
  // repeats the same counts.
  auto& lost = figures.lost;
  auto& unverified = figures.unverified;
  auto& delivered_live = figures.delivered_live;
  // Takes the first ten lost ids at most, while the count goes on past them.
  json::array lost_examples;
  for (std::size_t k = 0; k < clients.size(); ++k) {
    const auto& mine = states[k];
    const auto& peer = states[clients[k]->peer->index];
    // Sets, because every acknowledged id is looked up in them, and a run can have very many.
    std::unordered_set<std::int64_t> live(peer.live.begin(), peer.live.end());
    std::unordered_set<std::int64_t> synced(peer.synced.begin(), peer.synced.end());
    // Each id lands in exactly one group, and the order of the tests decides which: one that came
    // both live and by sync counts as live. With 1, 2 and 3 acknowledged, 1 live and 1 and 2
    // synced at a peer that caught up, one is live, one by sync and one lost.
    for (const auto id : mine.acked) {
      ++acknowledged;
      if (live.count(id))
        ++delivered_live;
      else if (synced.count(id))
        ++by_sync;
      else if (!caught_up[clients[k]->peer->index])
        ++unverified;
      else if (++lost <= 10)
        lost_examples.push_back(id);
    }
    if (mine.closed) ++closed_by_server;
  }
  json::object& h = figures.json;
  h["offered"] = offered;
  h["acknowledged"] = acknowledged;
  h["unanswered_after_30s"] = unanswered;
  h["errors"] = errors;
  h["error_texts"] = counts_json(error_texts);
  h["delivered_live"] = delivered_live;
  h["reached_only_by_sync"] = by_sync;
  h["lost"] = lost;
  h["unverified"] = unverified;
  if (lost) h["lost_examples"] = lost_examples;
  h["forward_latency"] = latency_of(samples);
  h["sent_latency"] = latency_of(acks);  // until the sender has message_sent
  // Latency in slices of the window, by when each message was due.
  json::array slices;
  // Ten seconds a slice from 30 s up, else a third of the run but at least a second: 60 s gives
  // six slices, 12 s three of 4 s, 2 s two of 1 s.
  const double slice_s = o.duration.count() >= 30 ? 10 : std::max(1.0, o.duration.count() / 3);
  // The small margin keeps rounding from adding a slice at the end, when the summed steps fall
  // just short of the duration.
  for (double from = 0; from < o.duration.count() - 1e-9; from += slice_s) {
    std::vector<std::pair<std::int64_t, std::int64_t>> in;
    const auto lo = to_ns(t0) + static_cast<std::int64_t>(from * 1e9);
    const auto hi = lo + static_cast<std::int64_t>(slice_s * 1e9);
    // The upper bound is left out, so a sample due on a border is counted in one slice only.
    for (const auto& s : samples)
      if (s.first >= lo && s.first < hi) in.push_back(s);
    auto l = latency_of(std::move(in));
    l["from_s"] = from;
    // The last slice may be cut short: a 35 s run ends with one from 30 to 35.
    l["to_s"] = std::min(from + slice_s, o.duration.count());
    slices.push_back(std::move(l));
  }
  h["forward_latency_by_slice"] = std::move(slices);
  h["presence_frames_received"] = presence;
  h["closed_by_server"] = closed_by_server;
  h["caught_up_on_a_fresh_connection"] = fresh_syncs;
  h["catch_up_failures"] = counts_json(catch_up_failures);
  return figures;
}

json::object memory_json(const json::value& rss_before, std::uint64_t peak_rss, const Sampler& sampler,
                         Clock::time_point t0) {
  json::object memory;
  memory["rss_before_bytes"] = rss_before;
  memory["peak_rss_bytes"] = peak_rss;  // VmHWM, the whole life of the process
  // The highest of the periodic samples, so a shorter spike between two of them shows only in the
  // figure above.
  memory["peak_rss_sampled_bytes"] = sampler.max_rss;
  json::array rss_timeline;
  for (const auto& [at, bytes] : sampler.rss) rss_timeline.push_back(json::array{seconds_between(t0, at), bytes});
  memory["rss_timeline"] = std::move(rss_timeline);
  return memory;
}

json::object metrics_json(const std::optional<std::map<std::string, double>>& final_metrics, const Sampler& sampler,
                          Clock::time_point t0) {
  json::object metrics;
  // Without a last scrape "final" is still there, as an empty object.
  if (final_metrics)
    for (const auto& [k, v] : *final_metrics) metrics[k] = v;
  json::array timeline;
  for (const auto& [at, values] : sampler.scrapes) {
    json::object point;
    point["t"] = seconds_between(t0, at);
    for (const auto& [k, v] : values) point[k] = v;
    timeline.push_back(std::move(point));
  }
  // Hides the function's own name from here on.
  json::object metrics_json;
  metrics_json["final"] = std::move(metrics);
  metrics_json["timeline"] = std::move(timeline);
  json::array failed;
  for (const auto at : sampler.failed_scrapes) failed.push_back(seconds_between(t0, at));
  metrics_json["failed_scrapes_at"] = std::move(failed);
  return metrics_json;
}

}  // namespace siege_detail

json::object siege_goals(const json::object& calm, const json::object& siege, const SiegeOptions& o) {
  // Follows a path of keys down from `at`. A missing key, a step through something that is not an
  // object, or a value that is not a number all give 0, so a goal cannot tell a missing figure
  // from a zero.
  auto number = [](const json::object& at, std::initializer_list<const char*> path) -> double {
    const json::value* v = nullptr;
    const json::object* obj = &at;
    for (const char* key : path) {
      if (!obj || !(v = obj->if_contains(key))) return 0;
      obj = v->if_object();
    }
    if (!v) return 0;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return 0;
  };
  json::object goals;
  {
    const double c = number(calm, {"honest", "forward_latency", "p99_ms"});
    const double s = number(siege, {"honest", "forward_latency", "p99_ms"});
    // A calm p99 of 0 means there is nothing to compare with, so the goal is not met and the ratio
    // stays 0. Calm 4 ms and siege 7 ms give a limit of 8, a ratio of 1.75 and a goal met.
    goals["honest_p99"] = {{"calm_ms", c}, {"siege_ms", s}, {"limit_ms", 2 * c}, {"ratio", c > 0 ? s / c : 0.0},
                           {"met", c > 0 && s <= 2 * c}};
  }
  {
    const double c = number(calm, {"memory", "peak_rss_bytes"});
    const double s = number(siege, {"memory", "peak_rss_bytes"});
    // The self-syncer's connections count: each is sent pages up to half the
    // queue bound, with its own large messages live beside them. (A message
    // over MAX_MESSAGE_BYTES is never held: the big messages' sender is not
    // flooded.)
    const std::size_t flooded = o.non_readers + o.amplifiers + o.self_sync_connections;
    // A fixed 64 MiB plus one full queue for each flooded connection: 100 of them with a bound of
    // 1 MiB may add 164 MiB.
    const double limit = 64.0 * (1 << 20) + static_cast<double>(o.max_queue_bytes) * static_cast<double>(flooded);
    goals["rss_growth"] = {{"calm_peak_bytes", c}, {"siege_peak_bytes", s}, {"growth_bytes", s - c},
                           {"flooded_connections", flooded}, {"limit_bytes", limit}, {"met", s - c <= limit}};
  }
  {
    // Unchecked messages (a recipient that could not catch up) leave it open.
    const double c = number(calm, {"honest", "lost"});
    const double s = number(siege, {"honest", "lost"});
    const double unchecked = number(calm, {"honest", "unverified"}) + number(siege, {"honest", "unverified"});
    // Three unchecked messages and none lost still leave the goal unmet.
    goals["acknowledged_lost"] = {{"calm", c}, {"siege", s}, {"unchecked", unchecked},
                                  {"met", c == 0 && s == 0 && unchecked == 0}};
  }
  json::object each;
  bool all = true;
  if (const auto* classes = siege.if_contains("connections"); classes && classes->is_object()) {
    for (const auto& [key, value] : classes->as_object()) {
      const auto& c = value.as_object();
      // The honest connections are meant to stay, so they have a goal of their own below.
      if (key == "honest") continue;
      // Every other class must bring a boolean "met"; at() and as_bool() throw otherwise.
      const bool met = c.at("met").as_bool();
      all = all && met;
      each[key] = met;
    }
  }
  goals["attackers_ended_by_their_limit"] = {{"each", std::move(each)}, {"met", all}};
  // A pair is two connections, so 50 pairs need exactly 100 that were not ended.
  const bool honest_untouched = number(siege, {"connections", "honest", "not_ended"}) == 2.0 * static_cast<double>(o.pairs);
  goals["honest_connections_untouched"] = {{"met", honest_untouched}};
  return goals;
}

}  // namespace wrenspeak::bench
