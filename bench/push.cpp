// The push scenarios: the devices and their endpoints written to the
// database before each server starts (they never connect), the senders of
// the fan-out, and the parts' figures and goals.

#include "push.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "crypto/base64url.hpp"
#include "crypto/vapid.hpp"
#include "goals.hpp"
#include "load.hpp"
#include "opening.hpp"
#include "push_sink.hpp"

namespace wrenspeak::bench {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// The accounts, from first on: the offline devices' users, the coalescing
// part's user, then the fan-out's senders.
struct Accounts {
  // With first = 1, devices = 3 and senders = 2, the owners are 1 to 3, the coalescing user is 4
  // and the senders are 5 and 6, so count() gives 6. The ranges have to stay disjoint, because the
  // owners never connect while the senders do.
  std::int64_t first = 1;
  std::size_t devices = 0, senders = 0;
  std::int64_t owner(std::size_t i) const { return first + static_cast<std::int64_t>(i); }
  std::int64_t coalesced() const { return owner(devices); }
  std::int64_t sender(std::size_t i) const { return coalesced() + 1 + static_cast<std::int64_t>(i); }
  std::size_t count() const { return devices + 1 + senders; }
};

Accounts accounts_of(const PushOptions& o, std::int64_t first) { return {first, o.devices, o.senders}; }

// The path differs only by user id, so a count per path at the sink is a count per device. The
// coalescing part looks its user up through this same function.
std::string endpoint_path(std::int64_t user) { return "/push/" + std::to_string(user); }

// One device per user, each with a Web Push endpoint at the sink; the
// subscription's key is one real P-256 key for all (the server encrypts to
// it, the sink does not decrypt).
void write_devices(const PushRun& run, const Accounts& a, const std::string& origin, const std::string& p256dh) {
  const std::string auth = crypto::base64url_encode(std::string(16, '\x5a'));
  // BETWEEN includes both ends: the rows of all owners and of the coalescing user go, and the
  // senders get no endpoint. Rows of an earlier run have to go because they name the port of that
  // run's sink.
  run.exec("DELETE FROM push_endpoints WHERE user_id BETWEEN " + std::to_string(a.owner(0)) + " AND " +
           std::to_string(a.coalesced()));
  // Writes the rows for [from, to) in one INSERT per table; from must be below to, or VALUES would
  // have no row. For 2500 devices there are 2501 rows with the coalescing user, in batches [0,
  // 1000), [1000, 2000) and [2000, 2501).
  const auto batch = [&](std::size_t from, std::size_t to) {
    // IGNORE skips a device row that would break a unique key, so one left by an earlier run stays
    // as it is. The endpoints are inserted plainly, since the DELETE above has cleared them.
    std::string devices = "INSERT IGNORE INTO devices (user_id, device_id, name, identity_key, secret_hash) VALUES ";
    std::string endpoints = "INSERT INTO push_endpoints (user_id, device_id, kind, endpoint, p256dh, auth) VALUES ";
    for (std::size_t i = from; i < to; ++i) {
      const auto user = std::to_string(a.owner(i));
      const char* comma = i == from ? "" : ",";
      devices += std::string(comma) + "(" + user + ",1,'phone','" + std::string(44, 'K') + "','" +
                 std::string(64, '0') + "')";
      endpoints += std::string(comma) + "(" + user + ",1,'webpush','" + origin + endpoint_path(a.owner(i)) + "','" +
                   p256dh + "','" + auth + "')";
    }
    run.exec(devices);
    run.exec(endpoints);
  };
  // The owners and the coalescing part's user.
  for (std::size_t from = 0; from <= a.devices; from += 1000) batch(from, std::min(a.devices + 1, from + 1000));
}

// The fan-out's senders on a loop of their own: one message to each owner
// in turn, either as fast as `window` allows or at a steady pace over
// `span`.
class FanOut : public Listener {
 public:
  // Target, accounts and options are kept by reference and must outlive this object. With a single
  // loop, send(), tick() and on_message() can share sent_, only_ and timer_ without a lock.
  FanOut(const Target& target, const Accounts& a, const PushOptions& o) : target_(target), a_(a), o_(o), loops_(1) {}

  ~FanOut() { close_all(loops_, clients_); }

  // Connects and authenticates all senders and returns false if even one failed. The listener is
  // set only afterwards, so replies to the logins are not taken for answers to messages.
  bool open() {
    for (std::size_t i = 0; i < a_.senders; ++i) {
      clients_.push_back(std::make_unique<Client>(loops_[0], i));
      clients_.back()->user_id = a_.sender(i);
    }
    std::vector<Client*> all;
    for (auto& c : clients_) all.push_back(c.get());
    const auto opening = open_clients(loops_, all, target_, all.size(), 64,
                                      [&](Client& c) { return auth_request(c.user_id, target_.secret); }, false, 30s);
    if (opening.failed) return false;
    loops_.on_each([&](std::size_t) {
      for (auto& c : clients_) c->listener = this;
    });
    return true;
  }

  // Sends `count` messages, to owners 0..count-1 (or all to `only`).
  // The previous call's messages must all have been answered.
  void start(std::size_t count, Seconds span, std::int64_t only = 0) {
    // The counters are cleared here on the caller's thread and not in the posted handler: a wait()
    // right after start() would otherwise still see the previous call's answers and return at
    // once.
    answered_ = 0;
    acknowledged_ = 0;
    errors_ = 0;
    count_ = count;
    started_ = Clock::now();
    // The rest touches state that belongs to the loop thread, so it is posted there.
    asio::post(loops_[0], [this, span, only] {
      sent_ = 0;
      only_ = only;
      // A null timer_ also marks the window mode: on_message() sends the next message only when
      // there is no timer.
      timer_.reset();
      // Without a span each sender puts `window` messages in flight, and on_message() replaces
      // each one as it is answered. With 20 senders and a window of 4, 80 messages are out at
      // first.
      if (span.count() <= 0) {
        for (auto& c : clients_)
          for (std::size_t k = 0; k < o_.window && sent_ < count_; ++k) send(*c);
      } else {
        span_ = span;
        timer_ = std::make_unique<asio::steady_timer>(loops_[0]);
        tick();
      }
    });
  }

  // True once every message of the last start() has its answer, be it message_sent or an error;
  // false when the timeout comes first.
  bool wait(Seconds timeout) {
    return wait_until([&] { return answered_.load() >= count_.load(); }, timeout);
  }
  Clock::time_point started() const { return started_; }
  Clock::time_point last_answer() const { return from_ns(last_answer_ns_.load()); }
  std::uint64_t acknowledged() const { return acknowledged_.load(); }
  std::uint64_t errors() const { return errors_.load(); }
  // Returns a copy made under the lock, because on_message() may write the string on the loop
  // thread.
  std::string first_error() const {
    std::lock_guard lock(mutex_);
    return first_error_;
  }

  // One message_sent or error stands for one message sent, which is what wait() counts on. Other
  // frames, such as presence, are passed over.
  void on_message(Client& c, std::string_view text) override {
    const auto type = string_member(text, "type");
    if (type != "message_sent" && type != "error") return;
    if (type == "message_sent") {
      ++acknowledged_;
    } else {
      // A refused message still counts as answered below, so that wait() ends and the window keeps
      // moving. Only the first error's text is kept, cut to 300 bytes.
      ++errors_;
      std::lock_guard lock(mutex_);
      if (first_error_.empty()) first_error_ = std::string(text.substr(0, 300));
    }
    // The time is stored before answered_ goes up: whoever sees the last answer in wait() then
    // also finds its time in last_answer().
    last_answer_ns_ = to_ns(Clock::now());
    ++answered_;
    if (!timer_ && sent_ < count_) send(c);
  }

 private:
  // Zero in only_ means no single recipient, and the messages go round the owners: with 3 devices,
  // messages 0 to 4 go to owners 0, 1, 2, 0, 1. That case needs at least one device for the
  // modulo.
  void send(Client& c) {
    const auto to = only_ ? only_ : a_.owner(sent_ % a_.devices);
    ++sent_;
    c.send(R"({"type":"message","to":)" + std::to_string(to) + R"(,"encrypted_body":")" + std::string(128, 'B') +
           R"(","nonce":")" + std::string(16, 'N') + "\"}");
  }

  // Every 10 ms, what the pace owes by now, round robin over the senders.
  void tick() {
    // The number due follows from the time since started_, not from the number of ticks, so a late
    // tick catches up in one burst. For 100 messages over 5 s, 24 are due after 1.23 s; min()
    // holds the total at count_ once the span is over.
    const double elapsed = seconds_between(started_, Clock::now());
    const auto due = std::min<std::size_t>(
        count_, static_cast<std::size_t>(static_cast<double>(count_) * std::min(1.0, elapsed / span_.count())));
    while (sent_ < due) send(*clients_[sent_ % clients_.size()]);
    if (sent_ >= count_) return;
    timer_->expires_after(10ms);
    // A cancelled wait arrives with an error and ends the chain of ticks.
    timer_->async_wait([this](boost::system::error_code ec) {
      if (!ec) tick();
    });
  }

  const Target& target_;
  const Accounts& a_;
  const PushOptions& o_;
  // Declared before clients_ and timer_, so it is destroyed after them: both use its io_context.
  Loops loops_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::unique_ptr<asio::steady_timer> timer_;
  Seconds span_{0};
  Clock::time_point started_;
  std::size_t sent_ = 0;
  std::int64_t only_ = 0;
  // Starts at the largest value so that a wait() before the first start() cannot take zero answers
  // for a finished run.
  std::atomic<std::size_t> count_{~std::size_t{0}};
  std::atomic<std::uint64_t> answered_{0}, acknowledged_{0}, errors_{0};
  std::atomic<std::int64_t> last_answer_ns_{0};
  mutable std::mutex mutex_;
  std::string first_error_;
};

// Averages one figure over the runs with the given push flag, or gives 0 when there are none. For
// runs without, with, without push and the values 10, 15, 14 it gives 12 without and 15 with push.
double mean_of(const json::array& runs, bool with_push, std::initializer_list<const char*> path) {
  double sum = 0;
  std::size_t n = 0;
  for (const auto& r : runs)
    if (r.as_object().at("push").as_bool() == with_push) {
      sum += number_at(r.as_object(), path);
      ++n;
    }
  return n ? sum / static_cast<double>(n) : 0;
}

// Waits for `expected` pushes at the sink, or `drain` after the last answer.
void drain(const PushSink& sink, std::uint64_t expected, Seconds timeout) {
  // Whether the count was reached is not reported here; the callers read received() afterwards and
  // judge by that.
  wait_until([&] { return sink.received() >= expected; }, timeout, 5ms);
}

}  // namespace

std::size_t push_accounts(const PushOptions& o) { return accounts_of(o, 1).count(); }

// Prepares the keys and endpoints once, then runs both parts on fresh servers and derives the
// goals from the runs' means. A key that cannot be made ends it early with only "error" and the
// counts in the result.
json::object push_scenarios(const PushRun& run) {
  const auto& o = run.options;
  const auto a = accounts_of(o, run.first_user);
  json::object result;
  result["devices"] = o.devices;
  result["senders"] = o.senders;
  result["first_account"] = a.first;

  std::string error;
  const auto key_file = run.scratch_dir + "/vapid.pem";
  // A missing file only makes remove() return false, so a first run in a new directory gets past
  // this.
  std::filesystem::remove(key_file);
  if (!crypto::write_new_vapid_key(key_file, error)) {
    result["error"] = "VAPID key: " + error;
    return result;
  }
  const auto subscription = crypto::VapidKey::generate(error);
  if (!subscription) {
    result["error"] = "subscription key: " + error;
    return result;
  }
  // One sink serves all runs. Its port stays the same, so the endpoints written below hold for
  // each server that is started.
  PushSink sink;
  write_devices(run, a, sink.origin(), subscription->public_key());
  const std::map<std::string, std::string> push_settings{{"PUSH_VAPID_PRIVATE_KEY", key_file},
                                                         {"PUSH_VAPID_SUBJECT", "mailto:bench@example.com"},
                                                         {"PUSH_ALLOW_HOSTS", "127.0.0.1"},
                                                         {"PRESENCE_SCOPE", "contacts"},
                                                         {"RATE_LIMIT", "0"}};
  std::map<std::string, std::string> plain_settings{{"PRESENCE_SCOPE", "contacts"}, {"RATE_LIMIT", "0"}};
  PartFaults faults;

  // Each part `repeats` times without push and with it in turn, each run on
  // a fresh server with the fan-out's senders connected.
  using Body = std::function<void(const Target&, FanOut&, bool with_push, json::object& part)>;
  // With two repeats the order is without, with, without, with: a slow drift of the machine then
  // falls on both kinds instead of on one.
  const auto runs_of = [&](const std::string& what, const Body& body) {
    json::array runs;
    for (std::size_t i = 0; i < o.repeats; ++i)
      for (const bool with_push : {false, true}) {
        const std::string name = what + (with_push ? ", with push" : ", without push");
        run.log("push: " + name);
        auto target = run.start(with_push ? push_settings : plain_settings);
        json::object part{{"push", with_push}};
        {
          // The inner block closes the senders' connections while the server still runs;
          // run.stop() comes after it.
          FanOut fan(target, a, o);
          if (fan.open()) {
            // Drops what the sink counted during the run before, so the body starts from zero.
            sink.reset();
            body(target, fan, with_push, part);
          } else {
            part["error"] = "the fan-out's senders did not connect";
          }
        }
        // stop() adds the server's standard error to the part, so it has to come before gather()
        // and before the part is moved into the array.
        run.stop(part);
        faults.gather(name, part);
        runs.push_back(std::move(part));
      }
    return runs;
  };

  // The fan-out, as fast as the senders go.
  const auto fanouts = runs_of(
      "fan-out of " + std::to_string(o.devices) + " messages to offline devices",
      [&](const Target& target, FanOut& fan, bool with_push, json::object& part) {
        // The second snapshot is taken after the drain, so with push the usage also holds the CPU
        // spent on pushes that go out after the last message was answered.
        const auto before = snapshot(target);
        fan.start(o.devices, Seconds(0));
        const bool answered = fan.wait(Seconds(120));
        if (with_push) drain(sink, o.devices, o.drain);
        const auto usage = usage_between(before, snapshot(target));
        const auto pushes = sink.received();
        part["acknowledged"] = fan.acknowledged();
        part["errors"] = fan.errors();
        if (fan.errors()) part["first_error"] = fan.first_error();
        if (!answered) part["error"] = "not every message was answered";
        // The rate runs from start() to the last answer, leaving the drain out. The lower bound
        // keeps the divisor above zero.
        part["messages_per_s"] = static_cast<double>(fan.acknowledged()) /
                                 std::max(1e-9, seconds_between(fan.started(), fan.last_answer()));
        part["pushes"] = pushes;
        part["devices_pushed_twice"] = sink.paths_with_more_than_one();
        part["push_connections"] = sink.connections();
        // last() is empty when no push arrived, and then there is no rate to give.
        if (with_push && sink.last())
          part["pushes_per_s"] =
              static_cast<double>(pushes) / std::max(1e-9, seconds_between(fan.started(), *sink.last()));
        if (with_push && pushes < o.devices)
          part["error"] = std::to_string(pushes) + " pushes of " + std::to_string(o.devices) + " arrived";
        part["usage"] = usage_json(usage);
        part["server_cpu_us_per_message"] = per_unit_us(usage.server, static_cast<double>(fan.acknowledged()));
      });
  result["fanout"] = fanouts;

  // The relay beside the same fan-out at a steady pace over its window;
  // with push, the coalescing part after it on the same server.
  const auto besides = runs_of(
      "direct messages beside a paced fan-out",
      [&](const Target& target, FanOut& fan, bool with_push, json::object& part) {
        // direct_messages() blocks for its whole run, so it gets a thread of its own and this one
        // can start the fan-out meanwhile.
        auto relay = std::async(std::launch::async, [&] { return direct_messages(target, o.relay); });
        std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(o.relay.warmup));
        // The fan-out is spread over 90 % of the relay's measuring time: for a duration of 10 s,
        // 10000 messages take 9 s, about 1111 a second.
        fan.start(o.devices, o.relay.duration * 0.9);
        // Waits for the whole of direct_messages(), its sweep included, and rethrows an exception
        // from its thread.
        auto r = relay.get();
        fan.wait(Seconds(60));
        part["relay_messages_per_s"] = number_at(r, {"closed_loop", "messages_per_s"});
        part["relay_forward_p99_ms"] = number_at(r, {"closed_loop", "forward_latency", "p99_ms"});
        part["relay_server_cpu_us_per_message"] = number_at(r, {"closed_loop", "cost", "server_cpu_us_per_unit"});
        part["fanout_acknowledged"] = fan.acknowledged();
        if (const auto* e = r.if_contains("error")) part["error"] = *e;
        if (!with_push) return;
        // The fan-out's own pushes have to be in before the reset below, or late ones would be
        // counted in the coalescing part.
        drain(sink, o.devices, o.drain);
        part["pushes"] = sink.received();
        run.log("push: " + std::to_string(o.coalesced) + " messages to one offline device within " +
                fixed(o.coalesce_span.count(), 0) + " s");
        sink.reset();
        // All go to the coalescing user, evenly spaced: 100 messages over 5 s make one every 50
        // ms.
        fan.start(o.coalesced, o.coalesce_span, a.coalesced());
        fan.wait(o.coalesce_span + Seconds(30));
        // Whatever the window would still send would have gone by now.
        std::this_thread::sleep_for(2s);
        part["coalesced_messages"] = fan.acknowledged();
        // Asks for this one path, so a push to another device cannot change the figure.
        part["coalesced_pushes"] = sink.received_at(endpoint_path(a.coalesced()));
      });
  result["beside_relay"] = besides;

  // The goals, each against the same load without push in the same run.
  const double cpu_plain = mean_of(fanouts, false, {"usage", "server_cpu_s"});
  const double cpu_push = mean_of(fanouts, true, {"usage", "server_cpu_s"});
  const double pushes = mean_of(fanouts, true, {"pushes"});
  // The CPU that push adds, shared out over the pushes: 2.0 s without and 2.5 s with push for
  // 10000 pushes make 50 µs each.
  const double cpu_per_push = pushes > 0 ? (cpu_push - cpu_plain) / pushes * 1e6 : 0;
  result["server_cpu_us_per_push"] = cpu_per_push;
  result["pushes_per_s"] = mean_of(fanouts, true, {"pushes_per_s"});
  const double relay_plain = mean_of(besides, false, {"relay_messages_per_s"});
  const double relay_push = mean_of(besides, true, {"relay_messages_per_s"});
  // The share of throughput lost: 1000 msg/s without and 960 with push give 0.04. A negative value
  // means the run with push was faster, which the goal's text then says. Without a plain rate it
  // is 0, and the goal fails on its own check.
  const double slower = relay_plain > 0 ? 1 - relay_push / relay_plain : 0;
  json::array goals;
  goals.push_back(goal("the direct-message relay beside the fan-out at most 5 % slower with push", slower,
                       fixed(relay_push, 0) + " msg/s with push against " + fixed(relay_plain, 0) + " without: " +
                           fixed(100 * std::abs(slower), 1) + (slower >= 0 ? " % slower" : " % faster"),
                       relay_plain > 0 && slower <= 0.05));
  // Counts are not negative, so this mean is zero only if no run had a device pushed twice.
  const double twice = mean_of(fanouts, true, {"devices_pushed_twice"});
  goals.push_back(goal("one push per device for one message each", twice,
                       fixed(pushes, 0) + " pushes to " + std::to_string(o.devices) + " devices, " + fixed(twice, 0) +
                           " pushed twice",
                       pushes >= static_cast<double>(o.devices) && twice == 0));
  const double coalesced = mean_of(besides, true, {"coalesced_pushes"});
  goals.push_back(goal(std::to_string(o.coalesced) + " messages to one offline device within the window give one push",
                       coalesced, fixed(coalesced, 0) + " push(es)", coalesced == 1));
  result["goals"] = std::move(goals);
  faults.into(result);
  return result;
}

}  // namespace wrenspeak::bench
