// The siege: the run itself. Honest pairs are connected and authenticated,
// the attackers built, then both go for the measured window; the attackers
// are dropped, the honest clients catch up, and the figures are gathered
// (siege_report.cpp, siege_ends.cpp).

#include "siege.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "load.hpp"
#include "siege_attackers.hpp"
#include "siege_ends.hpp"
#include "siege_heavy_requests.hpp"
#include "siege_honest.hpp"
#include "siege_log.hpp"
#include "siege_report.hpp"
#include "siege_roles.hpp"
#include "siege_sampler.hpp"
#include "siege_self_syncer.hpp"
#include "support/raw_socket.hpp"

namespace wrenspeak::bench {

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace siege_detail;

std::int64_t siege_users(const SiegeOptions& o) {
  // The non-readers, their sender, the amplifiers, the presence flood, the
  // big messages' client, the heavy requests' account and the one it adds,
  // the self-syncer and the connection crowd.
  return std::max<std::int64_t>(static_cast<std::int64_t>(2 * o.pairs),
                                o.first_attacker_user - 1 +
                                    static_cast<std::int64_t>(o.non_readers + 1 + o.amplifiers + 2 + 4));
}

std::vector<std::int64_t> siege_amplifier_users(const SiegeOptions& o) {
  std::vector<std::int64_t> users;
  const auto first = o.first_attacker_user + static_cast<std::int64_t>(o.non_readers + 1);
  for (std::size_t k = 0; k < o.amplifiers; ++k) users.push_back(first + static_cast<std::int64_t>(k));
  return users;
}

json::object siege(const Target& target, const SiegeServer& server, const SiegeOptions& o) {
  json::object result;
  result["mode"] = o.attack ? "siege" : "calm";
  result["pairs"] = o.pairs;
  result["rate_per_client"] = o.rate_per_client;
  result["body_bytes"] = o.body_size;
  result["duration_s"] = o.duration.count();
  {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    result["loadavg_before"] = one + " " + five + " " + fifteen;
  }

  Registry registry;
  LogWatcher watcher(server.log_from, registry);
  Sampler sampler(target.pid, server.metrics_port);

  // Declared before the connections, so that sockets go before their loops.
  Loops honest_loops(target.threads);
  std::unique_ptr<Loops> attack_loops;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<Raw>> raws;
  std::vector<HonestState> states(2 * o.pairs);
  std::vector<std::unique_ptr<HonestLoop>> honest;
  for (std::size_t i = 0; i < honest_loops.size(); ++i)
    honest.push_back(std::make_unique<HonestLoop>(honest_loops[i], o, states));
  for (std::size_t p = 0; p < o.pairs; ++p) {
    auto& loop = honest_loops[p];
    auto& a = *clients.emplace_back(std::make_unique<Client>(loop, 2 * p));
    auto& b = *clients.emplace_back(std::make_unique<Client>(loop, 2 * p + 1));
    a.user_id = static_cast<std::int64_t>(2 * p + 1);
    b.user_id = static_cast<std::int64_t>(2 * p + 2);
    a.peer = &b;
    b.peer = &a;
    honest[p % honest.size()]->clients.push_back(&a);
    honest[p % honest.size()]->clients.push_back(&b);
  }
  auto honest_total = [&](auto get) {
    std::size_t sum = 0;
    for (const auto& h : honest) sum += get(*h);
    return sum;
  };

  const auto opening = Clock::now();
  honest_loops.on_each([&](std::size_t i) { honest[i]->open_all(target.endpoint, target.secret, registry); });
  wait_until([&] { return honest_total([](const HonestLoop& h) { return h.ready + h.failed; }) >= clients.size(); },
             Seconds(120));
  json::object connect;
  connect["ready"] = honest_total([](const HonestLoop& h) { return h.ready.load(); });
  connect["failed"] = clients.size() - connect["ready"].as_uint64();
  connect["seconds"] = seconds_between(opening, Clock::now());
  result["honest_connect"] = connect;
  if (connect["failed"].as_uint64() > 0) {
    result["error"] = "not every honest client could authenticate";
    honest_loops.on_each([&](std::size_t i) {
      for (Client* c : honest[i]->clients) c->close();
    });
    honest_loops.finish(std::chrono::seconds(2));
    return result;
  }
  // Every login was announced to everyone online: let that settle.
  std::this_thread::sleep_for(1s);
  result["rss_before_bytes"] = process_rss_bytes(target.pid).value_or(0);

  // The attackers, built before the clock starts (the 60 MiB frame is
  // masked once here).
  Attack attack;
  SelfSyncPlan self_sync;
  std::vector<std::unique_ptr<AttackLoop>> attackers;
  if (o.attack) {
    attack.server = target.endpoint;
    attack.secret = target.secret;
    attack.registry = &registry;
    attack.upgrade = testkit::ws_upgrade_request(target.endpoint.port());
    attack_loops = std::make_unique<Loops>(target.threads);
    for (std::size_t i = 0; i < attack_loops->size(); ++i) attackers.push_back(std::make_unique<AttackLoop>());
    std::int64_t user = o.first_attacker_user;
    const auto here = asio::ip::address_v4((127u << 24) | 30u);
    auto add = [&](Role role, std::size_t index, std::int64_t as, asio::ip::address from) {
      auto& r = *raws.emplace_back(std::make_unique<Raw>((*attack_loops)[raws.size()], role, index, as, from));
      return &r;
    };
    // The few that do the most first, then the crowds, each crowd from
    // addresses of its own (250 connections an address).
    for (std::size_t k = 0; k < o.non_readers; ++k) attack.non_readers.push_back(add(Role::non_reader, k, user++, here));
    // Several connections of one sender: each 16 KiB of a message counts as
    // a request, so one connection below the rate fills the non-readers'
    // queues too slowly to beat their idle time-out.
    if (o.non_readers > 0)
      for (std::size_t k = 0; k < o.flood_senders; ++k) add(Role::flood_sender, k, user, here);
    ++user;
    for (std::size_t k = 0; k < o.amplifiers; ++k) add(Role::amplifier, k, user++, here);
    if (o.auth_flood) add(Role::auth_flood, 0, 0, here);
    const auto presence_user = user++;
    if (o.presence_flood) add(Role::presence_flood, 0, presence_user, here);
    const auto big_user = user++;
    if (o.big_message > 0) add(Role::big_message, 0, big_user, here);
    // One account each, every one of its connections alike.
    const auto heavy_user = user++;
    const auto heavy_contact = user++;  // never connects: adding it tells no one
    for (std::size_t k = 0; k < o.heavy_requests; ++k)
      add(Role::heavy_requests, k, heavy_user, here)->conduct = std::make_unique<HeavyRequests>(heavy_contact);
    const auto self_sync_user = user++;
    self_sync.to_store = o.self_sync_messages;
    self_sync.connections = std::max<std::size_t>(1, o.self_sync_connections);
    self_sync.storing = self_sync.connections;
    for (std::size_t k = 0; k < o.self_sync_connections; ++k)
      add(Role::self_syncer, k, self_sync_user, here)->conduct = std::make_unique<SelfSyncer>(self_sync, k);
    const auto crowd_user = user++;
    for (std::size_t k = 0; k < std::max(o.silent, o.unauthenticated); ++k) {
      if (k < o.silent)
        add(Role::silent, k, 0, asio::ip::address_v4((127u << 24) | static_cast<std::uint32_t>(40 + k / 250)));
      if (k < o.unauthenticated)
        add(Role::unauthenticated, k, 0, asio::ip::address_v4((127u << 24) | static_cast<std::uint32_t>(80 + k / 250)));
    }
    for (std::size_t k = 0; k < o.connection_crowd; ++k)
      add(Role::connection_crowd, k, crowd_user,
          asio::ip::address_v4((127u << 24) | static_cast<std::uint32_t>(120 + k / 250)));
    // Raw k runs on loop k (mod the loops), as it was made.
    for (std::size_t k = 0; k < raws.size(); ++k) attackers[k % attackers.size()]->raws.push_back(raws[k].get());

    std::vector<std::string> texts;
    for (std::int64_t k = 0; k < 256; ++k) texts.push_back(auth_request(1, "not the server's secret", k));
    attack.auth_flood = frames_of(texts);
    texts.clear();
    for (int k = 0; k < 512; ++k)
      texts.push_back(std::string(R"({"type":"presence","status":")") + (k % 2 ? "online" : "away") + "\"}");
    attack.presence_flood = frames_of(texts);
    texts.assign(1024, R"({"type":"sync","message_id":0})");
    attack.syncs = frames_of(texts);
    if (o.big_message > 0)
      attack.big = frames_of({R"({"type":"message","to":)" + std::to_string(big_user) + R"(,"encrypted_body":")" +
                              std::string(o.big_message, 'G') + R"(","nonce":"n"})"});
    if (o.self_sync_connections > 0) {
      const auto to_self = R"({"type":"message","to":)" + std::to_string(self_sync_user) + R"(,"encrypted_body":")";
      self_sync.large = frames_of({to_self + std::string(o.self_sync_body, 'S') + R"(","nonce":"n"})"});
      self_sync.small = frames_of({to_self + std::string(64, 's') + R"(","nonce":"n"})"});
    }
    const std::string flood_body(o.flood_body, 'F');
    for (Raw* r : attack.non_readers)
      attack.to_non_reader.push_back(frames_of({R"({"type":"message","to":)" + std::to_string(r->user) +
                                                R"(,"encrypted_body":")" + flood_body + R"(","nonce":"n"})"}));
    attack.flood_rate = o.flood_rate;
    // Twice the bound and then some: more than its queue and both socket
    // buffers can take, unless the log shows the end first.
    attack.flood_cap = (2 * o.max_queue_bytes + (8u << 20)) / std::max<std::size_t>(o.flood_body, 1) + 1;
  }

  // The measured window: honest load for `duration`, attackers from its start.
  const auto t0 = Clock::now() + 500ms;
  const auto t_end = t0 + to_clock(o.duration);
  honest_loops.on_each([&](std::size_t i) { honest[i]->begin(t0, t_end); });
  std::this_thread::sleep_until(t0);
  const auto before = take_snapshot(target.pid, target.database_pid);
  if (o.attack) attack_loops->on_each([&](std::size_t i) { attackers[i]->start(attack, 100); });
  std::this_thread::sleep_until(t_end);
  const auto after = take_snapshot(target.pid, target.database_pid);
  const auto usage = usage_between(before, after);

  // The end of the siege: what the server ended before this counts, and the
  // attackers still connected are dropped here, so that the honest clients'
  // catching up below measures the server, not the attack going on.
  const auto stop_at = Clock::now();
  const auto held = peers_held_by(target.pid);
  const auto final_metrics = sampler.scrape();
  if (attack_loops) {
    attack_loops->on_each([&](std::size_t i) {
      for (Raw* r : attackers[i]->raws) r->stop();
    });
    attack_loops->finish(std::chrono::seconds(2));
  }

  // Every message sent in the window answered, then each client catches up.
  wait_until([&] {
    std::int64_t left = 0;
    for (const auto& h : honest) left += std::max<std::int64_t>(0, h->outstanding.load());
    return left == 0;
  }, Seconds(30));
  std::this_thread::sleep_for(1s);
  std::int64_t first_id = INT64_MAX;
  std::int64_t unanswered = 0;
  honest_loops.on_each([&](std::size_t i) {
    unanswered += std::max<std::int64_t>(0, honest[i]->outstanding.load());
    for (Client* c : honest[i]->clients)
      for (auto id : states[c->index].acked) first_id = std::min(first_id, id);
  });
  const std::int64_t cursor = first_id == INT64_MAX ? 0 : first_id - 1;
  honest_loops.on_each([&](std::size_t i) { honest[i]->begin_sync(cursor); });
  wait_until([&] { return honest_total([](const HonestLoop& h) { return h.synced + h.closed; }) >= clients.size(); },
             Seconds(60));
  const auto peak_rss = process_peak_rss_bytes(target.pid).value_or(0);

  std::vector<bool> synced_live(clients.size());
  honest_loops.on_each([&](std::size_t i) {
    for (Client* c : honest[i]->clients) {
      synced_live[c->index] = states[c->index].synced_all;
      c->close();
    }
  });
  honest_loops.finish(std::chrono::seconds(2));

  // A client the server closed (or whose sync did not finish) catches up on
  // a fresh connection.
  std::vector<bool> caught_up = synced_live;
  std::size_t fresh_syncs = 0;
  std::map<std::string, std::uint64_t> catch_up_failures;
  const auto catch_up_deadline = Clock::now() + 120s;
  for (std::size_t k = 0; k < clients.size(); ++k) {
    if (synced_live[k]) continue;
    ++fresh_syncs;
    if (Clock::now() > catch_up_deadline) {
      ++catch_up_failures["not tried: the catch-ups took over two minutes"];
      continue;
    }
    const auto failure =
        catch_up_on_a_fresh_connection(target.endpoint.port(), clients[k]->user_id, target.secret, cursor, states[k]);
    if (failure.empty())
      caught_up[k] = true;
    else
      ++catch_up_failures[failure];
  }
  watcher.stop();
  sampler.stop();

  auto figures = honest_figures(honest, clients, states, caught_up, unanswered, fresh_syncs, catch_up_failures, t0, o);
  result["honest"] = std::move(figures.json);
  result["usage"] = usage_json(usage);
  result["siege_end_s"] = seconds_between(t0, stop_at);  // ends after this were not counted
  result["memory"] = memory_json(result["rss_before_bytes"], peak_rss, sampler, t0);
  result["metrics"] = metrics_json(final_metrics, sampler, t0);
  const auto ends = ends_by_connection(watcher, registry, stop_at);
  result["log"] = ends.log;
  result["connections"] = classes_json(ends, raws, clients, states, held, t0, o);
  // A lost message fails the run. Under attack, how much got through live
  // (or could be checked) is a figure of the server; without attackers, the
  // bench itself must have worked.
  if (figures.lost > 0)
    result["error"] = std::to_string(figures.lost) + " acknowledged messages never reached their recipient";
  else if (!o.attack && figures.unverified > 0)
    result["error"] = std::to_string(figures.unverified) + " acknowledged messages could not be checked: their recipients " +
                      "could not catch up (" + json::serialize(counts_json(catch_up_failures)) + ")";
  else if (!o.attack && figures.delivered_live == 0)
    result["error"] = "no message was delivered";
  return result;
}

}  // namespace wrenspeak::bench
