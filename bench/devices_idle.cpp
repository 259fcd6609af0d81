/*
 * Measures what idle connections cost the server: memory per connection, and CPU per connect and
 * authentication. One warm-up connection opens first and the memory baseline is read after it;
 * then the devices connect in two halves, each followed by a quiet second before memory is read.
 * Usage is sampled around the two openings only and added up, so the quiet time between them is
 * not charged to connecting.
 */
#include "devices_idle.hpp"

#include <thread>

#include "load.hpp"
#include "opening.hpp"

namespace wrenspeak::bench {

namespace json = boost::json;
using namespace std::chrono_literals;

json::object idle_connections(const Target& target, const std::vector<DeviceCredentials>& devices,
                              const DeviceCredentials& warm_up, bool as_devices, std::size_t opening_per_thread) {
  Loops loops(target.threads);
  std::vector<std::unique_ptr<Client>> clients;
  json::object result;
  result["connections"] = devices.size();
  result["as_devices"] = as_devices;
  const auto first_request = [&](const DeviceCredentials& d, std::int64_t salt) {
    return as_devices ? device_auth_request(d, target.secret, salt) : auth_request(d.user, target.secret, salt);
  };

  // Its index is one past the last device's, so it collides with none of the clients created
  // below.
  auto first = std::make_unique<Client>(loops[0], devices.size());
  first->user_id = warm_up.user;
  auto warming = open_clients(
      loops, {first.get()}, target, devices.size() + 1, 1, [&](Client&) { return first_request(warm_up, 0); }, false,
      Seconds(30));
  Ignore ignore;
  loops.on_each([&](std::size_t i) {
    if (i == 0) first->listener = &ignore;
  });
  // Takes place 0 in `clients`, so device i sits at place i + 1. The move has to come after the
  // loop call above, which still uses `first`.
  clients.push_back(std::move(first));
  if (warming.failed) {
    result["error"] = "the first connection could not authenticate";
    close_all(loops, clients);
    return result;
  }
  std::this_thread::sleep_for(300ms);
  const auto rss_before = process_rss_bytes(target.pid).value_or(0);

  for (std::size_t i = 0; i < devices.size(); ++i) {
    // The index is the place in `devices`, not in `clients`; the request for each connection is
    // looked up by it.
    clients.push_back(std::make_unique<Client>(loops[i], i));
    clients.back()->user_id = devices[i].user;
  }
  // In two halves: what the second adds is the connections' own memory,
  // without what the first connections of a kind warm up once (statements
  // prepared on the pool's connections, the allocator's caches).
  const std::size_t half = devices.size() / 2;
  // Starts at 1 to skip the warm-up connection. With 5 devices `half` is 2: clients 1 and 2 go
  // first, 3 to 5 second.
  std::vector<Client*> first_half, second_half;
  for (std::size_t i = 1; i < clients.size(); ++i) (i <= half ? first_half : second_half).push_back(clients[i].get());
  // The time limit grows with the load: 10000 connections get 120 + 100 = 220 seconds.
  const auto open_half = [&](const std::vector<Client*>& these) {
    return open_clients(
        loops, these, target, devices.size() + 1, opening_per_thread,
        [&](Client& c) { return first_request(devices[c.index], static_cast<std::int64_t>(c.index % 1000)); }, false,
        Seconds(120 + static_cast<double>(these.size()) / 100));
  };
  // Frames that follow an "auth" (keys_low, devices_changed) are ignored
  // while the connections sit idle.
  const auto idle = [&] {
    // Runs after each half. The `settled` test leaves out the second half's clients during the
    // first call, since they have not been opened yet.
    loops.on_each([&](std::size_t i) {
      for (auto& c : clients)
        if (&c->loop == &loops[i] && c->settled) c->listener = &ignore;
    });
    std::this_thread::sleep_for(1s);
  };
  const auto before = snapshot(target);
  auto opening = open_half(first_half);
  const auto between = snapshot(target);
  idle();
  const auto rss_mid = process_rss_bytes(target.pid).value_or(0);
  // A fresh snapshot, so that the quiet second and the memory reading fall outside both usage
  // intervals.
  const auto resumed = snapshot(target);
  auto rest = open_half(second_half);
  const auto after = snapshot(target);
  idle();
  const auto rss_after = process_rss_bytes(target.pid).value_or(0);
  auto usage = usage_between(before, between);
  const auto second = usage_between(resumed, after);
  usage.wall += second.wall;
  usage.server += second.server;
  usage.database += second.database;
  usage.generator += second.generator;
  usage.server_system += second.server_system;
  usage.generator_system += second.generator_system;
  usage.machine_busy = 0;  // not an average over one window
  usage.machine_iowait = 0;
  const std::size_t ok = opening.ok + rest.ok;
  const double seconds = opening.seconds + rest.seconds;
  // Converts before subtracting, so memory that shrank gives a negative figure instead of a huge
  // unsigned one. Growth from 100,000,000 to 150,000,000 bytes over 1000 connections gives 50,000.
  const auto per = [](std::uint64_t from, std::uint64_t to, std::size_t n) {
    return n > 0 ? (static_cast<double>(to) - static_cast<double>(from)) / static_cast<double>(n) : 0.0;
  };
  result["connect"] = json::object{{"ready", ok}, {"failed", opening.failed + rest.failed}, {"seconds", seconds}};
  result["connections_per_s"] = seconds > 0 ? static_cast<double>(ok) / seconds : 0.0;
  result["rss_before_bytes"] = rss_before;
  result["rss_half_bytes"] = rss_mid;
  result["rss_after_bytes"] = rss_after;
  result["rss_per_connection_bytes"] = per(rss_before, rss_after, ok);
  result["rss_per_connection_second_half_bytes"] = per(rss_mid, rss_after, rest.ok);
  result["usage"] = usage_json(usage);
  result["cost"] = cost_json(usage, static_cast<double>(ok), "connection");
  close_all(loops, clients);
  return result;
}

}  // namespace wrenspeak::bench
