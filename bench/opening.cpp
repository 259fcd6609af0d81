/*
 * Opens many connections through a sliding window per loop, closes them, and turns the counts and
 * CPU use into JSON. open_clients splits the clients by loop and gives each loop an Opener; start
 * fills the window, and each client that settles launches the next one. The ok and failed counters
 * are atomic because the calling thread reads them while loop callbacks raise them. The other
 * functions take CPU snapshots and divide usage by units of work.
 */
#include "opening.hpp"

#include <algorithm>

namespace wrenspeak::bench {

namespace json = boost::json;

std::size_t loop_index(Loops& loops, const asio::io_context& loop) {
  for (std::size_t i = 0; i < loops.size(); ++i)
    if (&loops[i] == &loop) return i;
  return 0;
}

Snapshot snapshot(const Target& t) {
  std::vector<pid_t> pids{t.pid};
  pids.insert(pids.end(), t.more_pids.begin(), t.more_pids.end());
  auto s = take_snapshot(pids, t.database_pid);
  if (t.counter) s.counter = t.counter();
  return s;
}

std::function<tcp::endpoint(std::size_t)> endpoints_of(const Target& t) {
  if (t.endpoint_of) return t.endpoint_of;
  // The endpoint is copied into the lambda, so the result stays usable after t is gone.
  return [endpoint = t.endpoint](std::size_t) { return endpoint; };
}

// A limit of 0 becomes 1; otherwise start would launch nothing, and with no settle to launch the
// next client, none would open.
Opener::Opener(std::vector<Client*> mine, std::function<tcp::endpoint(std::size_t)> server, std::size_t total,
               std::size_t limit, std::function<std::string(Client&)> first_request, bool any_reply)
    : mine_(std::move(mine)), server_(std::move(server)), total_(total), limit_(std::max<std::size_t>(1, limit)),
      first_request_(std::move(first_request)), any_reply_(any_reply) {}

void Opener::start() {
  for (std::size_t i = 0; i < limit_; ++i) launch();
}

void Opener::on_open(Client& c, bool success) {
  if (!success) return settle(c, false);
  if (first_request_)
    c.send(first_request_(c));
  else
    settle(c, true);
}

void Opener::on_message(Client& c, std::string_view text) {
  const auto type = string_member(text, "type");
  if (type == "presence") {
    ++presence;
    last_presence_ns.store(to_ns(Clock::now()), std::memory_order_relaxed);
  }
  // Presence is counted before this check, so frames that reach an already settled client still
  // count.
  if (c.settled) return;
  if (any_reply_ || type == "auth_success")
    settle(c, true);
  else if (type == "error")
    settle(c, false);
}

void Opener::on_close(Client& c) {
  if (!c.settled) settle(c, false);
}

void Opener::launch() {
  if (next_ >= mine_.size()) return;
  Client* c = mine_[next_++];
  c->listener = this;
  c->open(server_(c->index), source_address(c->index, total_));
}

void Opener::settle(Client& c, bool success) {
  // Set before close, so an on_close that follows finds the client settled and neither counts it
  // twice nor launches an extra one.
  c.settled = true;
  c.ready = success;
  if (success) {
    ++ok;
  } else {
    ++failed;
    c.close();
  }
  launch();
}

Opening open_clients(Loops& loops, const std::vector<Client*>& clients, const Target& target,
                     std::size_t total_connections, std::size_t limit_per_loop,
                     const std::function<std::string(Client&)>& first_request, bool any_reply,
                     Seconds timeout) {
  std::vector<std::vector<Client*>> per_loop(loops.size());
  for (Client* c : clients) per_loop[loop_index(loops, c->loop)].push_back(c);
  Opening run;
  for (std::size_t i = 0; i < loops.size(); ++i)
    run.openers.push_back(std::make_unique<Opener>(per_loop[i], endpoints_of(target), total_connections,
                                                   limit_per_loop, first_request, any_reply));
  const auto started = Clock::now();
  loops.on_each([&](std::size_t i) { run.openers[i]->start(); });
  auto settled = [&] {
    return total(run.openers, [](const Opener& o) { return o.ok.load() + o.failed.load(); });
  };
  wait_until([&] { return settled() >= clients.size(); }, timeout);
  run.seconds = seconds_between(started, Clock::now());
  run.ok = total(run.openers, [](const Opener& o) { return o.ok.load(); });
  // Clients still waiting at the timeout count as failed: of 1000, with 990 ok, 4 refused and 6
  // silent, this gives 10.
  run.failed = clients.size() - run.ok;
  return run;
}

void close_all(Loops& loops, std::vector<std::unique_ptr<Client>>& clients) {
  loops.on_each([&](std::size_t i) {
    for (auto& c : clients)
      if (&c->loop == &loops[i]) c->close();
  });
  loops.finish();
}

json::object opening_json(const Opening& o) {
  return {{"ready", o.ok}, {"failed", o.failed}, {"seconds", o.seconds}};
}

// 2 CPU seconds over 400000 units give 5 microseconds each; zero units give 0 instead of a
// division by zero.
double per_unit_us(double cpu_seconds, double units) { return units > 0 ? cpu_seconds / units * 1e6 : 0; }

json::object cost_json(const Usage& usage, double units, std::string_view unit) {
  json::object o;
  o["unit"] = unit;
  o["server_cpu_us_per_unit"] = per_unit_us(usage.server, units);
  o["generator_cpu_us_per_unit"] = per_unit_us(usage.generator, units);
  o["database_cpu_us_per_unit"] = per_unit_us(usage.database, units);
  // The key is left out when the counter did not rise.
  if (usage.counter > 0) o["redis_commands_per_unit"] = units > 0 ? usage.counter / units : 0.0;
  return o;
}

}  // namespace wrenspeak::bench
