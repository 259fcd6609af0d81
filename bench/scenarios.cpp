/*
 * Puts load on a running server and returns what was measured as JSON. The direct, relay and auth
 * loops each belong to one event loop: they send there, note each send time in Client::sent and
 * match a reply to the oldest one. A scenario opens its connections, hands them to their listeners
 * through on_each, sleeps on its own thread while the loops work, and takes a snapshot at either
 * end of the window. It then waits for late answers, merges the loops' samples and closes the
 * connections. Catching up by sync uses one blocking client instead, and token verification is
 * timed in this process without a server.
 */
#include "scenarios.hpp"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "crypto/sign_token.hpp"
#include "crypto/verify_token.hpp"
#include "load.hpp"
#include "opening.hpp"
#include "support/ws_client.hpp"

namespace wrenspeak::bench {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr int sender_role = 0;
constexpr int recipient_role = 1;

// ----------------------------------------------------- 1: direct messages

struct DirectPhase {
  bool open_loop = false;
  Clock::time_point window_start;
  Clock::time_point window_end;  // also when sending stops
  double rate = 0;               // open loop: messages per second from this loop
};

// One event loop's share of the pairs. A message goes out in send_one(), reaches the recipient as
// "message" (forward_ns) and is answered to the sender with "message_sent" (sent_ns). Both ends of
// a pair report here on the same thread, so only what the scenario's thread polls needs to be
// atomic.
class DirectLoop : public Listener {
 public:
  DirectLoop(asio::io_context& loop, const DirectOptions& o) : timer_(loop), options_(o) {
    nonce_.assign(o.nonce_size, 'N');
    // Unique across runs against one database and across loops.
    id_prefix_ = std::to_string(to_ns(Clock::now())) + "." +
                 std::to_string(reinterpret_cast<std::uintptr_t>(this) % 100000) + ".";
  }

  std::vector<Client*> senders;
  Counters counters;
  std::vector<std::int64_t> forward_ns;  // send -> recipient has the message
  std::vector<std::int64_t> sent_ns;     // send -> sender has message_sent

  // Loop thread.
  void begin(const DirectPhase& phase) {
    // The same loops serve the closed run and then each point of the sweep, so what the phase
    // before gathered is cleared first.
    phase_ = phase;
    counters.reset();
    forward_ns.clear();
    sent_ns.clear();
    issued_ = 0;
    // The closed loop starts sending right away, during the lead-in, and on_message() keeps it
    // going: 2 senders with a window of 4 begin with 8 messages. counted() later leaves the
    // lead-in out of the samples.
    if (!phase_.open_loop) {
      const auto now = Clock::now();
      for (Client* s : senders)
        for (std::size_t k = 0; k < options_.window; ++k) send_one(*s, now);
      return;
    }
    // The open loop waits for the window to start, since its schedule is reckoned from there.
    timer_.expires_at(phase_.window_start);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) tick();
    });
  }

  void on_message(Client& c, std::string_view text) override {
    const auto now = Clock::now();
    const auto type = string_member(text, "type");
    if (type == "message") {
      const auto body = string_member(text, "encrypted_body");
      std::int64_t ns = 0;
      // The number ends at the '#' that send_one() puts after it. A body that does not begin with
      // a number is not one of these messages and is skipped.
      const auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), ns);
      if (ec != std::errc{}) return;
      const auto stamp = from_ns(ns);
      // Counted by when it was sent, not by when it arrived: a forward that comes after the
      // window's end is still a sample, so slow ones are not lost.
      if (counted(stamp)) {
        ++counters.delivered;
        forward_ns.push_back(to_ns(now) - ns);
      }
      return;
    }
    // Only a sender with something unanswered can get an answer; other frames and the recipients'
    // replies stop here.
    if (c.role != sender_role || (type != "message_sent" && type != "error") || c.sent.empty()) return;
    // Replies carry nothing that is read to tell them apart, so this relies on one connection's
    // answers coming in the order of its messages.
    const auto stamp = c.sent.front();
    c.sent.pop_front();
    --counters.outstanding;
    if (type == "error") ++counters.errors;
    if (counted(stamp)) sent_ns.push_back(to_ns(now) - to_ns(stamp));
    // In the open loop a message belongs to the window it was due in, even if the answer comes
    // during the drain.
    if (phase_.open_loop) {
      if (counted(stamp)) ++counters.completed;
      return;
    }
    // Closed loop: throughput counts completions inside the window.
    if (now >= phase_.window_start && now < phase_.window_end) ++counters.completed;
    // Nothing new is sent after the window's end, so the outstanding count can fall to zero and
    // end the drain.
    if (now < phase_.window_end) send_one(c, now);
  }

 private:
  // The start belongs to the window and the end does not.
  bool counted(Clock::time_point stamp) const {
    return stamp >= phase_.window_start && stamp < phase_.window_end;
  }

  void send_one(Client& sender, Clock::time_point stamp) {
    // The body carries its send time, so the recipient can time the forward.
    const auto digits = std::to_string(to_ns(stamp));
    std::string text;
    text.reserve(96 + options_.body_size + options_.nonce_size);
    text += R"({"type":"message","to":)";
    text += std::to_string(sender.peer->user_id);
    text += R"(,"encrypted_body":")";
    text += digits;
    text += '#';
    // Fills the body up to the size asked for: 15 digits and the '#' leave 48 letters for a body
    // of 64. A size smaller than the stamp and its '#' is exceeded, as the stamp must stay whole.
    if (options_.body_size > digits.size() + 1) text.append(options_.body_size - digits.size() - 1, 'A');
    text += R"(","nonce":")";
    text += nonce_;
    // This piece begins with the quote that closes the nonce, and the "\"}" at the end closes
    // whichever string came last. The object is thus complete with or without an id.
    if (options_.client_ids) {
      text += R"(","client_id":")";
      text += id_prefix_;
      text += std::to_string(++client_ids_);
    }
    text += "\"}";
    // Queued before sending, so that the answer finds its stamp. In the open loop the stamp is the
    // time the message was due, which may be earlier than now.
    sender.sent.push_back(stamp);
    ++counters.outstanding;
    sender.send(std::move(text));
  }

  // Open loop: messages leave on a fixed schedule whatever the replies do,
  // and each is timed from when it was due, so a slow server cannot hide
  // its delay by slowing the generator down.
  void tick() {
    const auto now = Clock::now();
    // Time past the window's end is cut off, so a late tick cannot issue more than the window's
    // share.
    const double elapsed = seconds_between(phase_.window_start, std::min(now, phase_.window_end));
    const auto due = static_cast<std::uint64_t>(elapsed * phase_.rate);
    // At 1000 a second, 250 messages are due after 0.25 s, and a tick sends whichever of them are
    // not out yet. A loop without senders has nothing to choose from, and the modulo needs at
    // least one.
    while (issued_ < due && !senders.empty()) {
      Client* s = senders[issued_ % senders.size()];
      // Message n is due n / rate seconds into the window: n = 250 at 1000 a second is due at 250
      // ms, however late this tick runs.
      const auto stamp = phase_.window_start + to_clock(Seconds(issued_ / phase_.rate));
      send_one(*s, stamp);
      ++issued_;
    }
    if (now >= phase_.window_end) return;
    timer_.expires_after(500us);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) tick();
    });
  }

  asio::steady_timer timer_;
  const DirectOptions& options_;
  std::string nonce_;
  std::string id_prefix_;
  std::uint64_t client_ids_ = 0;
  DirectPhase phase_;
  std::uint64_t issued_ = 0;
};

struct DirectPhaseResult {
  Usage usage;
  std::uint64_t completed = 0;
  std::uint64_t delivered = 0;
  std::uint64_t errors = 0;
  std::int64_t left_over = 0;  // still unanswered after the drain
  std::vector<std::int64_t> forward_ns;
  std::vector<std::int64_t> sent_ns;
};

// Runs one phase on all loops. The caller sets window_end, and the start is set here from the
// lead-in, which has to end before window_end. The two snapshots stand at the ends of the window,
// so neither lead-in nor drain is in the usage.
DirectPhaseResult run_direct_phase(Loops& loops, std::vector<std::unique_ptr<DirectLoop>>& per_loop,
                                   const Target& target, DirectPhase phase, double total_rate,
                                   std::size_t pairs, Seconds lead_in) {
  const auto now = Clock::now();
  phase.window_start = now + to_clock(lead_in);
  loops.on_each([&](std::size_t i) {
    DirectPhase mine = phase;
    // A loop gets its part of the total rate by its number of senders: with 10000 messages a
    // second over 100 pairs, a loop with 30 senders sends 3000.
    if (phase.open_loop)
      mine.rate = total_rate * static_cast<double>(per_loop[i]->senders.size()) / static_cast<double>(pairs);
    per_loop[i]->begin(mine);
  });
  std::this_thread::sleep_until(phase.window_start);
  const auto before = snapshot(target);
  std::this_thread::sleep_until(phase.window_end);
  const auto after = snapshot(target);
  // Let everything sent in the window arrive, so slow messages are counted too.
  wait_until([&] { return total(per_loop, [](const DirectLoop& d) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.counters.outstanding.load())); }) == 0; },
             Seconds(15));
  std::this_thread::sleep_for(20ms);  // the forwards trail their message_sent a little
  DirectPhaseResult r;
  r.usage = usage_between(before, after);
  // Each loop's vectors belong to its thread, so they are read there and not from the scenario's
  // thread.
  loops.on_each([&](std::size_t i) {
    auto& d = *per_loop[i];
    r.completed += d.counters.completed;
    r.delivered += d.counters.delivered;
    r.errors += d.counters.errors;
    r.left_over += d.counters.outstanding;
    r.forward_ns.insert(r.forward_ns.end(), d.forward_ns.begin(), d.forward_ns.end());
    r.sent_ns.insert(r.sent_ns.end(), d.sent_ns.begin(), d.sent_ns.end());
  });
  return r;
}

// ------------------------------------------------------- 2: typing relay

class RelayLoop : public Listener {
 public:
  // Works like DirectLoop but without an acknowledgement: a frame is complete when it arrives, at
  // the recipient for the relay or back at the sender for the echo server. The options are kept by
  // reference and must outlive the loop.
  RelayLoop(asio::io_context& loop, bool echo, const RelayOptions& o)
      : timer_(loop), echo_(echo), options_(o) {}
  std::vector<Client*> senders;
  Counters counters;
  std::vector<std::int64_t> latency_ns;
  Clock::time_point window_start, window_end;
  double rate = 0;  // open loop: frames per second from this loop

  void begin() {
    const auto now = Clock::now();
    // A rate above zero selects the open loop, otherwise each sender keeps its window full. Here
    // the schedule runs from start_ and so through the warm-up too; the window only decides what
    // is counted.
    if (rate > 0) {
      start_ = now;
      tick();
      return;
    }
    for (Client* s : senders)
      for (std::size_t k = 0; k < options_.window; ++k) send_one(*s, now);
  }

  void on_message(Client& c, std::string_view text) override {
    // The relay delivers to the recipient; the echo server back to the sender.
    if (c.role != (echo_ ? sender_role : recipient_role)) return;
    if (!echo_ && string_member(text, "type") != "typing") return;
    // The send times are kept with the sender, whichever end the frame arrived at. Reaching over
    // to the peer needs no lock, because make_pairs() puts both on one loop.
    Client& s = echo_ ? c : *c.peer;
    if (s.sent.empty()) return;
    const auto now = Clock::now();
    // A typing frame has no room for a stamp, so the match rests on order alone: the oldest
    // unanswered frame is taken to be the one that arrived.
    const auto stamp = s.sent.front();
    s.sent.pop_front();
    --counters.outstanding;
    if (stamp >= window_start && stamp < window_end) latency_ns.push_back(to_ns(now) - to_ns(stamp));
    if (rate > 0) {
      // Open loop: frames timed from when they were due, counted by that.
      if (stamp >= window_start && stamp < window_end) ++counters.completed;
      return;
    }
    if (now >= window_start && now < window_end) ++counters.completed;
    // Only the closed loop gets here. It stops refilling at the window's end, and the frames still
    // out then drain away.
    if (now < window_end) send_one(s, now);
  }

 private:
  void send_one(Client& s, Clock::time_point stamp) {
    s.sent.push_back(stamp);
    ++counters.outstanding;
    s.send(R"({"type":"typing","to":)" + std::to_string(s.peer->user_id) + R"(,"is_typing":true})");
  }

  void tick() {
    const auto now = Clock::now();
    // Reckoned from start_ and capped at the window's end: at 2000 frames a second, 1000 are due
    // half a second after begin().
    const auto due = static_cast<std::uint64_t>(seconds_between(start_, std::min(now, window_end)) * rate);
    while (issued_ < due && !senders.empty()) {
      send_one(*senders[issued_ % senders.size()], start_ + to_clock(Seconds(static_cast<double>(issued_) / rate)));
      ++issued_;
    }
    if (now >= window_end) return;
    timer_.expires_after(500us);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) tick();
    });
  }

  asio::steady_timer timer_;
  bool echo_;
  const RelayOptions& options_;
  Clock::time_point start_;
  std::uint64_t issued_ = 0;
};

// ------------------------------------------------------- 4: fan-out

class FanoutLoop : public Listener {
 public:
  // Listens for presence frames about one account, from_, and ignores all others. Received counts
  // and times are for one round, while each_ns grows over all rounds.
  explicit FanoutLoop(std::int64_t from) : from_(from) {}
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::int64_t> first_ns{0};
  std::atomic<std::int64_t> last_ns{0};
  std::vector<std::int64_t> each_ns;  // every receiver's delay, all repetitions
  // Set by the thread of loop 0 and read by the other loops' threads, hence atomic.
  std::atomic<std::int64_t> sent_ns{0};

  // Called between rounds, before the next change is sent. Zero in first_ns stands for no frame
  // yet.
  void reset(std::int64_t sent) {
    received = 0;
    first_ns = 0;
    last_ns = 0;
    sent_ns = sent;
  }

  void on_message(Client&, std::string_view text) override {
    if (string_member(text, "type") != "presence" || integer_member(text, "user_id") != from_) return;
    const auto now = to_ns(Clock::now());
    // Only this loop's thread writes these times during a round, so a plain check for zero is
    // enough to keep the first.
    if (first_ns.load(std::memory_order_relaxed) == 0) first_ns.store(now, std::memory_order_relaxed);
    last_ns.store(now, std::memory_order_relaxed);
    each_ns.push_back(now - sent_ns.load(std::memory_order_relaxed));
    // Comes last and with release order: a thread that reads the count with acquire also sees the
    // times and the sample written before it.
    received.fetch_add(1, std::memory_order_release);
  }

 private:
  std::int64_t from_;
};


// ------------------------------------------------------- 5: auth

class AuthLoop : public Listener {
 public:
  // Authenticates again and again on connections that are already open, so what is measured is the
  // handling of tokens and not of connections.
  AuthLoop(std::vector<std::string> requests, std::size_t window)
      : requests_(std::move(requests)), window_(window) {}
  std::vector<Client*> clients;
  Counters counters;
  std::vector<std::int64_t> latency_ns;
  Clock::time_point window_start, window_end;

  void begin() {
    const auto now = Clock::now();
    for (Client* c : clients)
      for (std::size_t k = 0; k < window_; ++k) send_one(*c, now);
  }

  void on_message(Client& c, std::string_view text) override {
    const auto type = string_member(text, "type");
    if ((type != "auth_success" && type != "error") || c.sent.empty()) return;
    const auto now = Clock::now();
    const auto stamp = c.sent.front();
    c.sent.pop_front();
    --counters.outstanding;
    // An error is an answer as well: it adds to errors and, inside the window, to completed and
    // the latencies too.
    if (type == "error") ++counters.errors;
    if (stamp >= window_start && stamp < window_end) latency_ns.push_back(to_ns(now) - to_ns(stamp));
    if (now >= window_start && now < window_end) ++counters.completed;
    if (now < window_end) send_one(c, now);
  }

 private:
  void send_one(Client& c, Clock::time_point stamp) {
    c.sent.push_back(stamp);
    ++counters.outstanding;
    // next_ is shared by this loop's clients, so they go through the tokens together; with 64
    // requests the 65th one sent is the first again.
    c.send(requests_[next_++ % requests_.size()]);
  }
  std::vector<std::string> requests_;
  std::size_t window_;
  std::size_t next_ = 0;
};

}  // namespace

// ------------------------------------------------------------ JSON helpers

json::object latency_json(std::vector<std::int64_t>& samples_ns) {
  json::object o;
  o["count"] = samples_ns.size();
  if (samples_ns.empty()) return o;
  std::sort(samples_ns.begin(), samples_ns.end());
  const auto n = samples_ns.size();
  // For 150 samples p50 is the 75th value, p99 the 149th (148.5 rounded up) and p999 the 150th.
  // The clamp keeps the rank within the samples.
  auto at = [&](double q) {
    // Nearest rank.
    auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(n)));
    rank = std::clamp<std::size_t>(rank, 1, n);
    return static_cast<double>(samples_ns[rank - 1]) / 1e6;
  };
  double sum = 0;
  for (auto v : samples_ns) sum += static_cast<double>(v);
  o["mean_ms"] = sum / static_cast<double>(n) / 1e6;
  o["p50_ms"] = at(0.50);
  o["p99_ms"] = at(0.99);
  o["p999_ms"] = at(0.999);
  o["max_ms"] = static_cast<double>(samples_ns.back()) / 1e6;
  return o;
}

// Cores are CPU seconds over wall time: 3 CPU seconds in 2 s are 1.5 cores, and 0 if no time
// passed. machine_busy is already in cores, so only the processes' sum is divided: with 6 cores
// busy and 8 CPU seconds in 2 s, 2 cores went to others. That figure is held at 0 or above, as it
// is the difference of separate readings.
json::object usage_json(const Usage& u) {
  json::object o{{"wall_s", u.wall},
          {"server_cpu_s", u.server},
          {"database_cpu_s", u.database},
          {"generator_cpu_s", u.generator},
          {"server_system_cpu_s", u.server_system},
          {"generator_system_cpu_s", u.generator_system},
          {"server_cores", u.wall > 0 ? u.server / u.wall : 0.0},
          {"database_cores", u.wall > 0 ? u.database / u.wall : 0.0},
          {"generator_cores", u.wall > 0 ? u.generator / u.wall : 0.0},
          {"machine_busy_cores", u.machine_busy},
          // Whatever else ran on the machine meanwhile (a shared machine is noisy).
          {"other_cores", u.wall > 0 ? std::max(0.0, u.machine_busy - (u.server + u.database + u.generator) / u.wall) : 0.0},
          {"machine_iowait_cores", u.machine_iowait}};
  // The key is left out when the counter did not move, as in scenarios that have none.
  if (u.counter > 0) o["redis_commands"] = u.counter;
  return o;
}

// ------------------------------------------------------------ scenarios

// Pairs of clients, users 2p+1 (sender) and 2p+2 (recipient). A pair's two
// ends share a loop, so neither ever waits on another thread. Returns each
// loop's senders.
std::vector<std::vector<Client*>> make_pairs(Loops& loops, std::vector<std::unique_ptr<Client>>& clients,
                                             std::size_t pairs) {
  std::vector<std::vector<Client*>> senders(loops.size());
  for (std::size_t p = 0; p < pairs; ++p) {
    // The loop chosen here and the list the sender joins below must be the same one, for the
    // listeners touch both ends without a lock. With 4 loops, pair 5 is users 11 and 12 on loop 1.
    auto& loop = loops[p];
    // The clients are held by pointer, so this reference stays good when the next emplace_back()
    // makes the vector grow.
    auto& s = *clients.emplace_back(std::make_unique<Client>(loop, 2 * p));
    auto& r = *clients.emplace_back(std::make_unique<Client>(loop, 2 * p + 1));
    s.user_id = static_cast<std::int64_t>(2 * p + 1);
    r.user_id = static_cast<std::int64_t>(2 * p + 2);
    s.role = sender_role;
    r.role = recipient_role;
    s.peer = &r;
    r.peer = &s;
    senders[p % loops.size()].push_back(&s);
  }
  return senders;
}

// Measures the closed loop first, because the sweep after it takes its rates from the throughput
// found there. Both use the same connections.
json::object direct_messages(const Target& target, const DirectOptions& o) {
  // Declared first and so destroyed last: the clients and the timers in the DirectLoops use its
  // io_contexts.
  Loops loops(target.threads);
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<DirectLoop>> per_loop;
  for (std::size_t i = 0; i < loops.size(); ++i)
    per_loop.push_back(std::make_unique<DirectLoop>(loops[i], o));
  auto senders = make_pairs(loops, clients, o.pairs);
  for (std::size_t i = 0; i < loops.size(); ++i) per_loop[i]->senders = std::move(senders[i]);
  std::vector<Client*> all;
  for (auto& c : clients) all.push_back(c.get());
  auto opening = open_clients(
      loops, all, target, all.size(), 32,
      [&](Client& c) { return auth_request(c.user_id, target.secret); }, false, Seconds(60));

  json::object result;
  result["pairs"] = o.pairs;
  result["window"] = o.window;
  result["body_bytes"] = o.body_size;
  result["connect"] = opening_json(opening);
  // With a connection missing, a pair would have only one end, so no load is run and the result
  // holds just the opening and the error.
  if (opening.failed > 0) {
    result["error"] = "not every connection could authenticate";
    close_all(loops, clients);
    return result;
  }
  // The listeners are set once all logins are done, so login replies and early presence frames do
  // not reach them.
  loops.on_each([&](std::size_t i) {
    for (Client* s : per_loop[i]->senders) {
      s->listener = per_loop[i].get();
      s->peer->listener = per_loop[i].get();
    }
  });

  // Closed loop: each sender keeps `window` messages unanswered.
  DirectPhase closed;
  closed.open_loop = false;
  // The window's end is fixed here and its start a moment later in run_direct_phase(), so the
  // window comes out at about `duration` long. The rates below therefore use the measured wall
  // time.
  closed.window_end = Clock::now() + to_clock(o.warmup + o.duration);
  auto r = run_direct_phase(loops, per_loop, target, closed, 0, o.pairs, o.warmup);
  const double rate = static_cast<double>(r.completed) / r.usage.wall;
  json::object closed_json;
  closed_json["messages_per_s"] = rate;
  closed_json["completed"] = r.completed;
  closed_json["delivered"] = r.delivered;
  closed_json["errors"] = r.errors;
  closed_json["forward_latency"] = latency_json(r.forward_ns);
  closed_json["sent_latency"] = latency_json(r.sent_ns);
  closed_json["usage"] = usage_json(r.usage);
  closed_json["cost"] = cost_json(r.usage, static_cast<double>(r.completed), "message");
  result["closed_loop"] = std::move(closed_json);

  // Open loop at fractions of that rate: latency against offered load.
  json::array sweep;
  // Rates given outright win over the fractions. Otherwise a closed-loop rate of 20000 and a
  // fraction of 0.5 give a point at 10000 messages a second.
  std::vector<double> offered_rates = o.offered_rates;
  if (offered_rates.empty())
    for (double fraction : o.sweep) offered_rates.push_back(fraction * rate);
  for (double offered : offered_rates) {
    // Without a closed-loop rate there is nothing to relate a point to, and the fraction would
    // divide by zero.
    if (rate <= 0) break;
    const double fraction = offered / rate;
    DirectPhase open;
    open.open_loop = true;
    // Gives each loop time to arm its timer before the first message is due.
    const auto lead_in = Seconds(0.05);
    open.window_end = Clock::now() + to_clock(lead_in + o.sweep_duration);
    auto s = run_direct_phase(loops, per_loop, target, open, offered, o.pairs, lead_in);
    json::object point;
    point["fraction"] = fraction;
    point["offered_per_s"] = offered;
    // delivered holds the messages due in the window, including those that arrived during the
    // drain, so it is divided by the window's length and not by the time until the last came.
    point["delivered_per_s"] = static_cast<double>(s.delivered) / o.sweep_duration.count();
    point["completed"] = s.completed;
    point["delivered"] = s.delivered;
    point["errors"] = s.errors;
    point["unanswered"] = s.left_over;
    point["forward_latency"] = latency_json(s.forward_ns);
    point["usage"] = usage_json(s.usage);
    point["cost"] = cost_json(s.usage, static_cast<double>(s.completed), "message");
    sweep.push_back(std::move(point));
  }
  result["sweep"] = std::move(sweep);
  close_all(loops, clients);
  return result;
}

// Sends typing frames between pairs, or with `echo` to a server that returns them. The echo run is
// the same load without login, so the two results can be set side by side.
json::object relay(const Target& target, const RelayOptions& o, bool echo) {
  Loops loops(target.threads);
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<RelayLoop>> per_loop;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    per_loop.push_back(std::make_unique<RelayLoop>(loops[i], echo, o));
    // A rate of 0 stays 0 here, which is how begin() knows to run the closed loop.
    per_loop.back()->rate = o.rate / static_cast<double>(loops.size());
  }
  auto senders = make_pairs(loops, clients, o.pairs);
  for (std::size_t i = 0; i < loops.size(); ++i) per_loop[i]->senders = std::move(senders[i]);
  std::vector<Client*> all;
  for (auto& c : clients) all.push_back(c.get());
  // Left empty for the echo server, which gets no login.
  std::function<std::string(Client&)> first;
  if (!echo) first = [&](Client& c) { return auth_request(c.user_id, target.secret); };
  auto opening = open_clients(loops, all, target, all.size(), 32, first, false, Seconds(60));

  json::object result;
  result["pairs"] = o.pairs;
  if (o.rate > 0)
    result["offered_per_s"] = o.rate;
  else
    result["window"] = o.window;
  // The size with a three-digit recipient; a shorter or longer id changes the real frame by as
  // many bytes.
  result["frame_bytes"] = std::string(R"({"type":"typing","to":100,"is_typing":true})").size();
  result["connect"] = opening_json(opening);
  if (opening.failed > 0) {
    result["error"] = "not every connection could be set up";
    close_all(loops, clients);
    return result;
  }
  // Both times are fixed once for all loops, so their counts refer to the same window as the
  // snapshots.
  const auto window_start = Clock::now() + to_clock(o.warmup);
  const auto window_end = window_start + to_clock(o.duration);
  loops.on_each([&](std::size_t i) {
    auto& l = *per_loop[i];
    l.window_start = window_start;
    l.window_end = window_end;
    // Both ends of each pair must have the listener before begin() sends, or the first frames
    // would arrive unseen and their stamps would stay queued.
    for (Client* s : l.senders) {
      s->listener = &l;
      s->peer->listener = &l;
    }
    l.begin();
  });
  std::this_thread::sleep_until(window_start);
  const auto before = snapshot(target);
  std::this_thread::sleep_until(window_end);
  const auto after = snapshot(target);
  // Late frames get up to 10 s. What is still out after that is reported as unanswered and has no
  // latency sample.
  wait_until([&] { return total(per_loop, [](const RelayLoop& l) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, l.counters.outstanding.load())); }) == 0; },
             Seconds(10));
  std::uint64_t completed = 0;
  std::int64_t left_over = 0;
  std::vector<std::int64_t> latency;
  loops.on_each([&](std::size_t i) {
    completed += per_loop[i]->counters.completed;
    left_over += per_loop[i]->counters.outstanding;
    latency.insert(latency.end(), per_loop[i]->latency_ns.begin(), per_loop[i]->latency_ns.end());
  });
  const auto usage = usage_between(before, after);
  result["frames_per_s"] = static_cast<double>(completed) / usage.wall;
  result["completed"] = completed;
  result["unanswered"] = left_over;
  result["latency"] = latency_json(latency);
  result["usage"] = usage_json(usage);
  result["cost"] = cost_json(usage, static_cast<double>(completed), "frame");
  close_all(loops, clients);
  return result;
}

// Once the crowd has closed: the server's RSS over the next 20 seconds, and
// how long it took to come back within 20 % of what it was before.
// The kernel's memory for all TCP sockets (both ends of every loopback
// connection), from /proc/net/sockstat: it is not part of the server's RSS.
static std::size_t kernel_tcp_memory_bytes() {
  std::ifstream in("/proc/net/sockstat");
  std::string word;
  // The word "mem" first appears in the TCP line, so the loop can stop at the first match. The
  // number after it is in pages: 10 pages of 4096 bytes are 40960. If the file cannot be read, the
  // result is 0.
  while (in >> word) {
    if (word != "mem") continue;
    std::size_t pages = 0;
    in >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  }
  return 0;
}

// Samples every 250 ms and always takes the full 20 seconds, even if the memory has come back
// earlier.
static json::object memory_after_leaving(pid_t pid, std::size_t rss_before) {
  const auto start = Clock::now();
  std::size_t at_15s = 0;
  // Stays at -1 if the limit is not reached in the time watched.
  double within_20_percent_s = -1;
  while (Clock::now() - start < 20s) {
    const auto rss = process_rss_bytes(pid).value_or(0);
    const double seconds = Seconds(Clock::now() - start).count();
    // Only the first time is kept, even if the memory rises again later. With 100 MB before, the
    // limit is 120 MB.
    if (within_20_percent_s < 0 && static_cast<double>(rss) <= 1.2 * static_cast<double>(rss_before))
      within_20_percent_s = seconds;
    // Overwritten by each sample up to 15 s, so it ends as the last one taken by then.
    if (seconds <= 15) at_15s = rss;
    std::this_thread::sleep_for(250ms);
  }
  json::object o;
  o["rss_before_bytes"] = rss_before;
  o["rss_15s_after_bytes"] = at_15s;
  o["seconds_until_within_20_percent"] = within_20_percent_s;
  return o;
}

// Nanoseconds the process's threads have run, from /proc/PID/task/*/schedstat.
static std::uint64_t server_run_ns(pid_t pid) {
  // Each schedstat starts with the thread's time on a CPU in nanoseconds. A thread that ends
  // between the listing and the read is left out, and the sum is 0 if the process has no
  // directory.
  std::uint64_t sum = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) sum += ns;
  }
  return sum;
}

// The order matters: memory is read before and after the crowd connects, idle CPU while nothing is
// sent, then the presence fan-out, and the memory once more after all have left. The echo run
// stops after the connections' own figures.
json::object capacity_and_fanout(const Target& target, const CapacityOptions& o, bool echo) {
  Loops loops(target.threads);
  std::vector<std::unique_ptr<Client>> clients;
  constexpr std::int64_t listener_account = 1;
  constexpr std::int64_t changer_account = 2;
  json::object result;
  result["connections"] = o.connections;

  // The changer connects first: its pool warm-up is not the connections' memory.
  Ignore ignore;
  // Kept apart from `clients` so that loops over those see only the idle connections. It is moved
  // in before each close_all(), to be closed with the rest.
  std::unique_ptr<Client> changer;
  if (!echo) {
    // The idle connections have indexes 0 to connections - 1, so this is the next free one; the
    // total passed to both openings is connections + 1 for the same reason.
    changer = std::make_unique<Client>(loops[0], o.connections);
    changer->user_id = changer_account;
    auto first = open_clients(
        loops, {changer.get()}, target, o.connections + 1, 1,
        [&](Client& c) { return auth_request(c.user_id, target.secret); }, false, Seconds(30));
    if (first.failed) {
      result["error"] = "the presence sender could not authenticate";
      clients.push_back(std::move(changer));
      close_all(loops, clients);
      return result;
    }
    loops.on_each([&](std::size_t i) {
      if (i == 0) changer->listener = &ignore;
    });
  }
  // Lets the server settle after the first login before its memory is read.
  std::this_thread::sleep_for(300ms);
  const auto rss_before = process_rss_bytes(target.pid).value_or(0);
  const auto kernel_before = kernel_tcp_memory_bytes();

  for (std::size_t i = 0; i < o.connections; ++i) {
    clients.push_back(std::make_unique<Client>(loops[i], i));
    clients.back()->user_id = listener_account;
  }
  std::vector<Client*> all;
  for (auto& c : clients) all.push_back(c.get());
  // All idle connections share one account: distinct accounts would make the
  // set-up itself a presence storm of C*C/2 frames (measured on its own in
  // the login storm); the memory held per connection is the same.
  std::function<std::string(Client&)> first;
  if (echo)
    first = [](Client&) { return std::string(R"({"type":"typing","to":100,"is_typing":true})"); };
  else
    first = [&](Client& c) { return auth_request(c.user_id, target.secret, static_cast<std::int64_t>(c.index % 1000)); };
  const auto before = snapshot(target);
  auto opening = open_clients(loops, all, target, o.connections + 1, o.opening_per_thread, first, echo,
                              Seconds(120 + static_cast<double>(o.connections) / 100));
  const auto after = snapshot(target);
  std::this_thread::sleep_for(1s);
  const auto rss_after = process_rss_bytes(target.pid).value_or(0);
  const auto usage = usage_between(before, after);

  result["connect"] = opening_json(opening);
  result["connections_per_s"] = opening.seconds > 0 ? static_cast<double>(opening.ok) / opening.seconds : 0.0;
  result["rss_before_bytes"] = rss_before;
  result["rss_after_bytes"] = rss_after;
  result["kernel_tcp_memory_bytes_before"] = kernel_before;
  result["kernel_tcp_memory_bytes_after"] = kernel_tcp_memory_bytes();
  // The growth is shared among the connections that succeeded: from 20 MB to 120 MB with 10000 of
  // them is 10000 bytes each.
  result["rss_per_connection_bytes"] =
      opening.ok > 0 ? (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / static_cast<double>(opening.ok) : 0.0;
  result["usage"] = usage_json(usage);
  result["cost"] = cost_json(usage, static_cast<double>(opening.ok), "connection");
  if (!echo && opening.ok > 0 && o.idle.count() > 0) {
    // What the server spends while every connection is idle: its timers
    // and pings, and threads that wake without work. Read from the
    // scheduler's nanosecond accounts: clock ticks are too coarse for it.
    const auto idle_before = server_run_ns(target.pid);
    const auto idle_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(o.idle));
    // The growth of the run time over the pause: 30 million ns in 10 s are 0.03 s, or 0.3 % of a
    // core.
    const double ran_s = static_cast<double>(server_run_ns(target.pid) - idle_before) / 1e9;
    const double wall_s = Seconds(Clock::now() - idle_start).count();
    json::object idle;
    idle["connections"] = opening.ok;
    idle["seconds"] = wall_s;
    idle["server_cpu_s"] = ran_s;
    idle["server_core_percent"] = wall_s > 0 ? 100.0 * ran_s / wall_s : 0.0;
    result["idle"] = std::move(idle);
  }
  // Without receivers or rounds there is no fan-out to measure. The check of changer below is for
  // the echo run, which has none.
  if (echo || opening.ok == 0 || o.fanout_repeats == 0) {
    if (changer) clients.push_back(std::move(changer));
    close_all(loops, clients);
    return result;
  }

  // Fan-out: the changer's presence must reach every idle connection.
  std::vector<std::unique_ptr<FanoutLoop>> per_loop;
  for (std::size_t i = 0; i < loops.size(); ++i) per_loop.push_back(std::make_unique<FanoutLoop>(changer_account));
  // Each client reports to the FanoutLoop of its own loop, so each_ns has one writing thread.
  // Clients that are not ready are left out, in keeping with `receivers`, which counts successful
  // openings.
  loops.on_each([&](std::size_t i) {
    for (auto& c : clients)
      if (&c->loop == &loops[i] && c->ready) c->listener = per_loop[i].get();
  });
  const std::size_t receivers = opening.ok;
  std::vector<std::int64_t> all_ns, first_ns;
  std::size_t incomplete = 0;
  const auto fan_before = snapshot(target);
  for (std::size_t rep = 0; rep < o.fanout_repeats; ++rep) {
    for (auto& l : per_loop) l->reset(0);
    std::atomic<std::int64_t> sent{0};
    // Alternates from round to round, so that each frame sent is a real change of status.
    const char* status = rep % 2 == 0 ? "away" : "online";
    loops.on_each([&](std::size_t i) {
      if (i != 0) return;
      const auto now = to_ns(Clock::now());
      // The time goes to all loops before the frame leaves; a receiver on another loop could
      // otherwise work out its delay from the 0 set by reset().
      for (auto& l : per_loop) l->sent_ns = now;
      sent = now;
      changer->send(std::string(R"({"type":"presence","status":")") + status + "\"}");
    });
    const bool complete = wait_until(
        [&] { return total(per_loop, [](const FanoutLoop& l) { return l.received.load(std::memory_order_acquire); }) >= receivers; },
        Seconds(60));
    // An incomplete round is counted but adds no time, since it has no moment at which all had the
    // frame.
    if (!complete) {
      ++incomplete;
      continue;
    }
    std::int64_t last = 0, earliest = INT64_MAX;
    for (auto& l : per_loop) {
      // A loop without a frame still has 0 as its first time, which would win the min() below.
      if (l->received == 0) continue;
      last = std::max(last, l->last_ns.load());
      earliest = std::min(earliest, l->first_ns.load());
    }
    all_ns.push_back(last - sent);
    first_ns.push_back(earliest - sent);
    std::this_thread::sleep_for(20ms);
  }
  const auto fan_after = snapshot(target);
  std::vector<std::int64_t> each;
  // These samples were never cleared between rounds, so they also hold the receivers reached in
  // incomplete ones.
  loops.on_each([&](std::size_t i) { each.insert(each.end(), per_loop[i]->each_ns.begin(), per_loop[i]->each_ns.end()); });
  const auto fan_usage = usage_between(fan_before, fan_after);
  json::object fan;
  fan["receivers"] = receivers;
  fan["repeats"] = o.fanout_repeats;
  fan["incomplete"] = incomplete;
  // Only complete rounds count: 5000 receivers and 10 rounds with 1 incomplete give 45000 frames.
  const double frames = static_cast<double>(receivers) * static_cast<double>(o.fanout_repeats - incomplete);
  double all_sum = 0;
  for (auto v : all_ns) all_sum += static_cast<double>(v) / 1e9;
  // Divided by the summed times until the last receiver and not by the usage's wall time, which
  // also has the pauses between rounds.
  fan["frames_per_s_while_fanning_out"] = all_sum > 0 ? frames / all_sum : 0.0;
  fan["until_all"] = latency_json(all_ns);
  fan["until_first"] = latency_json(first_ns);
  fan["per_receiver"] = latency_json(each);
  fan["usage"] = usage_json(fan_usage);
  fan["cost"] = cost_json(fan_usage, frames, "presence frame");
  result["fanout"] = std::move(fan);
  clients.push_back(std::move(changer));
  close_all(loops, clients);
  // Has to follow close_all(), since it watches the memory return once the connections are gone.
  result["after_leaving"] = memory_after_leaving(target.pid, rss_before);
  return result;
}

namespace {

// The end of a login storm: every login was announced to whoever hears of
// it, so it is over once the last announcement has arrived (nothing more for
// half a second). The frames, when the last came, and the usage until then.
struct StormEnd {
  std::uint64_t frames = 0;
  double seconds_until_last = 0;
  Usage usage;
};

StormEnd storm_end(const Opening& opening, const Target& target, const Snapshot& before) {
  StormEnd end;
  end.frames = opening.presence();
  // Needs 50 looks in a row, 10 ms apart, without a new frame; a single new one sets quiet back to
  // 0.
  for (int quiet = 0; quiet < 50;) {
    std::this_thread::sleep_for(10ms);
    const auto now_seen = opening.presence();
    quiet = now_seen == end.frames ? quiet + 1 : 0;
    end.frames = now_seen;
  }
  std::int64_t last_ns = 0;
  for (auto& op : opening.openers) last_ns = std::max(last_ns, op->last_presence_ns.load());
  // Read after the quiet spell, so the usage's window is longer than seconds_until_last by that
  // half second or more.
  end.usage = usage_between(before, snapshot(target));
  // If no presence frame came at all, the time until all logins were done takes its place.
  end.seconds_until_last = last_ns > 0 ? static_cast<double>(last_ns - to_ns(before.at)) / 1e9 : opening.seconds;
  return end;
}

// Accounts 1..users, each on a connection of its own, logging in at once
// (`total` connections in all for the source addresses).
Opening log_in_crowd(Loops& loops, std::vector<std::unique_ptr<Client>>& clients, const Target& target,
                     std::size_t users, std::size_t total, std::size_t opening_per_thread, Seconds timeout) {
  // Client i is user i + 1; presence_scope() relies on this when it takes the first client for
  // user 1.
  for (std::size_t i = 0; i < users; ++i) {
    clients.push_back(std::make_unique<Client>(loops[i], i));
    clients.back()->user_id = static_cast<std::int64_t>(i + 1);
  }
  std::vector<Client*> all;
  for (auto& c : clients) all.push_back(c.get());
  return open_clients(
      loops, all, target, total, opening_per_thread,
      [&](Client& c) { return auth_request(c.user_id, target.secret); }, false, timeout);
}

}  // namespace

// The clock starts before the first connection, so the figures cover connecting, logging in and
// the announcements together. The cost is per presence frame, as those outnumber the logins when
// everyone hears of everyone.
json::object login_storm(const Target& target, std::size_t users, std::size_t opening_per_thread) {
  Loops loops(target.threads);
  std::vector<std::unique_ptr<Client>> clients;
  const auto before = snapshot(target);
  auto opening = log_in_crowd(loops, clients, target, users, users, opening_per_thread, Seconds(300));
  const auto end = storm_end(opening, target, before);
  const auto& usage = end.usage;
  const auto seen = end.frames;
  const double until_quiet = end.seconds_until_last;
  json::object result;
  result["users"] = users;
  result["connect"] = opening_json(opening);
  result["seconds_until_all_authenticated"] = opening.seconds;
  result["seconds_until_last_presence"] = until_quiet;
  result["presence_frames"] = seen;
  result["presence_frames_per_s"] = until_quiet > 0 ? static_cast<double>(seen) / until_quiet : 0.0;
  result["usage"] = usage_json(usage);
  result["cost"] = cost_json(usage, static_cast<double>(seen), "presence frame");
  close_all(loops, clients);
  return result;
}

namespace {

// Counts the presence frames about one user that reach every other client,
// for one round at a time; returns each round's time until the last arrived
// (nothing for a round that did not complete within a minute).
struct Rounds {
  std::vector<std::int64_t> until_all_ns;
  std::size_t incomplete = 0;
  std::uint64_t frames = 0;
};

// Runs `change` once per round on the thread of loop 0 and times how long its presence frames take
// to arrive. Whatever `change` uses must therefore belong to loop 0.
Rounds fan_out(Loops& loops, std::vector<std::unique_ptr<FanoutLoop>>& per_loop, std::size_t receivers,
               std::size_t repeats, const std::function<void(std::size_t round)>& change) {
  Rounds r;
  for (std::size_t round = 0; round < repeats; ++round) {
    for (auto& l : per_loop) l->reset(0);
    // A plain integer is enough as long as on_each() returns only after its function has run on
    // the loops.
    std::int64_t sent = 0;
    loops.on_each([&](std::size_t i) {
      if (i != 0) return;
      sent = to_ns(Clock::now());
      for (auto& l : per_loop) l->sent_ns = sent;
      change(round);
    });
    const auto arrived = [&] {
      return total(per_loop, [](const FanoutLoop& l) { return l.received.load(std::memory_order_acquire); });
    };
    if (!wait_until([&] { return arrived() >= receivers; }, Seconds(60))) {
      ++r.incomplete;
      // The frames that did come are kept in the total even though the round gives no time.
      r.frames += arrived();
      continue;
    }
    // A few more would be a fault (a frame to someone who should not hear of it).
    std::this_thread::sleep_for(20ms);
    // Read again after the pause, so extra frames show: with 10 receivers expected and 11 frames
    // arriving, the round adds 11 and frames_per_round rises above the receivers.
    r.frames += arrived();
    std::int64_t last = 0;
    for (auto& l : per_loop) last = std::max(last, l->last_ns.load());
    if (last > 0) r.until_all_ns.push_back(last - sent);
  }
  return r;
}

// The cost is per round, that is per login or change, and not per frame. The rounds are taken by
// non-const reference because latency_json() sorts their times.
json::object rounds_json(Rounds& r, const Usage& usage, std::size_t repeats, std::string_view unit) {
  json::object o;
  o["repeats"] = repeats;
  o["incomplete"] = r.incomplete;
  o["frames"] = r.frames;
  o["frames_per_round"] = repeats > 0 ? static_cast<double>(r.frames) / static_cast<double>(repeats) : 0.0;
  o["until_all"] = latency_json(r.until_all_ns);
  o["usage"] = usage_json(usage);
  o["cost"] = cost_json(usage, static_cast<double>(repeats), unit);
  return o;
}

}  // namespace

// First the whole crowd logs in, then user 1 alone logs in again and changes status while the
// others listen. The storm's cost is per login here, so runs with different scopes can be
// compared.
json::object presence_scope(const Target& target, const PresenceScopeOptions& o) {
  Loops loops(target.threads);
  std::vector<std::unique_ptr<Client>> clients;
  json::object result;
  result["users"] = o.users;
  result["receivers_per_change"] = o.receivers;
  std::this_thread::sleep_for(300ms);
  const auto rss_before = process_rss_bytes(target.pid).value_or(0);
  // The callback is optional. It gives a running count, so only differences from this first
  // reading are reported.
  const double dropped_before = o.frames_dropped ? o.frames_dropped() : 0;

  // The storm: every account at once, each login announced to whoever
  // hears of it and is already online.
  const auto before = snapshot(target);
  // The total includes the second connections opened further down, so that both openings reckon
  // with the same number.
  auto opening =
      log_in_crowd(loops, clients, target, o.users, o.users + o.repeats, o.opening_per_thread, Seconds(600));
  const auto end = storm_end(opening, target, before);
  const auto& usage = end.usage;
  json::object storm;
  storm["connect"] = opening_json(opening);
  storm["seconds_until_all_authenticated"] = opening.seconds;
  storm["seconds_until_last_presence"] = end.seconds_until_last;
  storm["presence_frames"] = end.frames;
  storm["presence_frames_per_login"] =
      o.users > 0 ? static_cast<double>(end.frames) / static_cast<double>(o.users) : 0.0;
  if (o.frames_dropped) storm["frames_dropped"] = o.frames_dropped() - dropped_before;
  storm["usage"] = usage_json(usage);
  storm["cost"] = cost_json(usage, static_cast<double>(o.users), "login");
  result["storm"] = std::move(storm);
  std::this_thread::sleep_for(1s);
  const auto rss_after = process_rss_bytes(target.pid).value_or(0);
  result["rss_before_bytes"] = rss_before;
  result["rss_after_bytes"] = rss_after;
  result["rss_per_connection_bytes"] =
      opening.ok > 0 ? (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / static_cast<double>(opening.ok)
                     : 0.0;
  // The rounds wait for a fixed number of receivers, which can only be reached with everyone
  // online.
  if (opening.ok < o.users || o.repeats == 0) {
    close_all(loops, clients);
    return result;
  }

  // User 1's changes while everyone is online: what each costs.
  std::vector<std::unique_ptr<FanoutLoop>> per_loop;
  for (std::size_t i = 0; i < loops.size(); ++i) per_loop.push_back(std::make_unique<FanoutLoop>(1));
  loops.on_each([&](std::size_t i) {
    for (auto& c : clients)
      if (&c->loop == &loops[i]) c->listener = per_loop[i].get();
  });

  // A login: a second connection of user 1, closed again once announced
  // (user 1 stays online on its first, so the close announces nothing).
  std::vector<std::unique_ptr<Client>> second;
  // Openers and second connections are kept to the end of the function: opening goes on in the
  // loop after the round's function has returned.
  std::vector<std::unique_ptr<Opener>> openers;
  Ignore ignore;
  auto logins_before = snapshot(target);
  auto logins = fan_out(loops, per_loop, o.receivers, o.repeats, [&](std::size_t round) {
    // The connection of the round before goes first, so user 1 has at most its first connection
    // and one or two more closing or opening. The index continues after the crowd's: with 1000
    // users, round 0 gets 1000.
    if (!second.empty()) second.back()->close();
    second.push_back(std::make_unique<Client>(loops[0], o.users + round));
    second.back()->user_id = 1;
    // Only starts the login and does not wait for it; fan_out() sees it finished by the presence
    // frames that arrive.
    openers.push_back(std::make_unique<Opener>(
        std::vector<Client*>{second.back().get()}, endpoints_of(target), o.users + o.repeats, 1,
        [&](Client& c) { return auth_request(c.user_id, target.secret, static_cast<std::int64_t>(c.index)); },
        false));
    openers.back()->start();
  });
  auto logins_usage = usage_between(logins_before, snapshot(target));
  result["login"] = rounds_json(logins, logins_usage, o.repeats, "login");

  // A presence change of user 1 (its first connection).
  Client& changer = *clients.front();
  auto changes_before = snapshot(target);
  auto changes = fan_out(loops, per_loop, o.receivers, o.repeats, [&](std::size_t round) {
    changer.send(std::string(R"({"type":"presence","status":")") + (round % 2 == 0 ? "away" : "online") + "\"}");
  });
  auto changes_usage = usage_between(changes_before, snapshot(target));
  result["change"] = rounds_json(changes, changes_usage, o.repeats, "presence change");
  if (o.frames_dropped) result["frames_dropped_in_all"] = o.frames_dropped() - dropped_before;

  // The last second connection is still open at this point, so these are handed over to be closed
  // with the crowd.
  for (auto& c : second) clients.push_back(std::move(c));
  close_all(loops, clients);
  return result;
}

json::object auth_rate(const Target& target, const AuthOptions& o) {
  Loops loops(target.threads);
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<AuthLoop>> per_loop;
  constexpr std::int64_t account = 1;
  for (std::size_t i = 0; i < loops.size(); ++i) {
    // Distinct valid tokens (they differ in expiry), signed ahead of time.
    std::vector<std::string> requests;
    // The offsets are k * 10 + i: loop 0 gets 0, 10, 20 and so on, loop 3 gets 3, 13, 23. With up
    // to ten loops no two requests share an expiry.
    for (std::int64_t k = 0; k < 64; ++k)
      requests.push_back(auth_request(account, target.secret, k * 10 + static_cast<std::int64_t>(i)));
    per_loop.push_back(std::make_unique<AuthLoop>(std::move(requests), o.window));
  }
  for (std::size_t i = 0; i < o.connections; ++i) {
    clients.push_back(std::make_unique<Client>(loops[i], i));
    // The list is chosen by the same rule as the client's loop, so an AuthLoop only touches
    // clients of its own thread.
    per_loop[i % loops.size()]->clients.push_back(clients.back().get());
  }
  std::vector<Client*> all;
  for (auto& c : clients) all.push_back(c.get());
  // No first message is given: the connections are only opened, as the logins are what the window
  // measures.
  auto opening = open_clients(loops, all, target, all.size(), 32, {}, false, Seconds(60));
  json::object result;
  result["connections"] = o.connections;
  result["window"] = o.window;
  result["connect"] = opening_json(opening);
  if (opening.failed > 0) {
    result["error"] = "not every connection could be opened";
    close_all(loops, clients);
    return result;
  }
  const auto window_start = Clock::now() + to_clock(o.warmup);
  const auto window_end = window_start + to_clock(o.duration);
  // Times and listeners are set before begin(), which sends at once and may get its first answers
  // right away.
  loops.on_each([&](std::size_t i) {
    auto& l = *per_loop[i];
    l.window_start = window_start;
    l.window_end = window_end;
    for (Client* c : l.clients) c->listener = &l;
    l.begin();
  });
  std::this_thread::sleep_until(window_start);
  const auto before = snapshot(target);
  std::this_thread::sleep_until(window_end);
  const auto after = snapshot(target);
  wait_until([&] { return total(per_loop, [](const AuthLoop& l) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, l.counters.outstanding.load())); }) == 0; },
             Seconds(15));
  std::uint64_t completed = 0, errors = 0;
  std::vector<std::int64_t> latency;
  loops.on_each([&](std::size_t i) {
    completed += per_loop[i]->counters.completed;
    errors += per_loop[i]->counters.errors;
    latency.insert(latency.end(), per_loop[i]->latency_ns.begin(), per_loop[i]->latency_ns.end());
  });
  const auto usage = usage_between(before, after);
  // Refused logins are in this rate too, so it has to be read together with "errors".
  result["auths_per_s"] = static_cast<double>(completed) / usage.wall;
  result["completed"] = completed;
  result["errors"] = errors;
  result["latency"] = latency_json(latency);
  result["usage"] = usage_json(usage);
  result["cost"] = cost_json(usage, static_cast<double>(completed), "auth");
  close_all(loops, clients);
  return result;
}

// Plays a device that was away: one client logs in, then asks page after page for what is stored,
// starting from id 0. It blocks on each reply, so there is never more than one request out.
json::object sync_catch_up(const Target& target, const SyncOptions& o) {
  json::object result;
  result["stored"] = o.stored;
  std::string error;
  auto client = testkit::WsClient::connect(target.endpoint.port(), &error);
  if (!client) {
    result["error"] = "cannot connect: " + error;
    return result;
  }
  client->send_text(auth_request(o.user, target.secret));
  const auto welcome = client->receive(10s);
  if (!welcome || string_member(*welcome, "type") != "auth_success") {
    result["error"] = "authentication failed: " + welcome.value_or("no reply");
    return result;
  }
  std::uint64_t received = 0, requests = 0;
  std::int64_t cursor = 0;
  bool more = true;
  std::vector<std::int64_t> page_ns;  // request -> its sync_done
  // Taken after the login, so only the catching up is in the usage.
  const auto before = snapshot(target);
  while (more) {
    const auto asked = Clock::now();
    client->send_text(R"({"type":"sync","message_id":)" + std::to_string(cursor) + "}");
    ++requests;
    // Reads one page: messages until sync_done. Another kind of frame, or 30 s of silence, ends
    // the scenario with an error and without figures.
    for (;;) {
      const auto got = client->receive(30s);
      if (!got) {
        result["error"] = "no sync_done within 30 s";
        return result;
      }
      const auto type = string_member(*got, "type");
      if (type == "message") {
        ++received;
        continue;
      }
      if (type != "sync_done") {
        result["error"] = "unexpected reply: " + got->substr(0, 200);
        return result;
      }
      // The last id of this page is where the next request goes on. If the reply has none, the
      // cursor stays where it was.
      cursor = integer_member(*got, "last_id").value_or(cursor);
      // A plain text search, which needs the server to write the member without spaces. If it is
      // not found, this page was the last.
      more = got->find("\"more\":true") != std::string::npos;
      break;
    }
    page_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - asked).count());
  }
  const auto after = snapshot(target);
  const auto usage = usage_between(before, after);
  // A wrong number of messages is noted as an error, but the figures are still filled in.
  if (received != o.stored) result["error"] = "received " + std::to_string(received) + " messages";
  result["received"] = received;
  result["requests"] = requests;
  result["seconds"] = usage.wall;
  result["per_s"] = usage.wall > 0 ? static_cast<double>(received) / usage.wall : 0.0;
  result["page_latency"] = latency_json(page_ns);
  result["usage"] = usage_json(usage);
  result["cost"] = cost_json(usage, static_cast<double>(received), "message");
  client->close();
  return result;
}

// Uses one thread and no server. The CPU figure is that of the whole process, so it is only right
// while nothing else runs in it.
json::object verify_rate(const std::string& secret, Seconds duration) {
  std::vector<std::string> tokens;
  for (std::int64_t k = 0; k < 64; ++k) tokens.push_back(crypto::sign_token(1, unix_now() + 3600 + k, secret));
  const auto cpu_before = own_cpu_seconds();
  const auto start = Clock::now();
  const auto end = start + to_clock(duration);
  std::uint64_t n = 0, valid = 0;
  while (Clock::now() < end) {
    // The clock is read once per 64 verifications, to keep its cost out of the figure. n is a
    // multiple of 64 here, so each batch takes every token once.
    for (int k = 0; k < 64; ++k) valid += crypto::verify_token(tokens[(n + k) % tokens.size()], secret).has_value();
    n += 64;
  }
  const double wall = seconds_between(start, Clock::now());
  const double cpu = own_cpu_seconds() - cpu_before;
  // "valid" is true only if each verification succeeded; otherwise the rate would partly be that
  // of refusing tokens.
  return {{"verifications_per_s_one_thread", static_cast<double>(n) / wall},
          {"cpu_us_per_verification", per_unit_us(cpu, static_cast<double>(n))},
          {"valid", valid == n}};
}

}  // namespace wrenspeak::bench
