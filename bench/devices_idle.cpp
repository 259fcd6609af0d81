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

  auto first = std::make_unique<Client>(loops[0], devices.size());
  first->user_id = warm_up.user;
  auto warming = open_clients(
      loops, {first.get()}, target, devices.size() + 1, 1, [&](Client&) { return first_request(warm_up, 0); }, false,
      Seconds(30));
  Ignore ignore;
  loops.on_each([&](std::size_t i) {
    if (i == 0) first->listener = &ignore;
  });
  clients.push_back(std::move(first));
  if (warming.failed) {
    result["error"] = "the first connection could not authenticate";
    close_all(loops, clients);
    return result;
  }
  std::this_thread::sleep_for(300ms);
  const auto rss_before = process_rss_bytes(target.pid).value_or(0);

  for (std::size_t i = 0; i < devices.size(); ++i) {
    clients.push_back(std::make_unique<Client>(loops[i], i));
    clients.back()->user_id = devices[i].user;
  }
  std::vector<Client*> all;
  for (std::size_t i = 1; i < clients.size(); ++i) all.push_back(clients[i].get());
  const auto before = snapshot(target);
  auto opening = open_clients(
      loops, all, target, devices.size() + 1, opening_per_thread,
      [&](Client& c) { return first_request(devices[c.index], static_cast<std::int64_t>(c.index % 1000)); }, false,
      Seconds(120 + static_cast<double>(devices.size()) / 100));
  const auto after = snapshot(target);
  // Frames that follow an "auth" (keys_low, devices_changed) are ignored
  // while the connections sit idle.
  loops.on_each([&](std::size_t i) {
    for (auto& c : clients)
      if (&c->loop == &loops[i]) c->listener = &ignore;
  });
  std::this_thread::sleep_for(1s);
  const auto rss_after = process_rss_bytes(target.pid).value_or(0);
  const auto usage = usage_between(before, after);
  result["connect"] = opening_json(opening);
  result["connections_per_s"] = opening.seconds > 0 ? static_cast<double>(opening.ok) / opening.seconds : 0.0;
  result["rss_before_bytes"] = rss_before;
  result["rss_after_bytes"] = rss_after;
  result["rss_per_connection_bytes"] =
      opening.ok > 0 ? (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / static_cast<double>(opening.ok)
                     : 0.0;
  result["usage"] = usage_json(usage);
  result["cost"] = cost_json(usage, static_cast<double>(opening.ok), "connection");
  close_all(loops, clients);
  return result;
}

}  // namespace wrenspeak::bench
