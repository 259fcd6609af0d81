#pragma once
// The siege's figures as JSON: the honest clients' (latency, what was lost),
// the server's memory and operations endpoint over the run, and the goals
// that compare a siege with its calm run.

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "load.hpp"
#include "siege.hpp"
#include "siege_honest.hpp"
#include "siege_sampler.hpp"

namespace wrenspeak::bench::siege_detail {

namespace json = boost::json;

// count, min, p50 and max.
json::object spread(std::vector<double> v);
json::object counts_json(const std::map<std::string, std::uint64_t>& m);
// Adds the numbers of `one` to those of `into`, member by member (objects
// within objects alike).
void add_numbers(json::object& into, const json::object& one);
// Latency percentiles of (due, latency) samples in nanoseconds.
json::object latency_of(std::vector<std::pair<std::int64_t, std::int64_t>> samples);

// What the honest clients did, and what the run's verdict needs of it.
struct HonestFigures {
  json::object json;
  std::uint64_t lost = 0;            // acknowledged, missing from a recipient that caught up
  std::uint64_t unverified = 0;      // acknowledged, to a recipient that could not catch up
  std::uint64_t delivered_live = 0;
};
// `caught_up[k]`: client k has every message of the run, live or synced.
HonestFigures honest_figures(const std::vector<std::unique_ptr<HonestLoop>>& honest,
                             const std::vector<std::unique_ptr<Client>>& clients,
                             const std::vector<HonestState>& states, const std::vector<bool>& caught_up,
                             std::int64_t unanswered, std::size_t fresh_syncs,
                             const std::map<std::string, std::uint64_t>& catch_up_failures, Clock::time_point t0,
                             const SiegeOptions& o);

// The server's RSS over the run (`sampler` stopped), times from `t0`.
json::object memory_json(const json::value& rss_before, std::uint64_t peak_rss, const Sampler& sampler,
                         Clock::time_point t0);
// The last scrape and every one before it (`sampler` stopped).
json::object metrics_json(const std::optional<std::map<std::string, double>>& final_metrics, const Sampler& sampler,
                          Clock::time_point t0);

}  // namespace wrenspeak::bench::siege_detail
