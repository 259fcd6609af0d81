// The replicated set-ups against their plain counterparts (see ha.hpp).
#include "ha.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "goals.hpp"
#include "ha_failover.hpp"
#include "load.hpp"
#include "support/command.hpp"
#include "support/galera_cluster.hpp"
#include "support/redis_server.hpp"

namespace wrenspeak::bench {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// This machine lacks what the cluster needs: the part is not measured.
struct NoGalera : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string script(const char* name) { return std::string(WRENSPEAK_SOURCE_DIR) + "/scripts/" + name; }

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Splits each line at its first '=', so a value may hold further ones. Lines without '=' are
// passed over, a repeated name keeps its last value, and a file that cannot be opened gives an
// empty map. Quotes are not taken off.
std::map<std::string, std::string> read_env(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (const auto at = line.find('='); at != std::string::npos) values[line.substr(0, at)] = line.substr(at + 1);
  return values;
}

// Asks by binding the loopback TCP port and giving it back at once. A socket that cannot be made
// counts as a port that is not free.
bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// scripts/sentinels.sh in a temporary folder on free ports, stopped with
// the object whatever happened.
class Sentinels {
 public:
  Sentinels() {
    char pattern[] = "/tmp/wrenspeak-bench-sentinels-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    std::mt19937 random{std::random_device{}()};
    // Times 20 this gives bases from 22000 to 32000, so two different picks never share a port. A
    // pick of 1234 means base 24680, with 24680 to 24682 and 24690 to 24692 tried below. The
    // highest port, 32012, stays under 32768, where Linux by default begins to hand out ports to
    // outgoing connections.
    std::uniform_int_distribution<unsigned> pick(1100, 1600);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto base = static_cast<std::uint16_t>(pick(random) * 20);
      bool free = true;
      for (int k : {0, 1, 2, 10, 11, 12}) free = free && bindable(static_cast<std::uint16_t>(base + k));
      if (!free) continue;
      const auto r = testkit::run_command({"bash", script("sentinels.sh"), "start", dir_, std::to_string(base)},
                                          {.timeout = std::chrono::seconds(90)});
      if (r.status != 0) throw std::runtime_error("scripts/sentinels.sh start failed:\n" + r.out + r.err);
      started_ = true;
      env_ = read_env(dir_ + "/sentinels.env");
      return;
    }
    throw std::runtime_error("no free ports for the Sentinels");
  }
  // The script's stop is given the folder, so it has to run before the folder is removed. The
  // error_code form of remove_all keeps a failed removal from throwing out of the destructor.
  ~Sentinels() {
    if (started_) testkit::run_command({"bash", script("sentinels.sh"), "stop", dir_}, {.timeout = 60s});
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string setting(const std::string& name) const { return env_.count(name) ? env_.at(name) : ""; }
  // Asks the script anew at each call and keeps nothing, which lets redis_failover poll it until
  // the answer differs from the one before the kill.
  std::string master() const {
    return trimmed(testkit::run_command({"bash", script("sentinels.sh"), "master", dir_}, {.timeout = 20s}).out);
  }
  void kill_master() const {
    const auto r = testkit::run_command({"bash", script("sentinels.sh"), "kill-master", dir_}, {.timeout = 30s});
    if (r.status != 0) throw std::runtime_error("scripts/sentinels.sh kill-master failed:\n" + r.out + r.err);
  }

 private:
  std::string dir_;
  bool started_ = false;
  std::map<std::string, std::string> env_;
};

// The writer, as scripts/galera.sh status names HAProxy's: 1, 2 or 3, 0
// for none.
int galera_writer(const testkit::GaleraCluster& cluster) {
  const auto r = testkit::run_command({"bash", script("galera.sh"), "status", cluster.directory()}, {.timeout = 30s});
  const auto at = r.out.find("writer n");
  // "writer n" is 8 characters long, so the character after it is the node's digit: "writer n2"
  // gives 2.
  return at == std::string::npos ? 0 : r.out[at + 8] - '0';
}

// Reads the pid file in the node's own folder under the cluster's directory. The result stays 0
// when there is no such file.
pid_t galera_pid(const testkit::GaleraCluster& cluster, int n) {
  std::ifstream in(cluster.directory() + "/n" + std::to_string(n) + "/mysqld.pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// False for a missing part, a part that is not an object, a missing key and a value that is not a
// bool, so a goal can ask it of a part that was never measured.
bool flag_at(const json::object& o, const char* part, const char* key) {
  const auto* p = o.if_contains(part);
  const auto* v = p && p->is_object() ? p->as_object().if_contains(key) : nullptr;
  return v && v->is_bool() && v->as_bool();
}

// The receiver's rows as "id:client_id,..." in id order.
std::string rows_of(testkit::TestDatabase& db, std::int64_t receiver) {
  // GROUP_CONCAT cuts its result at this length without failing the query, and cut rows would look
  // like messages that were never stored. The value is 1 GiB. It belongs to the session, so the
  // query below has to run on the same connection.
  db.exec("SET SESSION group_concat_max_len = 1073741824");
  return db.value(fmt::format("SELECT GROUP_CONCAT(CONCAT(id, ':', client_id) ORDER BY id SEPARATOR ',') "
                              "FROM messages WHERE receiver_id = {}",
                              receiver))
      .value_or("");
}

// Inserts the ids 1 to `last` in statements of at most 1000 rows: for 2500 they cover 1 to 1000,
// 1001 to 2000 and 2001 to 2500. The first row of each statement goes without the leading comma. A
// `last` below 1 inserts nothing.
void add_users(testkit::TestDatabase& db, std::int64_t last) {
  for (std::int64_t first = 1; first <= last; first += 1000) {
    std::string sql = "INSERT INTO users (id, username) VALUES ";
    for (auto id = first; id < first + 1000 && id <= last; ++id) sql += fmt::format("{}({},'user{}')", id == first ? "" : ",", id, id);
    db.exec(sql);
  }
}

// Acknowledgements in (from, to].
std::size_t acks_between(const std::vector<Ack>& acks, Clock::time_point from, Clock::time_point to) {
  return static_cast<std::size_t>(
      std::count_if(acks.begin(), acks.end(), [&](const Ack& a) { return a.acked > from && a.acked <= to; }));
}

// The longest stretch without an acknowledgement that contains `t`.
double longest_pause_around(std::vector<Ack> acks, Clock::time_point t) {
  // The acknowledgements come by value because they are sorted here. With some at 1, 4 and 9 s and
  // `t` at 5 s, `before` ends as 4 and `after` as 9, a pause of 5 s. If there is none on one side
  // of `t`, the stretch begins or ends at `t` itself.
  std::sort(acks.begin(), acks.end(), [](const Ack& a, const Ack& b) { return a.acked < b.acked; });
  Clock::time_point before = t, after = t;
  for (const auto& a : acks) {
    if (a.acked <= t) before = a.acked;
    if (a.acked > t) {
      after = a.acked;
      break;
    }
  }
  return seconds_between(before, after);
}

// The writer killed under two processes on one Redis.
json::object writer_failover(const HaRun& run, testkit::GaleraCluster& cluster, testkit::TestDatabase& db,
                             const std::string& secret) {
  const auto& o = run.options;
  json::object r;
  testkit::RedisServer redis;
  std::map<std::string, std::string> settings{{"RATE_LIMIT", "0"},
                                              {"PRESENCE_SCOPE", "contacts"},
                                              {"DATABASE_URL", db.url()},
                                              {"REDIS_URL", redis.url()}};
  std::vector<Target> processes{run.start(settings), run.start(settings)};
  // The first account receives; sender i uses the account i + 1 places after it. The senders
  // alternate between the processes by `i % 2`, and both acked_on and the figures per process
  // further down rely on that same split.
  const std::int64_t receiver = run.first_user;
  std::vector<std::unique_ptr<ResendingSender>> senders;
  const auto prefix = std::to_string(to_ns(Clock::now()));
  for (std::size_t i = 0; i < o.failover_senders; ++i)
    senders.push_back(std::make_unique<ResendingSender>(processes[i % 2].endpoint.port(),
                                                        run.first_user + 1 + static_cast<std::int64_t>(i), receiver,
                                                        secret, "w" + prefix + "." + std::to_string(i), o.silence));
  // Acknowledged so far by the senders on process p (0 or 1), or by all (2).
  const auto acked_on = [&](std::size_t p) {
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < senders.size(); ++i)
      if (p == 2 || i % 2 == p) n += senders[i]->acked.load();
    return n;
  };
  using Counts = std::array<std::uint64_t, 3>;
  const auto counts = [&] { return Counts{acked_on(0), acked_on(1), acked_on(2)}; };
  for (auto& s : senders) s->start();
  // The first half of the time before the kill only lets the senders get going. The rate to
  // compare with is taken over the second half, from `rate_from` to `kill_at`.
  std::this_thread::sleep_for(to_clock(o.before_kill / 2));
  const auto rate_from = Clock::now();
  const auto acked_from = counts();
  std::this_thread::sleep_for(to_clock(o.before_kill / 2));
  const int writer = galera_writer(cluster);
  r["writer_killed"] = fmt::format("n{}", writer);
  auto kill_at = Clock::now();
  const auto acked_then = counts();
  // Slots 0 and 1 are the two processes and slot 2 is both together, as in Counts. The first two
  // decide when sending is back to normal; the last is only reported.
  std::array<double, 3> rate_before{};
  for (std::size_t p = 0; p < 3; ++p)
    rate_before[p] = static_cast<double>(acked_then[p] - acked_from[p]) / seconds_between(rate_from, kill_at);
  r["messages_per_s_before"] = rate_before[2];
  // The kill needs a node from 1 to 3, so a 0 must not get past this line. The exception drops
  // what `r` holds so far, and ha_scenarios puts an error in its place.
  if (writer == 0) throw std::runtime_error("scripts/galera.sh status names no writer");
  run.log(fmt::format("ha: SIGKILL of the Galera writer n{} ({} senders on two processes)", writer, senders.size()));
  cluster.kill(writer);
  // Times run from the moment the script has killed it: attempts before
  // may still have reached the node.
  const auto asked_at = kill_at;
  kill_at = Clock::now();
  r["kill_command_s"] = seconds_between(asked_at, kill_at);
  // Back to normal: half a second, wholly after the kill, in which the
  // senders on each process got at least half their rate of before.
  std::vector<std::pair<Clock::time_point, Counts>> samples{{kill_at, counts()}};
  std::optional<Clock::time_point> normal_at;
  // Every 20 ms the counts are sampled and compared with the oldest sample of the last 500 ms; the
  // break keeps later samples out of it. The span must reach 0.45 s, so the answer cannot come
  // sooner than that after the kill. At 100 messages per second before, a span of 0.48 s needs at
  // least 24 new acknowledgements on that process. If `give_up` passes first, `normal_at` stays
  // empty.
  while (!normal_at && Clock::now() < kill_at + to_clock(o.give_up)) {
    std::this_thread::sleep_for(20ms);
    const auto now = Clock::now();
    samples.emplace_back(now, counts());
    for (const auto& [t, n] : samples)
      if (t >= now - 500ms) {
        const double span = seconds_between(t, now);
        bool both = t >= kill_at && span >= 0.45;
        for (std::size_t p = 0; p < 2 && both; ++p)
          both = static_cast<double>(samples.back().second[p] - n[p]) >= 0.5 * rate_before[p] * span;
        if (both) normal_at = now;
        break;
      }
  }
  if (normal_at) std::this_thread::sleep_for(to_clock(o.after_normal));
  // All are asked to stop before the first is joined, so that they wind down side by side and not
  // one after the other. Their acknowledgements and counters are read only after the joins, when
  // the threads no longer change them.
  for (auto& s : senders) s->ask_to_stop(o.finish);
  for (auto& s : senders) s->join();
  std::vector<Ack> acks;
  // Each process on its own: both must come back.
  json::array per_process;
  for (std::size_t p = 0; p < 2; ++p) {
    std::optional<double> first;
    std::size_t after = 0, given_up = 0;
    // Steps through the senders of process p alone: of five, the first process has 0, 2 and 4, the
    // second 1 and 3.
    for (std::size_t i = p; i < senders.size(); i += 2) {
      given_up += senders[i]->given_up;
      for (const auto& a : senders[i]->acks)
        if (a.attempted > kill_at) {
          ++after;
          if (!first || seconds_between(kill_at, a.acked) < *first) first = seconds_between(kill_at, a.acked);
        }
    }
    json::object one{{"process", p + 1}, {"acknowledged_after_kill", after}, {"given_up", given_up}};
    // Left out when nothing got through. The goal's figure below and the goal's text tell "never
    // recovered" from a time by whether this key is there.
    if (first) one["first_message_sent_s"] = *first;
    per_process.push_back(std::move(one));
  }
  r["per_process"] = std::move(per_process);
  json::object clients{{"attempts", 0}, {"errors", 0}, {"silences", 0}, {"reconnects", 0}, {"given_up", 0}};
  std::string first_error;
  for (auto& s : senders) {
    acks.insert(acks.end(), s->acks.begin(), s->acks.end());
    clients["attempts"] = clients["attempts"].to_number<std::uint64_t>() + s->attempts;
    clients["errors"] = clients["errors"].to_number<std::uint64_t>() + s->errors;
    clients["silences"] = clients["silences"].to_number<std::uint64_t>() + s->silences;
    clients["reconnects"] = clients["reconnects"].to_number<std::uint64_t>() + s->reconnects;
    clients["given_up"] = clients["given_up"].to_number<std::uint64_t>() + s->given_up;
    if (first_error.empty()) first_error = s->first_error;
  }
  clients["first_error"] = first_error;
  r["senders"] = senders.size();
  r["clients"] = std::move(clients);
  // Two different firsts. `first_any` takes any acknowledgement that arrived after the kill,
  // `first_sent` only one whose attempt also began after it. A message attempted 0.1 s before the
  // kill and acknowledged 0.2 s after it sets the former to 0.2 s and leaves the latter alone,
  // since the old writer may have stored it.
  std::optional<double> first_sent, first_any;
  for (const auto& a : acks) {
    if (a.acked > kill_at && (!first_any || seconds_between(kill_at, a.acked) < *first_any))
      first_any = seconds_between(kill_at, a.acked);
    if (a.attempted > kill_at && (!first_sent || seconds_between(kill_at, a.acked) < *first_sent))
      first_sent = seconds_between(kill_at, a.acked);
  }
  if (first_sent) r["first_message_sent_any_process_s"] = *first_sent;
  // The goal's figure: the later of the two processes' first.
  {
    // With first messages after 3.1 s and 4.6 s the figure is 4.6. If either process has none
    // there is no figure, because the time of the other alone would hide the one that stayed down.
    double later = 0;
    bool both = true;
    for (const auto& p : r["per_process"].as_array()) {
      const auto* f = p.as_object().if_contains("first_message_sent_s");
      if (!f) both = false;
      else later = std::max(later, f->to_number<double>());
    }
    // A process that never recovers is the server's failing, shown by the
    // goal, not the benchmark's.
    if (both) r["first_message_sent_s"] = later;
    else r["a_process_sent_nothing_after_the_kill"] = true;
  }
  if (first_any) r["first_answer_after_kill_s"] = *first_any;
  r["longest_pause_s"] = longest_pause_around(acks, kill_at);
  if (normal_at) {
    r["back_to_normal_s"] = seconds_between(kill_at, *normal_at);
    r["acknowledged_during_failover"] = acks_between(acks, kill_at, *normal_at);
  } else {
    r["not_back_to_normal"] = fmt::format("sending not back to normal within {:.0f} s of the kill", o.give_up.count());
  }
  r["new_writer"] = fmt::format("n{}", galera_writer(cluster));
  r["galera_status_after"] =
      trimmed(testkit::run_command({"bash", script("galera.sh"), "status", cluster.directory()}, {.timeout = 30s}).out);
  // Needs the server processes still running, as it is given the port of one to sync from; that is
  // why stop_all comes only after it.
  r["check"] = check_stored_and_synced(acks, rows_of(db, receiver), processes[0].endpoint.port(), receiver, secret);
  r["check"].as_object()["sync_on_process"] = 1;
  if (r["check"].as_object().contains("sync_error")) {
    // The other process, to see what is stored all the same.
    auto again = check_stored_and_synced(acks, rows_of(db, receiver), processes[1].endpoint.port(), receiver, secret);
    again["sync_on_process"] = 2;
    again["all_stored_once_and_synced"] = false;  // the first process could not sync
    // Copied out of the first check before the next line replaces that check with the second one.
    again["sync_error_on_process_1"] = r["check"].as_object()["sync_error"];
    r["check"] = std::move(again);
  }
  json::object logs;
  run.stop_all(logs);
  // Kept under a different name from the one PartFaults::tail_of reads, so this log stays with its
  // part and does not join the tails gathered for the whole run.
  if (const auto* t = logs.if_contains("server_stderr_tail")) r["server_log_tail"] = *t;
  return r;
}

// The Redis master killed under two processes using the Sentinels.
json::object redis_failover(const HaRun& run, const std::string& secret) {
  const auto& o = run.options;
  json::object r;
  Sentinels sentinels;
  r["master_before"] = sentinels.master();
  std::map<std::string, std::string> settings{{"RATE_LIMIT", "0"},
                                              {"PRESENCE_SCOPE", "contacts"},
                                              {"REDIS_SENTINELS", sentinels.setting("REDIS_SENTINELS")},
                                              {"REDIS_MASTER_NAME", sentinels.setting("REDIS_MASTER_NAME")}};
  r["redis_sentinels"] = settings["REDIS_SENTINELS"];
  std::vector<Target> processes{run.start(settings), run.start(settings)};
  // The two accounts after those of writer_failover, whose senders end at `first_user +
  // failover_senders`. Neither has rows from that part, even where both use the same database.
  const auto a = run.first_user + 1 + static_cast<std::int64_t>(o.failover_senders);
  const auto b = a + 1;
  // The recipient is on the second process and the sender on the first, so a message received live
  // has crossed between them. The recipient is connected before the sender starts, which leaves no
  // early message without anyone to receive it.
  LiveReceiver receiver(processes[1].endpoint.port(), b, secret);
  if (!receiver.ready()) throw std::runtime_error("the recipient could not log in on the second process");
  ResendingSender sender(processes[0].endpoint.port(), a, b, secret, "r" + std::to_string(to_ns(Clock::now())),
                         o.silence);
  sender.start();
  std::this_thread::sleep_for(to_clock(o.before_kill));
  // Shows that messages crossed while the master was still up. If this is 0, the time measured
  // after the kill says nothing about a recovery, and the part ends with an error further down.
  const auto live_before = receiver.all().size();
  r["live_before_kill"] = live_before;
  run.log("ha: SIGKILL of the Redis master (two processes on the Sentinels)");
  const auto asked_at = Clock::now();
  sentinels.kill_master();
  const auto kill_at = Clock::now();
  r["kill_command_s"] = seconds_between(asked_at, kill_at);
  std::optional<LiveReceiver::Received> first;
  // The predicate stores what it finds, so `first` holds the message once the wait ends and stays
  // empty if `give_up` runs out. Looking every 5 ms keeps the error of the wait small beside the
  // seconds being measured.
  wait_until([&] { return (first = receiver.first_sent_after(kill_at)).has_value(); }, o.give_up, 5ms);
  if (first) std::this_thread::sleep_for(to_clock(o.after_normal));
  // The sender stops first, so that the recipient is still connected for the last messages on
  // their way.
  sender.stop(o.finish);
  receiver.stop();
  // The Sentinels' choice, once they have made it.
  std::string after;
  wait_until([&] { return (after = sentinels.master()) != r["master_before"].as_string(); }, Seconds(20),
             std::chrono::milliseconds(200));
  r["master_after"] = after;
  const auto& acks = sender.acks;
  r["clients"] = json::object{{"attempts", sender.attempts}, {"errors", sender.errors},
                              {"silences", sender.silences}, {"reconnects", sender.reconnects},
                              {"given_up", sender.given_up}, {"first_error", sender.first_error},
                              {"receiver_reconnects", receiver.reconnects}};
  if (first) {
    r["first_cross_process_s"] = seconds_between(kill_at, first->received);
    r["acknowledged_during_failover"] = acks_between(acks, kill_at, first->received);
  } else {
    r["error"] = fmt::format("no message crossed the processes within {:.0f} s of the kill", o.give_up.count());
  }
  r["longest_pause_s"] = longest_pause_around(acks, kill_at);
  // Acknowledged but never forwarded live (the route was down): the sync
  // brings them.
  const auto live = receiver.all();
  // The set drops repeats: 98 messages received with 97 different ids give one received twice.
  // Each acknowledged id that is not in the set counts as not forwarded live; this is reported but
  // is no error in itself.
  std::set<std::string> live_ids;
  for (const auto& m : live) live_ids.insert(m.client_id);
  std::size_t not_live = 0;
  for (const auto& ack : acks) not_live += !live_ids.count(ack.client_id);
  r["live_received"] = live.size();
  r["live_received_twice"] = live.size() - live_ids.size();
  r["acknowledged_not_forwarded_live"] = not_live;
  // Comes after the other error so as to replace it: if nothing crossed before the kill either,
  // the failover is not what stopped the messages.
  if (live_before == 0) r["error"] = "no message crossed the processes before the kill";
  r["check"] = check_stored_and_synced(acks, rows_of(*run.database, b), processes[1].endpoint.port(), b, secret);
  json::object logs;
  run.stop_all(logs);
  if (const auto* t = logs.if_contains("server_stderr_tail")) r["server_log_tail"] = *t;
  return r;
}

}  // namespace

// One recipient and the senders for writer_failover, then the pair of redis_failover. With 8
// senders these are the accounts from first_user to first_user + 10, 11 in all. A part that needs
// another account has to raise this number.
std::size_t ha_accounts(const HaOptions& o) { return o.failover_senders + 3; }

// Runs the parts one after the other: direct messages on each database, the writer failover, the
// Redis failover, and then the goals worked out from what the parts left in `result`. Exceptions
// are caught part by part, so one that fails still lets the next be measured, and its goal rows
// are written from the figures that are there.
json::object ha_scenarios(const HaRun& run) {
  const auto& o = run.options;
  json::object result;
  PartFaults faults;
  std::string secret;

  // Direct messages, one MariaDB and the cluster, one MariaDB again after.
  auto direct = o.direct;
  // `direct` is a copy, so the caller's options keep their sweep and rates. The goal below reads
  // only the closed-loop figure.
  direct.sweep.clear();
  direct.offered_rates.clear();
  json::object relay;
  // Besides filling `relay[name]` it leaves the servers' secret in `secret`, which both failover
  // parts use later, so a direct run has to come before them. stop_all must precede tail_of,
  // because it is what adds the log to `r`, and `r` is moved away only at the end.
  const auto one_run = [&](const char* name, const std::map<std::string, std::string>& settings, pid_t db_pid) {
    run.log(std::string("ha: direct messages, ") + name);
    auto t = run.start(settings);
    t.database_pid = db_pid;
    secret = t.secret;
    auto r = direct_messages(t, direct);
    run.stop_all(r);
    faults.tail_of(r);
    relay[name] = std::move(r);
  };
  // The database is declared after the cluster, so on any way out it is destroyed first, while its
  // cluster still exists. The resets further down keep the same order.
  std::unique_ptr<testkit::GaleraCluster> cluster;
  std::unique_ptr<testkit::TestDatabase> cluster_db;
  const auto no_galera = testkit::GaleraCluster::unavailable();
  try {
    one_run("single", {{"RATE_LIMIT", "0"}}, run.database_pid);
    // Thrown only after the first single run, so a machine without Galera still gets that figure.
    // The handler for NoGalera has to stand before the one for std::exception, which would
    // otherwise catch it and report a fault.
    if (!no_galera.empty()) throw NoGalera(no_galera);
    run.log("ha: starting the Galera cluster (scripts/galera.sh)");
    const auto started = Clock::now();
    cluster = std::make_unique<testkit::GaleraCluster>();
    cluster_db = cluster->create_database();
    add_users(*cluster_db, run.last_user);
    // As the single database: every commit flushed, its buffer pool, redo
    // log and packet size, set on each node (not replicated).
    const auto pool = run.database->value("SELECT @@innodb_buffer_pool_size").value_or("33554432");
    const auto redo = run.database->value("SELECT @@innodb_log_file_size").value_or("16777216");
    const auto packet = run.database->value("SELECT @@max_allowed_packet").value_or("16777216");
    json::array nodes;
    for (int n = 1; n <= 3; ++n) {
      cluster->sql(n, fmt::format("SET GLOBAL innodb_flush_log_at_trx_commit = 1; SET GLOBAL innodb_buffer_pool_size = {}; "
                                  "SET GLOBAL max_allowed_packet = {}",
                                  pool, packet));
      // A server may refuse to change its redo log size while running. That must not end the part,
      // so the refusal is dropped, and the values read back just below show what each node really
      // uses.
      try {
        cluster->sql(n, fmt::format("SET GLOBAL innodb_log_file_size = {}", redo), 120s);
      } catch (const std::exception&) {
      }
      const auto v = trimmed(cluster->sql(n, "SELECT @@innodb_flush_log_at_trx_commit, @@innodb_buffer_pool_size, "
                                             "@@innodb_log_file_size, @@sync_binlog, @@log_bin, @@wsrep_slave_threads"));
      std::vector<std::string> f;
      std::stringstream in(v);
      // The six values come back on one line with tabs between them. The resize makes f[0] to f[5]
      // exist even when fewer were read; those missing are reported as empty.
      for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
      f.resize(6);
      nodes.push_back(json::object{{"node", fmt::format("n{}", n)},
                                   {"innodb_flush_log_at_trx_commit", f[0]},
                                   {"innodb_buffer_pool_size", f[1]},
                                   {"innodb_log_file_size", f[2]},
                                   {"sync_binlog", f[3]},
                                   {"log_bin", f[4]},
                                   {"wsrep_slave_threads", f[5]}});
    }
    json::object galera{{"nodes", std::move(nodes)}, {"start_s", seconds_between(started, Clock::now())},
                        {"mariadb_version", cluster_db->value("SELECT VERSION()").value_or("?")},
                        {"wsrep_provider_version", trimmed(cluster->status(1, "wsrep_provider_version"))}};
    result["galera"] = std::move(galera);
    const int writer = galera_writer(*cluster);
    // With no writer named, the pid of node 1 is used.
    one_run("galera", {{"RATE_LIMIT", "0"}, {"DATABASE_URL", cluster_db->url()}},
            galera_pid(*cluster, writer ? writer : 1));
    // A second run on the single database after the cluster's. The mean of the two is what the
    // cluster is compared with, so a machine that slowly gets faster or slower favours neither
    // side.
    one_run("single_again", {{"RATE_LIMIT", "0"}}, run.database_pid);
  } catch (const NoGalera& e) {
    // No Galera on this machine: measured where it is, not a fault.
    result["galera_not_measured"] = e.what();
  } catch (const std::exception& e) {
    // An exception can leave servers of this part running, and they would take processor time from
    // the next one. Their logs are dropped here.
    json::object ignored;
    run.stop_all(ignored);
    faults.fault("relay", e.what());
  }
  result["relay"] = std::move(relay);
  if (!cluster) result["writer_failover"] = json::object{{"not_measured", no_galera.empty() ? "the cluster did not start" : no_galera}};

  if (cluster) {
    try {
      result["writer_failover"] = writer_failover(run, *cluster, *cluster_db, secret);
    } catch (const std::exception& e) {
      json::object ignored;
      run.stop_all(ignored);
      result["writer_failover"] = json::object{{"error", e.what()}};
    }
    if (const auto* e = result["writer_failover"].as_object().if_contains("error"))
      faults.fault("writer failover", std::string(e->as_string()));
  }
  // The cluster stops before the next part: its nodes share the cores.
  cluster_db.reset();
  cluster.reset();

  if (!o.sentinels) {
    result["redis_failover"] = json::object{
        {"not_measured", "the server has no REDIS_SENTINELS setting (wrenspeak-server --help)"}};
  } else if (!std::filesystem::exists("/usr/bin/redis-sentinel")) {
    result["redis_failover"] = json::object{{"not_measured", "redis-sentinel is missing (scripts/setup.sh --ha)"}};
  } else {
    try {
      result["redis_failover"] = redis_failover(run, secret);
    } catch (const std::exception& e) {
      json::object ignored;
      run.stop_all(ignored);
      result["redis_failover"] = json::object{{"error", e.what()}};
    }
    // The error may come from the handler above or from redis_failover itself, which returns one
    // beside its figures when no message crossed the processes. Either way it becomes a fault of
    // the run.
    if (const auto* e = result["redis_failover"].as_object().if_contains("error"))
      faults.fault("Redis failover", std::string(e->as_string()));
  }

  // The goals.
  const auto& rl = result["relay"].as_object();
  const auto rate_of = [&](const char* name) {
    const auto* v = rl.if_contains(name);
    return v && v->is_object() ? number_at(v->as_object(), {"closed_loop", "messages_per_s"}) : 0.0;
  };
  // Divides by 2 only if the second run has a figure: 4000 and 3600 give 3800, while 4000 alone
  // stays 4000. A cluster rate of 2090 against 3800 is then 0.55, which meets the goal. Without a
  // cluster figure the ratio is 0 and the goal is not met.
  const double single = (rate_of("single") + rate_of("single_again")) / (rate_of("single_again") > 0 ? 2 : 1);
  const double galera = rate_of("galera");
  const double relay_ratio = single > 0 ? galera / single : 0;
  // Adding a key may move the values inside `result`, so `rl` must not be read from here on; the
  // rates were taken out above.
  result["galera_vs_single"] = relay_ratio;
  json::array goals;
  goals.push_back(goal("direct messages on the Galera cluster at least 0.5 × one MariaDB's per second", relay_ratio,
                       fixed(galera, 0) + " against " + fixed(single, 0) + " msg/s: ×" + fixed(relay_ratio, 2),
                       relay_ratio >= 0.5));
  // The two branches differ in kind, one an object in place and the other a temporary, so `wf` is
  // a copy that lives to the end of the function and not a view into `result`.
  const auto& wf = result.contains("writer_failover") ? result["writer_failover"].as_object() : json::object{};
  const double to_sent = number_at(wf, {"first_message_sent_s"});
  std::string per_process;
  if (const auto* pp = wf.if_contains("per_process"))
    for (const auto& p : pp->as_array()) {
      const auto& one = p.as_object();
      per_process += fmt::format("{}process {}: {}", per_process.empty() ? "" : ", ", number_at(one, {"process"}),
                                 one.contains("first_message_sent_s")
                                     ? fixed(number_at(one, {"first_message_sent_s"}), 2) + " s"
                                     : "nothing after the kill");
    }
  // number_at gives 0 for a missing time, and 0 would pass as under 10 s. So the key is asked for
  // as well, and a process that sent nothing after the kill fails the goal.
  goals.push_back(goal("writer failover: at most 10 s from the kill to the first message_sent (on each process)", to_sent,
                       wf.contains("first_message_sent_s") ? fixed(to_sent, 2) + " s (" + per_process + ")"
                       : per_process.empty() ? "not measured" : per_process,
                       wf.contains("first_message_sent_s") && to_sent <= 10));
  goals.push_back(goal("writer failover: every acknowledged message stored once and synced without a gap",
                       number_at(wf, {"check", "acknowledged"}),
                       wf.contains("check") ? fixed(number_at(wf, {"check", "acknowledged"}), 0) + " acknowledged, " +
                                                  fixed(number_at(wf, {"check", "stored_twice"}), 0) + " stored twice, " +
                                                  fixed(number_at(wf, {"check", "acknowledged_not_stored"}), 0) +
                                                  " missing; sync " +
                                                  (flag_at(wf, "check", "sync_equals_stored_in_order") ? "equal to the stored ids in order"
                                                                                                        : "NOT equal to the stored ids")
                                            : "not measured",
                       flag_at(wf, "check", "all_stored_once_and_synced")));
  // Unlike `wf` this is a reference into `result`. The goals are therefore collected in their own
  // array and put into `result` only after the last use of `rf`.
  const auto& rf = result["redis_failover"].as_object();
  const double to_cross = number_at(rf, {"first_cross_process_s"});
  goals.push_back(goal("Redis failover: at most 10 s from the kill to the first message crossing processes", to_cross,
                       rf.contains("first_cross_process_s") ? fixed(to_cross, 2) + " s" : "not measured",
                       rf.contains("first_cross_process_s") && to_cross <= 10));
  // When the part has no check, the measured figure is 0, the text says "not measured" and flag_at
  // gives false, so the goal counts as not met.
  goals.push_back(goal("Redis failover: every acknowledged message stored once and synced without a gap",
                       number_at(rf, {"check", "acknowledged"}),
                       rf.contains("check") ? fixed(number_at(rf, {"check", "acknowledged"}), 0) + " acknowledged, " +
                                                  fixed(number_at(rf, {"check", "stored_twice"}), 0) + " stored twice, " +
                                                  fixed(number_at(rf, {"check", "acknowledged_not_stored"}), 0) +
                                                  " missing; sync " +
                                                  (flag_at(rf, "check", "sync_equals_stored_in_order") ? "equal to the stored ids in order"
                                                                                                        : "NOT equal to the stored ids")
                                            : "not measured",
                       flag_at(rf, "check", "all_stored_once_and_synced")));
  result["goals"] = std::move(goals);
  // Comes last, when every part has had its chance to report. It adds "error" only if there was a
  // fault, so a run without one has no such key.
  faults.into(result);
  return result;
}

}  // namespace wrenspeak::bench
