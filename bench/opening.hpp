#pragma once
// What the scenarios share: opening many connections a few at a time until
// the server has answered each one's first request, closing them, the
// counters loop threads bump, and the server's CPU per unit of work.

#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "load.hpp"
#include "proc_stats.hpp"
#include "scenarios.hpp"

namespace wrenspeak::bench {

std::size_t loop_index(Loops& loops, const asio::io_context& loop);

// Counters a loop thread bumps and the main thread reads.
struct Counters {
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<std::int64_t> outstanding{0};
  void reset() {
    completed = 0;
    delivered = 0;
    errors = 0;
    outstanding = 0;
  }
};

template <class PerLoop, class Get>
std::uint64_t total(const std::vector<std::unique_ptr<PerLoop>>& v, Get get) {
  std::uint64_t sum = 0;
  for (const auto& p : v) sum += get(*p);
  return sum;
}

// The server's CPU: the measured process's, and the others' in a cluster.
Snapshot snapshot(const Target& t);

std::function<tcp::endpoint(std::size_t)> endpoints_of(const Target& t);

// Opens one loop's share of the connections, a few at a time, and counts
// them ready once the server has answered their first request (an "auth",
// or for the echo server any frame).
class Opener : public Listener {
 public:
  Opener(std::vector<Client*> mine, std::function<tcp::endpoint(std::size_t)> server, std::size_t total,
         std::size_t limit, std::function<std::string(Client&)> first_request, bool any_reply);

  std::atomic<std::size_t> ok{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::uint64_t> presence{0};           // presence frames seen meanwhile
  std::atomic<std::int64_t> last_presence_ns{0};    // when the latest one arrived

  void start();
  void on_open(Client& c, bool success) override;
  void on_message(Client& c, std::string_view text) override;
  void on_close(Client& c) override;

 private:
  void launch();
  void settle(Client& c, bool success);

  std::vector<Client*> mine_;
  std::function<tcp::endpoint(std::size_t)> server_;
  std::size_t total_;
  std::size_t limit_;
  std::function<std::string(Client&)> first_request_;
  bool any_reply_;
  std::size_t next_ = 0;
};

struct Opening {
  std::vector<std::unique_ptr<Opener>> openers;
  std::size_t ok = 0;
  std::size_t failed = 0;
  double seconds = 0;
  std::uint64_t presence() const {
    return total(openers, [](const Opener& o) { return o.presence.load(); });
  }
};

// Opens `clients` (each on its own loop), at most `limit_per_loop` under way
// per loop, sending each `first_request` once open; `total_connections`
// spreads the source addresses.
Opening open_clients(Loops& loops, const std::vector<Client*>& clients, const Target& target,
                     std::size_t total_connections, std::size_t limit_per_loop,
                     const std::function<std::string(Client&)>& first_request, bool any_reply,
                     Seconds timeout);

void close_all(Loops& loops, std::vector<std::unique_ptr<Client>>& clients);

boost::json::object opening_json(const Opening& o);

double per_unit_us(double cpu_seconds, double units);

// Server and generator CPU per unit of work next to the usage itself.
boost::json::object cost_json(const Usage& usage, double units, std::string_view unit);

// A listener that ignores everything (the fan-out's sender, idle echo clients).
class Ignore : public Listener {
 public:
  void on_message(Client&, std::string_view) override {}
};

}  // namespace wrenspeak::bench
