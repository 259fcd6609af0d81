// wrenspeak-bench: sets up a database, starts the server (and the echo
// ceiling) once per scenario, runs the scenarios and writes their figures
// as one JSON document. bench/run.sh drives it and turns the JSON into the
// results table and plot.
//
//   wrenspeak-bench all [options]        every scenario (see --help)
//   wrenspeak-bench db-ceiling [options] only the database ceiling

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "db_ceiling.hpp"
#include "devices.hpp"
#include "ha.hpp"
#include "load.hpp"
#include "proc_stats.hpp"
#include "push.hpp"
#include "scenarios.hpp"
#include "siege.hpp"
#include "support/command.hpp"
#include "support/http_client.hpp"
#include "support/redis_server.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

// POSIX leaves this declaration to the program. EchoProcess passes it to posix_spawn so that the
// child gets the same environment.
extern char** environ;

namespace wrenspeak::bench {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The defaults quoted here are written out by hand; the ones that take effect are the arguments of
// pick(), number() and count() in run_all and run_ceiling, so a change there needs the same change
// here.
const char* const usage_text = R"(usage: wrenspeak-bench all|db-ceiling [--option value]...

  --admin-url URL        MariaDB account allowed to create databases
                         (default: $WRENSPEAK_TEST_DB_ADMIN_URL)
  --db-pid PID           mariadbd's process id, for its CPU use
  --out FILE             write the JSON here (default: standard output)
  --smoke                about a second per scenario, only to prove it works
  --scenarios LIST       comma-separated: direct,relay,capacity,storm,scope,auth,
                         sync,cluster,devices,push,siege,ha (default: all of them)
  --threads N            load generator threads (default 2)
  --pairs N              scenarios 1 and 2: sender-recipient pairs (50)
  --window N             scenario 1: messages in flight per sender (2)
  --relay-window N       scenario 2: frames in flight per sender (4)
  --relay-rate N         scenario 2: frames per second in all on a fixed schedule
                         (open loop) instead of the window (0: closed loop)
  --body-size N          scenario 1: encrypted_body bytes (128)
  --duration S           measured seconds of scenarios 1, 2, 5 (10)
  --warmup S             unmeasured seconds before them (2)
  --sweep LIST           offered rates for the latency curve, as fractions of
                         the closed-loop rate (0.25,0.5,0.75,1.0,1.25,1.5,2.0)
  --sweep-duration S     seconds per offered rate (5)
  --ceiling-duration S   seconds of each database ceiling (8)
  --connections N        scenarios 3 and 4: idle connections (5000;
                         50000 and more work: sources spread over 127.0.0.x)
  --fanout-repeats N     scenario 4: presence changes (20)
  --idle-duration S      scenario 3: seconds the connections then stay idle, the
                         server's CPU measured (0: not measured)
  --storm-users N        scenario 3b: distinct users logging in (1000)
  --opening N            scenarios 3, 3b, 3c: handshakes under way per thread (64)
  --scope-users LIST     scenario 3c: crowds, each run with presence to everyone
                         and to contacts (5000,18000)
  --scope-modes LIST     scenario 3c: everyone,contacts (both)
  --scope-contacts N     scenario 3c: mutual contacts of each user (20)
  --scope-repeats N      scenario 3c: logins and changes of one user (20)
  --auth-connections N   scenario 5: connections sending "auth" (20)
  --sync-stored N        scenario 6: stored messages one client syncs (10000)
  --devices-pairs N      devices: senders, each to a recipient with 3 devices (50)
  --devices-claimers N   devices: connections claiming one user's keys at once (200)
  --devices-claim-rounds N  devices: rounds of claims, keys uploaded before each (10)
  --devices-connections N   devices: idle connections, 3 per user (as --connections)
  --devices-idle-repeats N  devices: idle runs without and with devices, in turn (2)
  --push-devices N       push: offline devices, each sent one message (10000)
  --push-senders N       push: connections sending those messages (20)
  --push-coalesced N     push: messages to one offline device within 5 s (100)
  --push-repeats N       push: each part without and with push, in turn (2)
  --ha-senders N         ha: senders on two processes while the Galera writer is killed (10)
  --ha-before-kill S     ha: seconds of steady sending before each kill (4)
  --siege-pairs N        siege: honest pairs, each end sending 1 message a second (200)
  --siege-duration S     siege: seconds of honest load, attackers alongside (90)
  --siege-attackers LIST siege: which attackers (default all, or none): silent,
                         unauthenticated,non-readers,amplifiers,auth-flood,
                         presence-flood,big-messages,heavy-requests,
                         self-syncer,connection-crowd
  --siege-silent N       siege: TCP connections that never upgrade (2000)
  --siege-unauthenticated N  siege: upgraded ones that never authenticate (2000)
  --siege-non-readers N  siege: flooded non-readers (20)
  --siege-amplifiers N   siege: sync amplifiers (20)
  --siege-big-mib N      siege: MiB of each big message (60)
  --siege-heavy N        siege: connections of the heavy requests' account (20)
  --siege-self-sync N    siege: large messages the self-syncer stores and syncs (200)
  --siege-crowd N        siege: connections of the connection crowd's account (1000)
  --siege-log-dir DIR    siege: keep the servers' logs there (siege-calm.log,
                         siege.log) for a closer look
  --server-wrapper CMD   run the server under CMD (e.g. "/usr/bin/perf record -g")
  --metrics              give the server METRICS_ADDR and scrape /metrics once
                         a second while it runs, as Prometheus would

db-ceiling only:
  --url URL              the database, as DATABASE_URL (schema and users 1..N)
  --work message|auth    which pair of statements (default message)
  --connections N        connections, one thread each (10)
  --duration S           seconds (5)
  --users N              users taking part (2)
  --ping-first           ping before each statement, as the server's pool does
)";

using Options = std::map<std::string, std::string>;

std::string option(const Options& o, const std::string& name, const std::string& fallback) {
  auto it = o.find(name);
  return it == o.end() ? fallback : it->second;
}
// std::stod throws both for text without a number and for one out of range; either way the message
// names the option, and main prints it and exits with 1.
double number(const Options& o, const std::string& name, double fallback) {
  auto it = o.find(name);
  if (it == o.end()) return fallback;
  try {
    return std::stod(it->second);
  } catch (...) {
    throw std::runtime_error("--" + name + " needs a number, not '" + it->second + "'");
  }
}
std::size_t count(const Options& o, const std::string& name, std::size_t fallback) {
  // The value goes through a double and the cast drops any fraction, so 2.9 counts as 2.
  return static_cast<std::size_t>(number(o, name, static_cast<double>(fallback)));
}
std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  // Empty parts are dropped: "a,,b" gives a and b, and an empty text gives an empty list rather
  // than one empty name.
  while (std::getline(in, part, by))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t filled = 0;
  while (filled < bytes) {
    // getrandom may deliver fewer bytes than asked for, or -1 when a signal interrupts it, so the
    // loop goes on from where it stands until the buffer is full.
    const auto n = ::getrandom(raw.data() + filled, bytes - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two digits, the high half first: 0x2f gives "2f", so 32 bytes make a text of
  // 64 characters. The unsigned type keeps the shift from producing a negative index.
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Waits until something listens on TCP port `port` (IPv4). Read from
// /proc/net/tcp rather than by connecting: a probe connection that never
// completes a WebSocket handshake would be logged by the server as an error.
bool listening(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  char wanted[8];
  // The kernel prints ports as four upper-case hex digits after a colon: port 8080 is looked for
  // as ":1F90". Colon, digits and terminator take six of the eight characters.
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // 0A is the kernel's code for a listening socket. Comparing the last five characters of a
    // local address such as 0100007F:1F90 matches the port on whatever address it is bound to.
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
  }
  return false;
}

bool wait_listening(std::uint16_t port, const std::function<bool()>& alive, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Asking alive() in each round ends the wait as soon as the process has exited, instead of
  // sitting out the timeout; the caller sees false in both cases.
  while (Clock::now() < deadline && alive()) {
    if (listening(port)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The echo server, as a child process of its own (its CPU and memory are
// read from /proc like the real server's).
class EchoProcess {
 public:
  explicit EchoProcess(std::uint16_t port) {
    // posix_spawn wants an argv of writable pointers, so the path and the port are kept in local
    // strings. They only need to last until the call returns, because the child has its own copy
    // by then.
    std::string binary = WRENSPEAK_ECHO_BINARY;
    std::string port_text = std::to_string(port);
    char* argv[] = {binary.data(), port_text.data(), nullptr};
    if (::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv, environ) != 0)
      throw std::runtime_error("cannot start " + binary);
  }
  // Kills and then reaps the child, so no zombie stays behind. When the spawn fails the
  // constructor throws and this never runs, which matters because kill with a pid of -1 would
  // signal every process the user may signal.
  ~EchoProcess() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  bool alive() const {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs. The call that finds it dead also
    // reaps it; later calls then return -1, which is not 0 either, so the answer stays false.
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// What the scenarios of one run have in common. It is filled once at the start of run_all and then
// passed by const reference, so servers started one after another share the database and the token
// secret.
struct Setup {
  Options options;
  std::string database_url;
  std::string secret;
  pid_t database_pid = 0;
  unsigned threads = 2;
  std::vector<std::string> wrapper;
  bool metrics = false;
};

// Scrapes the operations endpoint once a second, as Prometheus would, until
// stopped; counts the scrapes and the time they took.
class Scraper {
 public:
  // thread_ is declared last, so the mutex, the condition and the counters are ready before run()
  // touches them. Moving it up in the class would break that.
  explicit Scraper(std::uint16_t port) : thread_([this, port] { run(port); }) {}
  ~Scraper() { stop(); }
  void stop() {
    {
      // The flag changes under the mutex so that run() cannot test it, miss the notification and
      // then sleep a full second more. A scrape already under way is finished before the join
      // returns.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void report(json::object& into) {
    // Once the thread is joined the counters no longer change and can be read without the lock.
    // Calling stop() again from the destructor is harmless because of the joinable test.
    stop();
    json::object o;
    o["scrapes"] = scrapes_;
    o["failed"] = failed_;
    // Failed scrapes add no time, so the mean is over successful ones: 3 scrapes taking 12 ms in
    // all report 4 ms whatever the number of failures. Without a success it is 0.
    o["mean_ms"] = scrapes_ ? total_ms_ / static_cast<double>(scrapes_) : 0.0;
    into["metrics_scrapes"] = std::move(o);
  }

 private:
  void run(std::uint16_t port) {
    std::unique_lock lock(mutex_);
    // wait_for returns false when the second has passed and true once stopping_ is set, so a
    // timeout leads to a scrape and a stop ends the loop. The first scrape comes a second after
    // the start.
    while (!wake_.wait_for(lock, 1s, [&] { return stopping_; })) {
      // The lock is let go during the request; otherwise stop() would block on the mutex for as
      // long as the answer takes.
      lock.unlock();
      const auto started = Clock::now();
      const auto r = testkit::http_get(port, "/metrics", 5s);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      lock.lock();
      if (r && r->status == 200) {
        ++scrapes_;
        total_ms_ += ms;
      } else {
        ++failed_;
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::size_t scrapes_ = 0;
  std::size_t failed_ = 0;
  double total_ms_ = 0;
  std::thread thread_;
};

// Scenarios that drive one connection harder than a person can (hundreds of
// requests a second each) turn the per-connection request rate off; every
// other limit keeps its default.
const std::map<std::string, std::string> unthrottled{{"RATE_LIMIT", "0"}};
// Scenarios that connect one account thousands of times (idle capacity,
// fan-out, authentication) let it hold them all.
const std::map<std::string, std::string> one_account{{"MAX_CONNECTIONS_PER_USER", "0"}};

std::map<std::string, std::string> with(std::map<std::string, std::string> a,
                                        const std::map<std::string, std::string>& b) {
  // std::map::insert leaves existing keys alone, so where both maps hold a setting the one from a
  // wins.
  a.insert(b.begin(), b.end());
  return a;
}

// A fresh server for one scenario, so no scenario inherits another's state.
struct Server {
  std::uint16_t port = 0;
  std::uint16_t metrics_port = 0;  // with --metrics, or when asked for
  std::unique_ptr<testkit::ServerProcess> process;
  // Members are destroyed in reverse order, so the scraper's thread ends before the process it
  // asks is taken down. Keep it after process.
  std::unique_ptr<Scraper> scraper;  // with --metrics
};

// Picks free ports, builds the environment, starts the process and returns only once the port
// listens, so a caller can connect at once. A server that dies or stays silent becomes an
// exception carrying its output.
Server start_server(const Setup& s, const std::map<std::string, std::string>& extra = {},
                    bool metrics_endpoint = false) {
  Server server;
  server.port = testkit::free_port();
  // WRENSPEAK_LOG stays unset unless `extra` sets it: production logging
  // (errors only).
  std::map<std::string, std::string> env{{"DATABASE_URL", s.database_url},
                                         {"JWT_SECRET", s.secret},
                                         {"WS_HOST", "127.0.0.1"},
                                         {"WS_PORT", std::to_string(server.port)}};
  // Settings in extra replace the ones above, which is how a caller can point a server at another
  // database. WS_PORT must stay out of it: the wait below and the callers' targets use
  // server.port.
  for (const auto& [key, value] : extra) env[key] = value;
  const auto metrics_port = testkit::free_port();
  // The endpoint is opened for --metrics, or for a scenario that reads the counters itself;
  // server.metrics_port stays 0 otherwise. Only --metrics also starts the scraper further down.
  if (s.metrics || metrics_endpoint) {
    env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metrics_port);
    server.metrics_port = metrics_port;
  }
  server.process = std::make_unique<testkit::ServerProcess>(env, std::string{}, s.wrapper);
  // Under a wrapper the server may start much more slowly, so it is given three times as long.
  const auto timeout = s.wrapper.empty() ? 40s : 120s;
  if (!wait_listening(server.port, [&] { return server.process->running(); }, timeout))
    throw std::runtime_error("the server did not start:\n" + server.process->output());
  // Started after the wait, so that the server's start-up does not show as failed scrapes.
  if (s.metrics) server.scraper = std::make_unique<Scraper>(metrics_port);
  return server;
}

// Describes one process on the loopback address. Scenarios over several processes begin with this
// target and then add endpoint_of, more_pids and a counter themselves.
Target target_of(const Setup& s, std::uint16_t port, pid_t pid) {
  Target t;
  t.endpoint = tcp::endpoint(asio::ip::address_v4::loopback(), port);
  t.pid = pid;
  t.database_pid = s.database_pid;
  t.threads = s.threads;
  t.secret = s.secret;
  return t;
}

void stop_server(Server& server, json::object& into) {
  // The scraper is ended first; scraping on while the server goes down would count failures that
  // say nothing about it.
  if (server.scraper) server.scraper->report(into);
  // A polite stop first, so a profiler wrapped around the server can write
  // its results; then whatever is left is killed. The whole process group:
  // a wrapper script does not pass the signal on to the server.
  ::kill(-server.process->pid(), SIGTERM);
  server.process->wait_exit(60s);
  server.process->kill();
  // Anything the server wrote (errors only) goes with the figures.
  const auto output = server.process->output();
  // Keeps the last 2000 characters: an output of 2500 is cut from position 500, which can fall
  // inside a line. check() allows for such a first line. The key is left out when nothing was
  // written.
  if (!output.empty()) into["server_stderr_tail"] = output.substr(output.size() > 2000 ? output.size() - 2000 : 0);
}

// Stops every server of a scenario; what they wrote goes into `into`, one
// tail after another.
void stop_servers(std::vector<Server>& servers, json::object& into) {
  std::string tails;
  for (auto& server : servers) {
    // stop_server writes to a fixed key, so each server gets an object of its own; with a shared
    // one the last tail would replace those before it. Only the error output is carried over to
    // the result.
    json::object tail;
    stop_server(server, tail);
    if (const auto* t = tail.if_contains("server_stderr_tail")) tails += std::string(t->as_string()) + "\n";
  }
  if (!tails.empty()) into["server_stderr_tail"] = tails;
}

// Follows the keys down through nested objects, for example closed_loop and then messages_per_s.
// An absent key, a step that is not an object or a value that is not a number all give 0, so a
// caller who must tell absent from zero asks contains() first.
double get_number(const json::object& o, std::initializer_list<const char*> path) {
  const json::value* v = nullptr;
  const json::object* at = &o;
  for (const char* key : path) {
    if (!at) return 0;
    v = at->if_contains(key);
    if (!v) return 0;
    at = v->if_object();
  }
  if (!v) return 0;
  // Boost.JSON stores doubles, signed and unsigned integers as separate kinds, and get_double on
  // an integer would be wrong, so each kind is converted by itself.
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return 0;
}

// A divisor of 0 is what get_number gives for a scenario that did not run; the ratio is then 0
// instead of infinity or NaN.
double ratio(double a, double b) { return b > 0 ? a / b : 0; }

json::object ceiling_json(CeilingResult r, const char* unit) {
  json::object o;
  if (!r.error.empty()) o["error"] = r.error;
  o["operations"] = r.operations;
  o["per_s"] = r.usage.wall > 0 ? static_cast<double>(r.operations) / r.usage.wall : 0.0;
  o["unit"] = unit;
  o["latency"] = latency_json(r.latencies_ns);
  o["usage"] = usage_json(r.usage);
  // CPU seconds over operations, scaled to microseconds: 0.5 s for 10000 operations is 50 per
  // unit. Without operations the figure is 0, which avoids the division.
  o["database_cpu_us_per_unit"] = r.operations ? r.usage.database / static_cast<double>(r.operations) * 1e6 : 0.0;
  o["client_cpu_us_per_unit"] = r.operations ? r.usage.generator / static_cast<double>(r.operations) * 1e6 : 0.0;
  return o;
}

void log_step(const std::string& what) {
  std::cerr << "bench: " << what << std::endl;
}

// Commands Redis has run so far (INFO stats).
double redis_commands(const testkit::RedisServer& redis) {
  // The counter runs from the start of Redis, so one reading means little by itself; it is the
  // difference of two readings around a run that counts. strtod stops at the end of the number,
  // and an absent line gives 0.
  const auto info = redis.command({"INFO", "stats"});
  const std::string key = "total_commands_processed:";
  const auto at = info.find(key);
  if (at == std::string::npos) return 0;
  // Less the INFO that asked.
  return std::strtod(info.c_str() + at + key.size(), nullptr) - 1;
}

// Calls of one command so far (INFO commandstats), e.g. "evalsha".
double redis_calls(const testkit::RedisServer& redis, const std::string& command) {
  const auto info = redis.command({"INFO", "commandstats"});
  // The colon closes the command's name, so asking for eval does not find the line of evalsha.
  // Redis lists a command only after its first call, hence the 0 when there is no line.
  const std::string key = "cmdstat_" + command + ":calls=";
  const auto at = info.find(key);
  return at == std::string::npos ? 0 : std::strtod(info.c_str() + at + key.size(), nullptr);
}

// 7: three processes on one Redis against one process. The same pairs and
// load as scenario 1: on one process without Redis; on three processes with
// each pair's recipient on the process after its sender's (every delivery
// crosses Redis); and on three processes with each pair within one process
// (no delivery should touch Redis). Direct messages closed loop, then open
// loop at a tenth, a quarter and half of the one process's closed-loop
// rate; typing relay closed loop, then open loop at a tenth of the one
// process's relay rate (the hop alone, no database on the way). Each result
// also counts the commands Redis ran.
void cluster_comparison(const Setup& s, DirectOptions direct, const RelayOptions& relay_options,
                        const CapacityOptions& capacity, json::object& results) {
  // direct is a copy, so clearing its rates here leaves the caller's options as they were. This
  // first run derives its open-loop rates from its own closed-loop rate.
  direct.offered_rates.clear();
  direct.sweep = {0.1, 0.25, 0.5};
  RelayOptions open_relay = relay_options;
  {
    auto server = start_server(s, unthrottled);
    const auto target = target_of(s, server.port, server.process->pid());
    auto one = direct_messages(target, direct);
    results["cluster_one_process_relay"] = relay(target, relay_options, false);
    // Can only be set after the closed-loop relay has run: 40000 frames a second there give an
    // offered rate of 4000, used here and again by both cluster layouts.
    open_relay.rate = 0.1 * get_number(results["cluster_one_process_relay"].as_object(), {"frames_per_s"});
    results["cluster_one_process_relay_open"] = relay(target, open_relay, false);
    // Stopped after the relay runs as well, so that the error output of all three lands in the
    // direct-message result, which is moved away on the next line.
    stop_server(server, one);
    results["cluster_one_process"] = std::move(one);
  }
  const double rate = get_number(results["cluster_one_process"].as_object(), {"closed_loop", "messages_per_s"});
  // Absolute rates from here on, so the three processes face the load the single one had: 8000
  // messages a second there become 800, 2000 and 4000 here, whatever their own closed loop
  // reaches.
  direct.offered_rates = {0.1 * rate, 0.25 * rate, 0.5 * rate};

  testkit::RedisServer redis;
  struct Layout {
    const char* name;
    std::size_t (*process)(std::size_t client);  // clients 2p and 2p+1 are pair p
  };
  // For pair 2, clients 4 and 5, the split layout gives (2 + 0) % 3 = 2 and (2 + 1) % 3 = 0, two
  // different processes; the local one gives 2 for both. Neither lambda captures anything, which
  // lets them convert to the plain function pointer in Layout.
  const Layout layouts[] = {
      {"cluster_split", [](std::size_t i) { return (i / 2 + i % 2) % 3; }},
      {"cluster_local", [](std::size_t i) { return (i / 2) % 3; }},
  };
  for (const auto& layout : layouts) {
    log_step(std::string("7: ") + layout.name);
    std::vector<Server> servers;
    for (int k = 0; k < 3; ++k) servers.push_back(start_server(s, with(unthrottled, {{"REDIS_URL", redis.url()}})));
    auto target = target_of(s, servers[0].port, servers[0].process->pid());
    std::vector<tcp::endpoint> ends;
    for (const auto& server : servers) ends.emplace_back(asio::ip::address_v4::loopback(), server.port);
    target.endpoint_of = [ends, place = layout.process](std::size_t i) { return ends[place(i)]; };
    // The target itself names the first process; the other two and Redis are added here so that
    // the set-up is not judged by a third of its processes.
    target.more_pids = {servers[1].process->pid(), servers[2].process->pid(), redis.pid()};
    // Redis counts the commands a script runs too: a route is EVALSHA,
    // ZREVRANGE and PUBLISH.
    target.counter = [&redis] { return redis_commands(redis); };

    auto r = direct_messages(target, direct);
    // Redis' own CPU per route, over the whole relay run (warm-up included
    // on both sides of the division).
    const double routes_before = redis_calls(redis, "evalsha");
    const double redis_cpu_before = process_cpu_seconds(redis.pid()).value_or(0);
    auto rl = relay(target, relay_options, false);
    // Redis keeps counting across layouts, so both the calls and the CPU time are taken as
    // differences from the readings before the run.
    const double routes = redis_calls(redis, "evalsha") - routes_before;
    const double redis_cpu = process_cpu_seconds(redis.pid()).value_or(0) - redis_cpu_before;
    rl["redis_routes"] = routes;
    rl["redis_cpu_s"] = redis_cpu;
    // With few routes the quotient would be mostly background work, so it is left out below a
    // thousand, as can happen when pairs stay within one process. For example 2.5 CPU seconds over
    // 50000 routes are 50 microseconds each.
    if (routes > 1000) rl["redis_cpu_us_per_route"] = redis_cpu / routes * 1e6;
    auto open = relay(target, open_relay, false);

    // The servers serve all three runs and are stopped once; what they wrote goes with the
    // direct-message result, so this must come before r is moved.
    stop_servers(servers, r);
    results[layout.name] = std::move(r);
    results[std::string(layout.name) + "_relay"] = std::move(rl);
    results[std::string(layout.name) + "_relay_open"] = std::move(open);
  }

  // Idle connections on one process of two, the presence changes made on
  // the other: memory per connection with REDIS_URL, and a fan-out that
  // crosses Redis once per change.
  log_step("7: idle connections and presence fan-out across two processes");
  std::vector<Server> servers;
  for (int k = 0; k < 2; ++k) servers.push_back(start_server(s, with(one_account, {{"REDIS_URL", redis.url()}})));
  auto target = target_of(s, servers[0].port, servers[0].process->pid());
  const tcp::endpoint here(asio::ip::address_v4::loopback(), servers[0].port);
  const tcp::endpoint there(asio::ip::address_v4::loopback(), servers[1].port);
  // Client numbers start at 0, so with 5000 idle connections they are 0 to 4999 and this one is
  // 5000. That client alone is sent to the second process below.
  const auto changer = capacity.connections;  // the scenario's last client
  target.endpoint_of = [here, there, changer](std::size_t i) { return i == changer ? there : here; };
  target.more_pids = {servers[1].process->pid(), redis.pid()};
  target.counter = [&redis] { return redis_commands(redis); };
  auto r = capacity_and_fanout(target, capacity, false);
  stop_servers(servers, r);
  results["cluster_capacity"] = std::move(r);
}

// A scenario that could not do its work (a crashed server, connections that
// failed, no throughput) fails the run, so the smoke run catches it.
bool check(const json::object& results) {
  // Problems are logged and the checks go on, so one run names all it finds; the result only
  // decides the exit status in run_all.
  bool ok = true;
  auto fail = [&](const std::string& what) {
    log_step("FAILED: " + what);
    ok = false;
  };
  // The presence scope's runs: every login and change reached exactly its
  // receivers.
  if (const auto* runs = results.if_contains("presence_scope")) {
    for (const auto& run : runs->as_array()) {
      const auto& r = run.as_object();
      const auto name = "presence_scope " + std::string(r.at("mode").as_string()) + " " +
                        std::to_string(r.at("users").to_number<std::int64_t>());
      if (r.contains("error")) fail(name + ": " + json::serialize(r.at("error")));
      if (get_number(r, {"storm", "connect", "failed"}) > 0) fail(name + ": connections failed");
      for (const char* phase : {"login", "change"}) {
        // get_number would read an absent phase as 0 and the comparison below would call at() on
        // it, so its absence is reported first and the rest skipped.
        if (!r.contains(phase)) {
          fail(name + ": no " + phase + " phase");
          continue;
        }
        if (get_number(r, {phase, "incomplete"}) > 0) fail(name + ": " + phase + " incomplete");
        // Both too few and too many frames fail: in a crowd of 60 with presence to everyone, a
        // login has to reach 59 connections a round.
        if (get_number(r, {phase, "frames_per_round"}) != get_number(r, {"receivers_per_change"}))
          fail(name + ": " + phase + " reached " + json::serialize(r.at(phase).at("frames_per_round")) +
               " connections a round, not " + json::serialize(r.at("receivers_per_change")));
      }
    }
  }
  for (const auto& [name, value] : results) {
    const auto* scenario = value.if_object();
    // The presence scope's result is an array and was handled above; the loop looks at objects
    // only.
    if (!scenario) continue;
    if (const auto* error = scenario->if_contains("error")) fail(std::string(name) + ": " + json::serialize(*error));
    if (get_number(*scenario, {"connect", "failed"}) > 0)
      fail(std::string(name) + ": " + json::serialize(scenario->at("connect")) + " connections failed");
    // Scenarios report different figures, so a key is judged only where it is present. The
    // contains() test matters because get_number gives 0 for an absent key as well, which would
    // fail every scenario that does not measure it.
    for (const char* key : {"frames_per_s", "auths_per_s", "per_s", "connections_per_s", "presence_frames"})
      if (scenario->contains(key) && get_number(*scenario, {key}) <= 0) fail(std::string(name) + ": no " + key);
    if (scenario->contains("closed_loop") && get_number(*scenario, {"closed_loop", "messages_per_s"}) <= 0)
      fail(std::string(name) + ": no messages");
    if (get_number(*scenario, {"fanout", "incomplete"}) > 0) fail(std::string(name) + ": fan-out incomplete");
    // Without WRENSPEAK_LOG the server writes only errors (or dies with a
    // message). Connections the generator drops or probes are expected errors.
    if (const auto* tail = scenario->if_contains("server_stderr_tail")) {
      const std::string_view text = tail->as_string();
      std::size_t start = 0;
      // Walks the tail line by line; a last line without a newline ends at the text's end. start
      // then moves past the size and the loop is over.
      while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto line = text.substr(start, end - start);
        const bool expected = line.find("] Connection error for ") != std::string_view::npos ||
                              line.find("] WebSocket handshake failed: ") != std::string_view::npos;
        // The tail may begin in the middle of a line, so its first line is let through when it
        // lacks the opening bracket of a log entry. Further down such a line counts as a failure,
        // since a dying process writes that way.
        const bool cut_short = start == 0 && !line.starts_with('[');  // the tail's first line
        if (!line.empty() && !expected && !cut_short)
          fail(std::string(name) + ": the server wrote to standard error: " + std::string(line));
        start = end + 1;
      }
    }
  }
  return ok;
}

// Reads the options, creates the database and the accounts, runs the wanted scenarios in a fixed
// order and gathers their figures in results. The ratios are computed from these at the end, the
// document is written, and only then is it checked. Options are validated before the database is
// created, so a bad name there costs nothing.
int run_all(const Options& o) {
  const bool smoke = o.count("smoke") > 0;
  // An option given by the user wins in both modes; the smoke flag only chooses between the two
  // defaults.
  auto pick = [&](const char* name, double full, double quick) { return number(o, name, smoke ? quick : full); };

  Setup s;
  s.options = o;
  s.threads = static_cast<unsigned>(pick("threads", 2, 2));
  s.database_pid = static_cast<pid_t>(number(o, "db-pid", 0));
  // Made anew for each run. The servers get it as JWT_SECRET and the generator signs its tokens
  // with it, so both sides must take it from s.
  s.secret = random_hex(32);
  // Cut at spaces with no regard to quotes, so an argument of the wrapper cannot itself contain a
  // space.
  if (o.count("server-wrapper")) s.wrapper = split(o.at("server-wrapper"), ' ');
  s.metrics = o.count("metrics") > 0;

  DirectOptions direct;
  direct.pairs = static_cast<std::size_t>(pick("pairs", 50, 4));
  direct.window = static_cast<std::size_t>(pick("window", 2, 2));
  direct.body_size = static_cast<std::size_t>(pick("body-size", 128, 128));
  direct.warmup = Seconds(pick("warmup", 2, 0.2));
  direct.duration = Seconds(pick("duration", 10, 0.5));
  direct.sweep_duration = Seconds(pick("sweep-duration", 5, 0.3));
  for (const auto& f : split(option(o, "sweep", smoke ? "0.5" : "0.25,0.5,0.75,1.0,1.25,1.5,2.0"), ','))
    direct.sweep.push_back(std::stod(f));

  RelayOptions relay_options;
  // The relay takes its pairs and times from the direct scenario, so changing --pairs, --warmup or
  // --duration moves both together.
  relay_options.pairs = direct.pairs;
  relay_options.window = static_cast<std::size_t>(pick("relay-window", 4, 4));
  relay_options.warmup = direct.warmup;
  relay_options.duration = direct.duration;
  relay_options.rate = pick("relay-rate", 0, 0);

  CapacityOptions capacity;
  capacity.connections = static_cast<std::size_t>(pick("connections", 5000, 200));
  capacity.fanout_repeats = static_cast<std::size_t>(pick("fanout-repeats", 20, 3));
  capacity.opening_per_thread = static_cast<std::size_t>(pick("opening", 64, 64));
  capacity.idle = Seconds(pick("idle-duration", 0, 0));
  const std::size_t storm_users = static_cast<std::size_t>(pick("storm-users", 1000, 50));
  std::vector<std::size_t> scope_users;
  for (const auto& n : split(option(o, "scope-users", smoke ? "60" : "5000,18000"), ','))
    scope_users.push_back(static_cast<std::size_t>(std::stoul(n)));
  const auto scope_modes = split(option(o, "scope-modes", "everyone,contacts"), ',');
  for (const auto& mode : scope_modes)
    if (mode != "everyone" && mode != "contacts") throw std::runtime_error("--scope-modes: everyone or contacts, not '" + mode + "'");
  const auto scope_contacts = static_cast<std::size_t>(pick("scope-contacts", 20, 4));
  const auto scope_repeats = static_cast<std::size_t>(pick("scope-repeats", 20, 3));

  AuthOptions auth;
  auth.connections = static_cast<std::size_t>(pick("auth-connections", 20, 4));
  auth.warmup = direct.warmup;
  auth.duration = direct.duration;
  const Seconds ceiling_duration(pick("ceiling-duration", 8, 0.5));

  std::set<std::string> wanted;
  SyncOptions sync;
  sync.stored = static_cast<std::size_t>(pick("sync-stored", 10000, 500));

  DevicesOptions devices_options;
  // Unless set by themselves, the device figures follow the plain scenarios' numbers, which keeps
  // the two comparable. The casts are there because pick() works in doubles.
  devices_options.pairs = static_cast<std::size_t>(pick("devices-pairs", static_cast<double>(direct.pairs), 4));
  devices_options.window = direct.window;
  devices_options.body_size = direct.body_size;
  devices_options.warmup = direct.warmup;
  devices_options.duration = direct.duration;
  devices_options.claimers = static_cast<std::size_t>(pick("devices-claimers", 200, 20));
  devices_options.claim_rounds = static_cast<std::size_t>(pick("devices-claim-rounds", 10, 2));
  devices_options.idle_connections =
      static_cast<std::size_t>(pick("devices-connections", static_cast<double>(capacity.connections), 60));
  devices_options.idle_repeats = static_cast<std::size_t>(pick("devices-idle-repeats", 2, 1));
  devices_options.opening_per_thread = capacity.opening_per_thread;

  PushOptions push_options;
  push_options.devices = static_cast<std::size_t>(pick("push-devices", 10000, 40));
  push_options.senders = static_cast<std::size_t>(pick("push-senders", 20, 4));
  push_options.coalesced = static_cast<std::size_t>(pick("push-coalesced", 100, 10));
  push_options.coalesce_span = Seconds(smoke ? 1 : 5);
  push_options.repeats = static_cast<std::size_t>(pick("push-repeats", 2, 1));
  push_options.drain = Seconds(smoke ? 10 : 30);
  // Starts from the direct-message options but drops the open-loop rates, leaving the closed loop
  // alone.
  push_options.relay = direct;
  push_options.relay.sweep.clear();
  push_options.relay.offered_rates.clear();

  HaOptions ha_options;
  // A copy of the plain direct options. The silence limit keeps its default from HaOptions, and
  // sentinels is set later, once the server's help text has been read.
  ha_options.direct = direct;
  ha_options.failover_senders = static_cast<std::size_t>(pick("ha-senders", 10, 4));
  ha_options.before_kill = Seconds(pick("ha-before-kill", 4, 1));
  ha_options.after_normal = Seconds(smoke ? 1 : 3);
  // A smoke run that meets a failover that does not end stays short.
  ha_options.give_up = Seconds(smoke ? 20 : 60);
  ha_options.finish = Seconds(smoke ? 5 : 30);

  for (const auto& name : split(option(o, "scenarios", "direct,relay,capacity,storm,scope,auth,sync,cluster,devices,push,ha,siege"), ','))
    wanted.insert(name);

  // The siege runs with every limit at its default. A smoke run only proves
  // that it works: a few seconds, a few of each attacker, and time limits
  // short enough for their ends to happen within it (the request rate's
  // 10 seconds over it cannot be shortened, so the floods outlast it).
  SiegeOptions siege_options;
  siege_options.pairs = static_cast<std::size_t>(pick("siege-pairs", 200, 10));
  siege_options.duration = Seconds(pick("siege-duration", 90, 4));
  siege_options.silent = static_cast<std::size_t>(pick("siege-silent", 2000, 20));
  siege_options.unauthenticated = static_cast<std::size_t>(pick("siege-unauthenticated", 2000, 20));
  siege_options.non_readers = static_cast<std::size_t>(pick("siege-non-readers", 20, 2));
  siege_options.amplifiers = static_cast<std::size_t>(pick("siege-amplifiers", 20, 2));
  // The product is formed as a double before the cast, so a part of a MiB works too: 0.5 gives
  // 524288 bytes.
  siege_options.big_message = static_cast<std::size_t>(pick("siege-big-mib", 60, 6) * (1 << 20));
  // A few past MAX_CONNECTIONS_PER_USER in a smoke run, so that some are replaced.
  siege_options.heavy_requests = static_cast<std::size_t>(pick("siege-heavy", 20, 12));
  siege_options.self_sync_messages = static_cast<std::size_t>(pick("siege-self-sync", 200, 8));
  siege_options.connection_crowd = static_cast<std::size_t>(pick("siege-crowd", 1000, 20));
  // The honest pairs use accounts 1 to 2 × pairs, so with 200 pairs the other siege accounts begin
  // at 401 and share none with them.
  siege_options.first_attacker_user = static_cast<std::int64_t>(2 * siege_options.pairs + 1);
  {
    const auto attackers = split(option(o, "siege-attackers",
                                        "silent,unauthenticated,non-readers,amplifiers,auth-flood,presence-flood,big-messages,"
                                        "heavy-requests,self-syncer,connection-crowd"), ',');
    // The name none is accepted and matches none of the tests below, so alone it turns every kind
    // off.
    const std::set<std::string> chosen(attackers.begin(), attackers.end());
    for (const auto& name : chosen)
      if (name != "none" && !std::set<std::string>{"silent", "unauthenticated", "non-readers", "amplifiers", "auth-flood",
                                 "presence-flood", "big-messages", "heavy-requests", "self-syncer",
                                 "connection-crowd"}.count(name))
        throw std::runtime_error("--siege-attackers: unknown attacker '" + name + "'");
    // A kind that was not chosen is turned off by setting its count or size to 0, the two floods
    // by their flags. This happens before the connection count below, which then no longer
    // includes those kinds.
    if (!chosen.count("silent")) siege_options.silent = 0;
    if (!chosen.count("unauthenticated")) siege_options.unauthenticated = 0;
    if (!chosen.count("non-readers")) siege_options.non_readers = 0;
    if (!chosen.count("amplifiers")) siege_options.amplifiers = 0;
    siege_options.auth_flood = chosen.count("auth-flood") > 0;
    siege_options.presence_flood = chosen.count("presence-flood") > 0;
    if (!chosen.count("big-messages")) siege_options.big_message = 0;
    if (!chosen.count("heavy-requests")) siege_options.heavy_requests = 0;
    if (!chosen.count("self-syncer")) siege_options.self_sync_connections = 0;
    if (!chosen.count("connection-crowd")) siege_options.connection_crowd = 0;
  }
  // The siege follows the server's log while it runs, so it needs more than the errors the other
  // scenarios leave it at.
  std::map<std::string, std::string> siege_env{{"WRENSPEAK_LOG", "info"}};
  if (smoke) {
    siege_env["HANDSHAKE_TIMEOUT"] = "1";
    siege_env["AUTH_TIMEOUT"] = "1";
    siege_env["PING_INTERVAL"] = "1";
    siege_env["IDLE_TIMEOUT"] = "2";
  }
  const std::size_t siege_connections =
      wanted.count("siege") ? 2 * siege_options.pairs + siege_options.silent + siege_options.unauthenticated +
                                  siege_options.heavy_requests + siege_options.self_sync_connections +
                                  siege_options.connection_crowd + 64
                            : 0;

  // Every connection is a descriptor here and one in the server, which
  // inherits this limit.
  const std::size_t scope_connections =
      wanted.count("scope") ? *std::max_element(scope_users.begin(), scope_users.end()) + scope_repeats : 0;
  const std::size_t devices_connections = wanted.count("devices") ? devices_options.idle_connections + 3 : 0;
  // Must come before the first server starts, since children inherit the limit. The largest
  // scenario decides: 18000 scope users and 20 repeats ask for 2 × 18020 = 36040, and 40136 with
  // the margin.
  const auto descriptors = raise_descriptor_limit(
      std::max({2 * capacity.connections, 2 * siege_connections, 2 * scope_connections, 2 * devices_connections}) +
      4096);
  // The system may grant less than was asked. That is only a warning, because connections that
  // then fail are counted by the scenario and caught by check().
  if (descriptors < std::max({capacity.connections, siege_connections, scope_connections}) + 1024)
    log_step("warning: descriptor limit " + std::to_string(descriptors) + " is too low for " +
             std::to_string(capacity.connections) + " connections");

  const std::string admin = option(o, "admin-url", std::getenv("WRENSPEAK_TEST_DB_ADMIN_URL") ? std::getenv("WRENSPEAK_TEST_DB_ADMIN_URL") : "");
  if (admin.empty()) throw std::runtime_error("no --admin-url and no WRENSPEAK_TEST_DB_ADMIN_URL");
  ::setenv("WRENSPEAK_TEST_DB_ADMIN_URL", admin.c_str(), 1);
  // create() takes no arguments; the administrator's URL is handed on through the environment
  // variable set just above.
  auto db = testkit::TestDatabase::create();
  s.database_url = db->url();
  // The last user stays free of every other scenario's messages (the sync
  // scenario's).
  const std::size_t users = std::max<std::size_t>(
      {2 * direct.pairs, storm_users, 2, wanted.count("scope") ? scope_connections : 0,
       wanted.count("siege") ? static_cast<std::size_t>(siege_users(siege_options)) + 1 : 0});
  // The device scenarios' accounts come after them all, in no other scenario.
  const std::size_t device_accounts = wanted.count("devices") ? devices_accounts(devices_options) : 0;
  // The replicated set-ups' after those, then the push scenarios'.
  const std::size_t ha_accounts_wanted = wanted.count("ha") ? ha_accounts(ha_options) : 0;
  const std::size_t push_accounts_wanted = wanted.count("push") ? push_accounts(push_options) : 0;
  // The accounts form consecutive blocks: the shared ones from 1 to users, then devices, ha and
  // push. A block is empty when its scenario is not wanted. The first_user values further down add
  // up the same counts in the same order, so a new block has to be added in both places.
  const std::size_t accounts = users + device_accounts + ha_accounts_wanted + push_accounts_wanted;
  log_step("creating " + std::to_string(accounts) + " users");
  // Inserts up to 1000 rows per statement, with explicit ids because the scenarios refer to users
  // by number. For 18020 accounts that is 19 statements, the last one with ids 18001 to 18020.
  for (std::size_t first = 1; first <= accounts; first += 1000) {
    std::string sql = "INSERT INTO users (id, username) VALUES ";
    for (std::size_t id = first; id < first + 1000 && id <= accounts; ++id) {
      if (id != first) sql += ',';
      // The numbered placeholder is used twice, so id 7 gives (7,'user7').
      sql += fmt::format("({0},'user{0}')", id);
    }
    db->exec(sql);
  }

  json::object doc;
  doc["mode"] = smoke ? "smoke" : "full";
  doc["mariadb_version"] = db->value("SELECT VERSION()").value_or("?");
  doc["innodb_buffer_pool_size"] = db->value("SELECT @@innodb_buffer_pool_size").value_or("?");
  doc["innodb_log_file_size"] = db->value("SELECT @@innodb_log_file_size").value_or("?");
  doc["innodb_flush_log_at_trx_commit"] = db->value("SELECT @@innodb_flush_log_at_trx_commit").value_or("?");
  doc["generator_threads"] = s.threads;
  doc["metrics_endpoint"] = s.metrics;
  cpu_set_t cores;
  CPU_ZERO(&cores);
  // The CPU mask is inherited by child processes, so this process's own count describes the
  // server's too. If the call fails usable is 0 and the text below falls back to one.
  const int usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
  doc["server_workers_and_pool"] = fmt::format("{} I/O threads (one per core it may run on), 10 database connections",
                                               std::max(1, usable));
  doc["opening_per_thread"] = capacity.opening_per_thread;
  doc["limits_turned_off"] = "RATE_LIMIT=0 for the direct-message, relay, authentication and cluster scenarios "
                             "(each connection sends hundreds of requests a second); MAX_CONNECTIONS_PER_USER=0 for "
                             "the idle capacity, fan-out and authentication scenarios (one account, thousands of "
                             "connections); every other limit at its default (the siege: every limit at its default)";
  json::object results;
  // The clock starts once the accounts exist, so elapsed_s leaves out the time spent creating
  // them.
  const auto overall = Clock::now();

  if (wanted.count("direct")) {
    // Each on a fresh server.
    const auto run_direct = [&](const char* step, const char* key, const DirectOptions& options) {
      log_step(step);
      auto server = start_server(s, unthrottled);
      auto r = direct_messages(target_of(s, server.port, server.process->pid()), options);
      // stop_server still writes into r, so r may only be moved into the results afterwards.
      stop_server(server, r);
      results[key] = std::move(r);
    };
    run_direct("1: direct messages through the database", "direct_messages", direct);
    // The same closed loop with a client_id on every message: the price of
    // sending once (each stored, checked against the unique key). Then once
    // more without, after it: the first run of a fresh database pays for
    // its warming up, so the run with them is compared with its neighbours.
    auto closed_loop_only = direct;
    // Without fractions and fixed rates no open-loop runs follow, since only the closed-loop
    // figures of these two repeats are compared.
    closed_loop_only.sweep.clear();
    closed_loop_only.offered_rates.clear();
    auto with_ids = closed_loop_only;
    with_ids.client_ids = true;
    run_direct("1: direct messages, each with a client_id", "direct_messages_client_id", with_ids);
    run_direct("1: direct messages without a client_id, again", "direct_messages_again", closed_loop_only);

    log_step("1: database ceiling (INSERT + delivery UPDATE on 10 connections)");
    // Runs the statements straight against the database while no server of this benchmark is up,
    // so the database's CPU time belongs to this work alone. Body size and accounts match the
    // direct scenario, or the ratio of the two would compare different work.
    CeilingOptions c;
    c.database_url = s.database_url;
    c.work = CeilingWork::message;
    c.duration = std::chrono::duration_cast<std::chrono::milliseconds>(ceiling_duration);
    c.body_size = direct.body_size;
    c.users = static_cast<std::int64_t>(2 * direct.pairs);
    results["direct_messages_db_ceiling"] = ceiling_json(run_db_ceiling(c, s.database_pid), "message");
    log_step("1: database ceiling with a ping before each statement (as the pool lends connections)");
    c.ping_first = true;
    results["direct_messages_db_ceiling_with_ping"] = ceiling_json(run_db_ceiling(c, s.database_pid), "message");
  }

  if (wanted.count("relay")) {
    log_step("2: typing relay");
    auto server = start_server(s, unthrottled);
    auto r = relay(target_of(s, server.port, server.process->pid()), relay_options, false);
    stop_server(server, r);
    results["relay"] = std::move(r);

    log_step("2: echo server ceiling");
    const auto port = testkit::free_port();
    // Lives until the end of this block, so its destructor kills the echo server after the relay
    // run and before the next scenario begins.
    EchoProcess echo(port);
    if (!wait_listening(port, [&] { return echo.alive(); }, 20s)) throw std::runtime_error("echo server did not start");
    results["relay_echo_ceiling"] = relay(target_of(s, port, echo.pid()), relay_options, true);
  }

  if (wanted.count("capacity")) {
    log_step("3+4: " + std::to_string(capacity.connections) + " idle connections, presence fan-out");
    auto server = start_server(s, one_account);
    auto r = capacity_and_fanout(target_of(s, server.port, server.process->pid()), capacity, false);
    stop_server(server, r);
    results["capacity"] = std::move(r);

    log_step("3: echo server ceiling for idle connections");
    const auto port = testkit::free_port();
    // Measures the same connections against a server that only echoes, so the difference in memory
    // and connect rate is what the real server adds.
    EchoProcess echo(port);
    if (!wait_listening(port, [&] { return echo.alive(); }, 20s)) throw std::runtime_error("echo server did not start");
    results["capacity_echo_ceiling"] = capacity_and_fanout(target_of(s, port, echo.pid()), capacity, true);
  }

  if (wanted.count("storm")) {
    log_step("3b: login storm of " + std::to_string(storm_users) + " distinct users");
    // All limits stay at their defaults, because the storm's users are distinct and no account
    // needs more than its share of connections.
    auto server = start_server(s);
    auto r = login_storm(target_of(s, server.port, server.process->pid()), storm_users,
                         capacity.opening_per_thread);
    stop_server(server, r);
    results["login_storm"] = std::move(r);
  }

  if (wanted.count("scope")) {
    // Each user's mutual contacts are its neighbours on a ring of the
    // crowd's accounts, the rows written as the system that issues tokens
    // would; the same crowd with presence to everyone beside them.
    json::array runs;
    for (const auto n : scope_users) {
      // Half the contacts lie on each side of the ring, so k must be even, and it may not exceed n
      // - 1 or both sides would reach the same neighbour. 21 wanted contacts in a crowd of 5000
      // become 20; in a crowd of 4 the limit is 3, made even: 2.
      const std::size_t k = std::min(scope_contacts - scope_contacts % 2, n - 1 - (n - 1) % 2);
      // The ring depends on the size of the crowd, so rows of the crowd before it would leave
      // users with contacts the expected count does not know.
      db->exec("DELETE FROM contacts");
      std::string sql;
      std::size_t rows = 0;
      for (std::size_t u = 1; u <= n; ++u)
        for (std::size_t d = 1; d <= k / 2; ++d) {
          // Wraps round the ring: in a crowd of 60 the neighbour one step after user 60 is (59 +
          // 1) % 60 + 1 = 1. Going forward only is enough, as the next line writes both
          // directions.
          const std::size_t v = (u - 1 + d) % n + 1;
          sql += fmt::format("{}({},{}),({},{})", rows == 0 ? "" : ",", u, v, v, u);
          // Sends a statement when 10000 rows have gathered, and whatever is left with the last
          // pair. A crowd of 5000 with 20 contacts makes 5000 × 10 × 2 = 100000 rows in ten
          // statements.
          if ((rows += 2) >= 10000 || (u == n && d == k / 2)) {
            db->exec("INSERT IGNORE INTO contacts (user_id, contact_id) VALUES " + sql);
            sql.clear();
            rows = 0;
          }
        }
      for (const auto& mode : scope_modes) {
        log_step("3c: login storm and fan-out of " + std::to_string(n) + " users, presence to " + mode);
        auto server = start_server(s, {{"PRESENCE_SCOPE", mode}}, true);
        PresenceScopeOptions p;
        p.users = n;
        // The number of connections a change must reach: the k contacts, or everyone but the user.
        // check() compares the measured frames with it.
        p.receivers = mode == "contacts" ? k : n - 1;
        p.repeats = scope_repeats;
        p.opening_per_thread = capacity.opening_per_thread;
        // Reads the server's own counter of dropped frames, which is why the metrics endpoint was
        // asked for above even without --metrics. The port is copied into the lambda; a failed
        // request reads as 0.
        p.frames_dropped = [port = server.metrics_port] {
          const auto r = testkit::http_get(port, "/metrics", 10s);
          return r && r->status == 200 ? testkit::sample_value(r->body, "wrenspeak_frames_dropped_total").value_or(0) : 0.0;
        };
        auto r = presence_scope(target_of(s, server.port, server.process->pid()), p);
        stop_server(server, r);
        // Added after the scenario returns, because check() names a failed run by its mode and
        // users.
        r["mode"] = mode;
        r["contacts_each"] = k;
        runs.push_back(std::move(r));
      }
    }
    results["presence_scope"] = std::move(runs);
  }

  if (wanted.count("auth")) {
    log_step("5: authentication rate");
    // Both limits have to go: each connection repeats auth far faster than the request rate
    // allows, and all of them belong to one account.
    auto server = start_server(s, with(unthrottled, one_account));
    auto r = auth_rate(target_of(s, server.port, server.process->pid()), auth);
    stop_server(server, r);
    results["auth"] = std::move(r);

    log_step("5: database ceiling (username lookup + status UPDATE on 10 connections)");
    CeilingOptions c;
    c.database_url = s.database_url;
    c.work = CeilingWork::auth;
    c.duration = std::chrono::duration_cast<std::chrono::milliseconds>(ceiling_duration);
    c.users = 1;  // the scenario's single account
    results["auth_db_ceiling"] = ceiling_json(run_db_ceiling(c, s.database_pid), "auth");
    log_step("5: database ceiling with a ping before each statement (as the pool lends connections)");
    c.ping_first = true;
    results["auth_db_ceiling_with_ping"] = ceiling_json(run_db_ceiling(c, s.database_pid), "auth");
    results["token_verification"] = verify_rate(s.secret, Seconds(smoke ? 0.2 : 1.0));
  }

  if (wanted.count("sync")) {
    log_step("6: sync of " + std::to_string(sync.stored) + " stored messages");
    // Stored before the server starts, as if sent while the user was away; the
    // last user takes part in no other scenario's messages.
    sync.user = static_cast<std::int64_t>(users);
    const std::string body(direct.body_size, 'b');
    // The rows go in by thousands, so 10000 messages are ten statements. User 2 is the sender; the
    // account count is never below 2, so it exists.
    for (std::size_t first = 0; first < sync.stored; first += 1000) {
      std::string sql = "INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce) VALUES ";
      for (std::size_t i = first; i < first + 1000 && i < sync.stored; ++i)
        sql += fmt::format("{}(2, {}, '{}', 'nonce-{}')", i == first ? "" : ",", sync.user, body, i);
      db->exec(sql);
    }
    auto server = start_server(s);
    auto r = sync_catch_up(target_of(s, server.port, server.process->pid()), sync);
    stop_server(server, r);
    results["sync"] = std::move(r);
  }

  if (wanted.count("cluster")) {
    log_step("7: three processes on one Redis against one process");
    cluster_comparison(s, direct, relay_options, capacity, results);
  }

  if (wanted.count("devices")) {
    DevicesRun run;
    run.options = devices_options;
    run.first_user = static_cast<std::int64_t>(users + 1);
    // Holds one server at a time for the two callbacks below, which is why a start has to be
    // followed by a stop before the next start.
    Server current;
    run.start = [&](const std::map<std::string, std::string>& settings) {
      current = start_server(s, settings);
      return target_of(s, current.port, current.process->pid());
    };
    run.stop = [&](json::object& into) { stop_server(current, into); };
    run.database_status = [&](const std::string& name) {
      // MariaDB lists these names in upper case, so the name is converted first. The lambda takes
      // an unsigned char because toupper is undefined for negative values. A name without a row
      // gives 0.
      std::string upper = name;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      const auto v = db->value("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = '" +
                               upper + "'");
      return v ? std::strtod(v->c_str(), nullptr) : 0.0;
    };
    run.log = log_step;
    auto r = devices_scenarios(run);
    // The plain scenarios of this run, for reference beside the device
    // scenarios' own plain runs.
    json::object beside;
    const auto copy = [&](const char* name, const char* scenario, std::initializer_list<const char*> path) {
      // The path begins with the scenario's own name since the lookup starts at results. A
      // scenario that was not run adds no entry, where get_number alone would have put a
      // misleading 0.
      if (results.contains(scenario)) beside[name] = get_number(results, path);
    };
    copy("direct_messages_per_s", "direct_messages", {"direct_messages", "closed_loop", "messages_per_s"});
    copy("direct_server_cpu_us_per_message", "direct_messages",
         {"direct_messages", "closed_loop", "cost", "server_cpu_us_per_unit"});
    copy("relay_frames_per_s", "relay", {"relay", "frames_per_s"});
    copy("relay_server_cpu_us_per_frame", "relay", {"relay", "cost", "server_cpu_us_per_unit"});
    copy("idle_connections", "capacity", {"capacity", "connect", "ready"});
    copy("idle_rss_per_connection_bytes", "capacity", {"capacity", "rss_per_connection_bytes"});
    copy("fanout_server_cpu_us_per_frame", "capacity", {"capacity", "fanout", "cost", "server_cpu_us_per_unit"});
    if (!beside.empty()) r["plain_scenarios"] = std::move(beside);
    results["devices"] = std::move(r);
  }

  if (wanted.count("push")) {
    PushRun run;
    run.options = push_options;
    // The push accounts come after those of ha although push runs first; the order of the blocks
    // counts here, not the order of the runs.
    run.first_user = static_cast<std::int64_t>(users + device_accounts + ha_accounts_wanted + 1);
    Server current;
    run.start = [&](const std::map<std::string, std::string>& settings) {
      current = start_server(s, settings);
      return target_of(s, current.port, current.process->pid());
    };
    run.stop = [&](json::object& into) { stop_server(current, into); };
    run.exec = [&](const std::string& sql) { db->exec(sql); };
    run.log = log_step;
    // The process id in the name keeps two benchmarks on one machine from sharing the directory.
    const auto scratch = std::filesystem::temp_directory_path() / ("wrenspeak-bench-push-" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    run.scratch_dir = scratch.string();
    results["push"] = push_scenarios(run);
    std::filesystem::remove_all(scratch);
  }

  if (wanted.count("ha")) {
    HaRun run;
    run.options = ha_options;
    run.first_user = static_cast<std::int64_t>(users + device_accounts + 1);
    run.last_user = static_cast<std::int64_t>(users + device_accounts + ha_accounts_wanted);
    run.database = db.get();
    run.database_pid = s.database_pid;
    // Whether this server knows the Sentinels: its own list of settings.
    const char* other_build = std::getenv("WRENSPEAK_SERVER_BINARY");
    // A server binary named in the environment takes precedence over the built-in path, and an
    // empty value counts as not set.
    const auto help = testkit::run_command({other_build && *other_build ? other_build : WRENSPEAK_SERVER_BINARY, "--help"},
                                           {.timeout = std::chrono::seconds(20)});
    run.options.sentinels = help.out.find("REDIS_SENTINELS") != std::string::npos;
    std::vector<Server> current;
    run.start = [&](const std::map<std::string, std::string>& settings) {
      // Several servers may be up at once here, unlike in the scenarios above. The target is
      // returned by value, so it stays good when the vector grows and moves its elements.
      current.push_back(start_server(s, settings));
      return target_of(s, current.back().port, current.back().process->pid());
    };
    run.stop_all = [&](json::object& into) {
      stop_servers(current, into);
      // Emptied so that a later round starts with no servers and a second call does not stop the
      // same ones again.
      current.clear();
    };
    run.log = log_step;
    results["ha"] = ha_scenarios(run);
  }

  if (wanted.count("siege")) {
    // The amplifiers' stored messages, written once for both runs: enough
    // for a first page of half the queue bound and more.
    const std::size_t stored_each = smoke ? 8 : 64;
    // 65536 bytes a body, so the 64 messages of a full run are 4 MiB for each of these users and
    // the 8 of a smoke run 512 KiB.
    const std::size_t stored_body = 64 << 10;
    for (const auto user : siege_amplifier_users(siege_options))
      for (std::size_t first = 0; first < stored_each; first += 16) {
        // The database builds the bodies itself with REPEAT, so the statement stays short;
        // inserting 16 at a time limits how much one statement creates.
        std::string sql = "INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce) VALUES ";
        for (std::size_t i = first; i < first + 16 && i < stored_each; ++i)
          sql += fmt::format("{}(1, {}, REPEAT('s', {}), 'nonce-{}')", i == first ? "" : ",", user, stored_body, i);
        db->exec(sql);
      }
    // The settings are stored with the figures, so a result can be read without knowing the
    // command line it came from.
    json::object settings;
    for (const auto& [key, value] : siege_env) settings[key] = value;
    settings["max_allowed_packet"] = db->value("SELECT @@max_allowed_packet").value_or("?");
    settings["amplifier_stored_messages"] = stored_each;
    settings["amplifier_stored_body_bytes"] = stored_body;
    settings["silent"] = siege_options.silent;
    settings["unauthenticated"] = siege_options.unauthenticated;
    settings["non_readers"] = siege_options.non_readers;
    settings["flood_body_bytes"] = siege_options.flood_body;
    settings["flood_rate"] = siege_options.flood_rate;
    settings["flood_senders"] = siege_options.flood_senders;
    settings["amplifiers"] = siege_options.amplifiers;
    settings["auth_flood"] = siege_options.auth_flood;
    settings["presence_flood"] = siege_options.presence_flood;
    settings["big_message_bytes"] = siege_options.big_message;
    settings["heavy_requests"] = siege_options.heavy_requests;
    settings["self_sync_connections"] = siege_options.self_sync_connections;
    settings["self_sync_messages"] = siege_options.self_sync_messages;
    settings["self_sync_body_bytes"] = siege_options.self_sync_body;
    settings["connection_crowd"] = siege_options.connection_crowd;
    settings["max_connections_per_user"] = siege_options.max_connections_per_user;
    settings["max_queue_bytes"] = siege_options.max_queue_bytes;
    settings["descriptor_limit"] = descriptors;
    results["siege_settings"] = std::move(settings);
    // The calm run comes first and uses the same options, database contents and environment on a
    // server of its own; only the attack flag differs. siege_goals() needs both results.
    for (const bool attack : {false, true}) {
      log_step(attack ? "8: siege: honest load with attackers alongside"
                      : "8: siege: the calm run (honest load alone)");
      auto run = siege_options;
      run.attack = attack;
      auto server = start_server(s, siege_env, true);
      SiegeServer follow;
      // The raw pointer stays valid because server lives to the end of this round, longer than the
      // call that uses the lambda.
      follow.log_from = [process = server.process.get()](std::size_t offset) { return process->output_from(offset); };
      follow.metrics_port = server.metrics_port;
      auto r = siege(target_of(s, server.port, server.process->pid()), follow, run);
      // Its log is Info and was read as it came; only a death matters here.
      const bool died = !server.process->running();
      if (o.count("siege-log-dir")) {
        const auto path = o.at("siege-log-dir") + (attack ? "/siege.log" : "/siege-calm.log");
        std::ofstream(path) << server.process->output();
      }
      ::kill(-server.process->pid(), SIGTERM);
      // Stopped by hand and not through stop_server, which would store the log's tail in the
      // result; check() would then take its ordinary info lines for errors.
      server.process->wait_exit(60s);
      server.process->kill();
      // died was read before the signal was sent, so this deliberate stop does not count. The
      // error key makes check() fail the run.
      if (died) {
        const auto output = server.process->output();
        r["error"] = "the server died: " + output.substr(output.size() > 2000 ? output.size() - 2000 : 0);
      }
      results[attack ? "siege" : "siege_calm"] = std::move(r);
    }
    results["siege_goals"] =
        siege_goals(results["siege_calm"].as_object(), results["siege"].as_object(), siege_options);
  }

  // Every figure against the limit measured beside it.
  json::object ratios;
  // A value of 1 means the server does as many per second as the bare statements. Ratios of
  // scenarios that did not run come out as 0, since get_number finds nothing.
  ratios["direct_messages_vs_db_ceiling"] =
      ratio(get_number(results, {"direct_messages", "closed_loop", "messages_per_s"}),
            get_number(results, {"direct_messages_db_ceiling", "per_s"}));
  ratios["direct_messages_vs_db_ceiling_with_ping"] =
      ratio(get_number(results, {"direct_messages", "closed_loop", "messages_per_s"}),
            get_number(results, {"direct_messages_db_ceiling_with_ping", "per_s"}));
  ratios["direct_messages_client_id_vs_db_ceiling"] =
      ratio(get_number(results, {"direct_messages_client_id", "closed_loop", "messages_per_s"}),
            get_number(results, {"direct_messages_db_ceiling", "per_s"}));
  // Against the mean of the runs without on either side of it.
  const auto without_mean = [&](std::initializer_list<const char*> path) {
    // Finds the closed loop of a run and reads the path below it; a run that is absent or has no
    // such object gives 0.
    const auto closed_loop = [&](const char* run) {
      const auto* r = results.if_contains(run);
      const auto* c = r && r->is_object() ? r->as_object().if_contains("closed_loop") : nullptr;
      return c && c->is_object() ? get_number(c->as_object(), path) : 0.0;
    };
    const double first = closed_loop("direct_messages"), again = closed_loop("direct_messages_again");
    // Runs of 9000 and 10000 messages a second on either side give 9500. When the second did not
    // happen the first stands alone instead of being halved.
    return again > 0 ? (first + again) / 2 : first;
  };
  ratios["direct_messages_client_id_vs_without"] =
      ratio(get_number(results, {"direct_messages_client_id", "closed_loop", "messages_per_s"}),
            without_mean({"messages_per_s"}));
  // CPU per message with ids over that without, so a value above 1 is the extra cost of the ids.
  ratios["direct_messages_client_id_cpu_vs_without"] = ratio(
      get_number(results, {"direct_messages_client_id", "closed_loop", "cost", "server_cpu_us_per_unit"}),
      without_mean({"cost", "server_cpu_us_per_unit"}));
  ratios["relay_vs_echo_frames"] = ratio(get_number(results, {"relay", "frames_per_s"}),
                                         get_number(results, {"relay_echo_ceiling", "frames_per_s"}));
  // A ratio of latencies: here a larger value is worse, unlike in the throughput ratios around it.
  ratios["relay_vs_echo_p50_latency"] = ratio(get_number(results, {"relay", "latency", "p50_ms"}),
                                              get_number(results, {"relay_echo_ceiling", "latency", "p50_ms"}));
  ratios["idle_rss_per_connection_vs_echo"] =
      ratio(get_number(results, {"capacity", "rss_per_connection_bytes"}),
            get_number(results, {"capacity_echo_ceiling", "rss_per_connection_bytes"}));
  ratios["idle_connect_rate_vs_echo"] = ratio(get_number(results, {"capacity", "connections_per_s"}),
                                              get_number(results, {"capacity_echo_ceiling", "connections_per_s"}));
  ratios["fanout_frames_vs_echo_frames"] =
      ratio(get_number(results, {"capacity", "fanout", "frames_per_s_while_fanning_out"}),
            get_number(results, {"relay_echo_ceiling", "frames_per_s"}));
  ratios["auth_vs_db_ceiling"] = ratio(get_number(results, {"auth", "auths_per_s"}),
                                       get_number(results, {"auth_db_ceiling", "per_s"}));
  ratios["auth_vs_db_ceiling_with_ping"] = ratio(get_number(results, {"auth", "auths_per_s"}),
                                                 get_number(results, {"auth_db_ceiling_with_ping", "per_s"}));
  // The verification rate is measured on one thread, so it is doubled to stand for two cores.
  ratios["auth_vs_verification_two_cores"] =
      ratio(get_number(results, {"auth", "auths_per_s"}),
            2 * get_number(results, {"token_verification", "verifications_per_s_one_thread"}));
  // Moved only now, because the ratios above still read from results; whatever needs the figures
  // later takes them from doc.
  doc["scenarios"] = std::move(results);
  doc["ratios"] = std::move(ratios);
  doc["elapsed_s"] = std::chrono::duration<double>(Clock::now() - overall).count();

  const auto text = json::serialize(doc);
  const auto out = option(o, "out", "");
  if (out.empty()) {
    std::cout << text << std::endl;
  } else {
    std::ofstream file(out);
    file << text << '\n';
    // A file that could not be opened leaves the stream in a failed state, so this one test covers
    // opening and writing.
    if (!file) throw std::runtime_error("cannot write " + out);
  }
  log_step("done in " + std::to_string(static_cast<int>(doc["elapsed_s"].as_double())) + " s");
  // The document is already written at this point, so the figures of a failed run can still be
  // looked at; only the exit status tells it apart.
  return check(doc.at("scenarios").as_object()) ? 0 : 1;
}

// Measures the database alone, on one that already has its schema and users, and prints a single
// result. Nothing is created or removed here.
int run_ceiling(const Options& o) {
  CeilingOptions c;
  c.database_url = option(o, "url", "");
  if (c.database_url.empty()) throw std::runtime_error("db-ceiling needs --url DATABASE_URL (with users 1..N and the schema)");
  c.work = option(o, "work", "message") == "auth" ? CeilingWork::auth : CeilingWork::message;
  c.connections = static_cast<unsigned>(count(o, "connections", 10));
  // Scaled before the cast, so fractions of a second survive: 0.5 becomes 500 ms.
  c.duration = std::chrono::milliseconds(static_cast<long>(number(o, "duration", 5) * 1000));
  c.body_size = count(o, "body-size", 128);
  c.users = static_cast<std::int64_t>(count(o, "users", 2));
  c.ping_first = o.count("ping-first") != 0;
  auto r = ceiling_json(run_db_ceiling(c, static_cast<pid_t>(number(o, "db-pid", 0))),
                        c.work == CeilingWork::auth ? "auth" : "message");
  std::cout << json::serialize(r) << std::endl;
  return r.contains("error") ? 1 : 0;
}

}  // namespace
}  // namespace wrenspeak::bench

int main(int argc, char** argv) {
  using namespace wrenspeak::bench;
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    // Asked-for help goes to standard output with status 0; a call without a command gets the same
    // text on standard error with status 2.
    std::fputs(usage_text, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // The loop steps over a value together with its option, so anything met here without the two
    // dashes belongs to no option and is refused.
    if (arg.rfind("--", 0) != 0) {
      std::cerr << "bench: unexpected argument '" << arg << "'\n" << usage_text;
      return 2;
    }
    arg.erase(0, 2);
    // These two carry no value of their own; run_all only asks whether they are present.
    if (arg == "smoke" || arg == "metrics") {
      // Not `= "1"`: GCC 12 at -O3 takes that for an overlapping copy (-Wrestrict).
      options.insert_or_assign(arg, std::string(1, '1'));
    } else if (i + 1 < argc) {
      // A repeated option overwrites the earlier one, so the last on the command line wins.
      options[arg].assign(argv[i + 1]);
      ++i;
    } else {
      std::cerr << "bench: --" << arg << " needs a value\n";
      return 2;
    }
  }
  // Errors thrown anywhere in a run end here as one line and status 1, the same as a failed check;
  // status 2 is kept for a wrong command line.
  try {
    const std::string command = argv[1];
    if (command == "all") return run_all(options);
    if (command == "db-ceiling") return run_ceiling(options);
    std::cerr << "bench: unknown command '" << command << "'\n" << usage_text;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "bench: " << e.what() << '\n';
    return 1;
  }
}
