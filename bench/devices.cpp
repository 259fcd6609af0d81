#include "devices.hpp"

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

#include "devices_claims.hpp"
#include "devices_delivery.hpp"
#include "devices_idle.hpp"
#include "devices_setup.hpp"
#include "goals.hpp"

namespace wrenspeak::bench {

namespace json = boost::json;

namespace {

// The accounts, from first_user on: P senders and P recipients
// interleaved, the claimed user, the claimers, the idle users, the idle
// runs' warm-up user, and newcomers who register their first device all at
// the same moment.
struct Accounts {
  std::int64_t first = 1;
  std::size_t pairs = 0, claimers = 0, idle_users = 0;
  std::int64_t sender(std::size_t p) const { return first + static_cast<std::int64_t>(2 * p); }
  std::int64_t recipient(std::size_t p) const { return sender(p) + 1; }
  std::int64_t claimed() const { return first + static_cast<std::int64_t>(2 * pairs); }
  std::int64_t first_claimer() const { return claimed() + 1; }
  std::int64_t idle_user(std::size_t i) const {
    return first_claimer() + static_cast<std::int64_t>(claimers + i);
  }
  std::int64_t warm_up() const { return idle_user(idle_users); }
  std::int64_t newcomer(std::size_t i) const { return warm_up() + 1 + static_cast<std::int64_t>(i); }
  static constexpr std::size_t newcomers = 20;
  std::size_t count() const { return 2 * pairs + 1 + claimers + idle_users + 1 + newcomers; }
};

Accounts accounts_of(const DevicesOptions& o, std::int64_t first) {
  Accounts a;
  a.first = first;
  a.pairs = o.pairs;
  a.claimers = o.claimers;
  const auto each = std::max<std::size_t>(1, o.devices_each);
  a.idle_users = (o.idle_connections + each - 1) / each;
  return a;
}

double mean_of(const std::vector<const json::object*>& runs, std::initializer_list<const char*> path) {
  double sum = 0;
  for (const auto* r : runs) sum += number_at(*r, path);
  return runs.empty() ? 0 : sum / static_cast<double>(runs.size());
}

}  // namespace

std::size_t devices_accounts(const DevicesOptions& o) { return accounts_of(o, 1).count(); }

json::object devices_scenarios(const DevicesRun& run) {
  const auto& o = run.options;
  const auto a = accounts_of(o, run.first_user);
  const auto each = std::max<std::size_t>(1, o.devices_each);
  json::object result;
  result["devices_each"] = each;
  result["first_account"] = a.first;

  // Every device, registered over the protocol on a server of its own.
  std::vector<DeviceWanted> wanted;
  for (std::size_t p = 0; p < a.pairs; ++p)
    for (std::size_t k = 0; k < each; ++k) wanted.push_back({a.recipient(p), 10});
  const auto claimed_at = wanted.size();
  for (std::size_t k = 0; k < each; ++k) wanted.push_back({a.claimed(), 0});
  const auto idle_at = wanted.size();
  for (std::size_t u = 0; u < a.idle_users; ++u)
    for (std::size_t k = 0; k < each; ++k) wanted.push_back({a.idle_user(u), 10});
  wanted.push_back({a.warm_up(), 10});
  run.log("devices: registering " + std::to_string(wanted.size()) + " devices");
  // Presence to contacts (none here): thousands of users logging in to
  // register are told to nobody.
  // One after the other: registrations at the same moment, of different
  // users too, can be refused (see newcomers below).
  auto target = run.start({{"PRESENCE_SCOPE", "contacts"}});
  auto registration = register_devices(target, wanted, 1);
  json::object setup{{"devices", wanted.size()}, {"failed", registration.failed}, {"seconds", registration.seconds}};
  if (registration.failed) setup["error"] = std::to_string(registration.failed) + " devices not registered, the first: " +
                                            registration.first_error;
  // New users registering their first device at the same moment, once
  // each: how many are refused (a figure, not a failure of the run).
  std::vector<DeviceWanted> newcomers;
  for (std::size_t i = 0; i < Accounts::newcomers; ++i) newcomers.push_back({a.newcomer(i), 0});
  const auto at_once = register_devices(target, newcomers, newcomers.size());
  setup["newcomers_at_once"] = json::object{{"users", newcomers.size()},
                                            {"refused", at_once.failed},
                                            {"first_refusal", at_once.first_error}};
  run.stop(setup);
  const bool registered = registration.failed == 0;
  result["setup"] = std::move(setup);
  if (!registered) {
    result["error"] = result["setup"].as_object()["error"];
    return result;
  }
  const auto& d = registration.devices;

  // Direct messages, plain ones on either side of those to devices.
  std::vector<DeliveryPair> pairs;
  for (std::size_t p = 0; p < a.pairs; ++p)
    pairs.push_back({a.sender(p), a.recipient(p),
                     std::vector<DeviceCredentials>(d.begin() + static_cast<long>(p * each),
                                                    d.begin() + static_cast<long>((p + 1) * each))});
  DeliveryOptions delivery_options;
  delivery_options.window = o.window;
  delivery_options.body_size = o.body_size;
  delivery_options.warmup = o.warmup;
  delivery_options.duration = o.duration;
  delivery_options.database_status = run.database_status;
  const std::pair<const char*, DeliveryMode> runs[] = {
      {"plain", DeliveryMode::plain},
      {"copies", DeliveryMode::copies},
      {"to_devices", DeliveryMode::to_devices},
      {"plain_again", DeliveryMode::plain},
  };
  for (const auto& [name, mode] : runs) {
    run.log(std::string("devices: direct messages, ") + name + " (" + std::to_string(a.pairs) + " pairs)");
    auto t = run.start({{"RATE_LIMIT", "0"}});
    delivery_options.mode = mode;
    auto r = delivery(t, pairs, delivery_options);
    run.stop(r);
    result[name] = std::move(r);
  }

  // Concurrent claims of one user's keys.
  {
    run.log("devices: " + std::to_string(o.claimers) + " connections claiming one user's keys at once, " +
            std::to_string(o.claim_rounds) + " rounds");
    std::map<std::string, std::string> settings{{"PRESENCE_SCOPE", "contacts"}, {"WRENSPEAK_LOG", "warn"}};
    // Each claimer claims once a round and once more at the end; the
    // default allowance holds that, a longer run gets a larger one.
    if (o.claim_rounds + 1 > 20) settings["KEYS_CLAIMS_PER_HOUR"] = std::to_string(o.claim_rounds + 1);
    auto t = run.start(settings);
    ClaimOptions c;
    c.target = a.claimed();
    c.devices.assign(d.begin() + static_cast<long>(claimed_at), d.begin() + static_cast<long>(claimed_at + each));
    c.first_claimer = a.first_claimer();
    c.claimers = o.claimers;
    c.rounds = o.claim_rounds;
    auto r = keys_claims(t, c);
    run.stop(r);
    result["claims"] = std::move(r);
  }

  // Idle connections, without and with devices, in turn.
  const std::vector<DeviceCredentials> idle(d.begin() + static_cast<long>(idle_at),
                                            d.begin() + static_cast<long>(idle_at + a.idle_users * each));
  json::array idle_runs;
  for (std::size_t i = 0; i < o.idle_repeats; ++i)
    for (const bool as_devices : {false, true}) {
      run.log("devices: " + std::to_string(idle.size()) + " idle connections " +
              (as_devices ? "as devices" : "without devices"));
      auto t = run.start({{"PRESENCE_SCOPE", "contacts"}});
      auto r = idle_connections(t, idle, d.back(), as_devices, o.opening_per_thread);
      run.stop(r);
      idle_runs.push_back(std::move(r));
    }
  result["idle"] = std::move(idle_runs);

  // The goals, against the same load without devices in the same run.
  std::vector<const json::object*> plain{&result["plain"].as_object(), &result["plain_again"].as_object()};
  const auto& copies = result["copies"].as_object();
  const double plain_cpu = mean_of(plain, {"cost_per_delivery", "server_cpu_us_per_unit"});
  const double plain_rate = mean_of(plain, {"messages_per_s"});
  const double plain_per_commit = mean_of(plain, {"database", "messages_per_commit"});
  const double copy_cpu = number_at(copies, {"cost_per_delivery", "server_cpu_us_per_unit"});
  const double copy_rate = number_at(copies, {"messages_per_s"});
  const double copies_rate = number_at(copies, {"deliveries_per_s"});
  const double copy_per_commit = number_at(copies, {"database", "messages_per_commit"});
  json::array goals;
  const double cpu_ratio = plain_cpu > 0 ? copy_cpu / plain_cpu : 0;
  goals.push_back(goal("server CPU per delivered copy at most 1.2 × per delivered plain message", cpu_ratio,
                       fixed(copy_cpu, 1) + " µs against " + fixed(plain_cpu, 1) + " µs: ×" + fixed(cpu_ratio, 2),
                       cpu_ratio > 0 && cpu_ratio <= 1.2));
  const double rate_ratio = plain_rate > 0 ? copy_rate / plain_rate : 0;
  goals.push_back(goal("messages with 3 copies at least 0.5 × the plain messages per second", rate_ratio,
                       fixed(copy_rate, 0) + " against " + fixed(plain_rate, 0) + " msg/s: ×" + fixed(rate_ratio, 2),
                       rate_ratio >= 0.5));
  const double copies_ratio = plain_rate > 0 ? copies_rate / plain_rate : 0;
  goals.push_back(goal("copies delivered at least 1.5 × the plain messages per second", copies_ratio,
                       fixed(copies_rate, 0) + " copies/s against " + fixed(plain_rate, 0) + " msg/s: ×" +
                           fixed(copies_ratio, 2),
                       copies_ratio >= 1.5));
  // Batching kept: messages with copies share a commit about as much as
  // plain ones do (one commit each would be 1).
  const double commit_ratio = plain_per_commit > 0 ? copy_per_commit / plain_per_commit : 0;
  goals.push_back(goal("batching kept: messages per commit with copies at least half the plain messages'",
                       commit_ratio,
                       fixed(copy_per_commit, 1) + " against " + fixed(plain_per_commit, 1) + " messages per commit: ×" +
                           fixed(commit_ratio, 2),
                       copy_per_commit > 1 && commit_ratio >= 0.5));
  const auto& claims = result["claims"].as_object();
  const double twice = number_at(claims, {"handed_out_twice"});
  goals.push_back(goal("no one-time prekey handed out twice", twice,
                       fixed(number_at(claims, {"keys_handed_out"}), 0) + " handed out, " + fixed(twice, 0) +
                           " twice; " + fixed(number_at(claims, {"claims_per_s"}), 0) + " claims/s",
                       twice == 0 && !claims.contains("error")));
  std::vector<const json::object*> idle_plain, idle_devices;
  for (const auto& r : result["idle"].as_array())
    (r.as_object().at("as_devices").as_bool() ? idle_devices : idle_plain).push_back(&r.as_object());
  // The memory of the connections themselves: what the second half of
  // each crowd added (the first pays for what is warmed up once).
  const double rss_plain = mean_of(idle_plain, {"rss_per_connection_second_half_bytes"});
  const double rss_devices = mean_of(idle_devices, {"rss_per_connection_second_half_bytes"});
  const double rss_plain_all = mean_of(idle_plain, {"rss_per_connection_bytes"});
  const double rss_devices_all = mean_of(idle_devices, {"rss_per_connection_bytes"});
  goals.push_back(goal("RSS per idle device connection at most 256 B more than a plain one", rss_devices - rss_plain,
                       fixed(rss_devices, 0) + " B against " + fixed(rss_plain, 0) + " B: " +
                           (rss_devices >= rss_plain ? "+" : "") + fixed(rss_devices - rss_plain, 0) +
                           " B (the crowds' second halves; over all of each crowd " + fixed(rss_devices_all, 0) +
                           " B against " + fixed(rss_plain_all, 0) + " B)",
                       rss_devices - rss_plain <= 256));
  result["goals"] = std::move(goals);

  // Every part's fault and every server's standard error, where the run's
  // check looks.
  PartFaults faults;
  for (const char* name : {"setup", "plain", "copies", "to_devices", "plain_again", "claims"})
    faults.gather(name, result[name].as_object());
  for (const auto& r : result["idle"].as_array())
    faults.gather(r.as_object().at("as_devices").as_bool() ? "idle as devices" : "idle without devices", r.as_object());
  faults.into(result);
  return result;
}

}  // namespace wrenspeak::bench
