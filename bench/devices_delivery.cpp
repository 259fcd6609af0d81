/*
 * Keeps a fixed number of messages unanswered per sender, then reports how fast and how completely
 * the server answered and delivered them. `delivery` opens the connections with each pair on one
 * loop, hands them to that loop's `DeliveryLoop`, and samples usage and database counters at both
 * ends of the window. From then on the traffic drives itself: each answer to a sender triggers its
 * next message, until the window closes and the outstanding ones drain. The send time travels
 * inside the body, so a recipient can work out latency and window membership without any state
 * shared with the sender.
 */
#include "devices_delivery.hpp"

#include <boost/json/object.hpp>

#include <atomic>
#include <charconv>
#include <thread>

#include "load.hpp"
#include "opening.hpp"

namespace wrenspeak::bench {

namespace json = boost::json;
using namespace std::chrono_literals;

// The name goes into the result as `mode`. The fallback after the switch is reached only by a
// value outside the enumerators.
const char* mode_name(DeliveryMode mode) {
  switch (mode) {
    case DeliveryMode::plain: return "plain";
    case DeliveryMode::copies: return "copies";
    case DeliveryMode::to_devices: return "to_devices";
  }
  return "?";
}

namespace {

// `devices` stays empty in plain mode. In the other modes it lists the recipient's devices, but
// only `copies` writes them into the message.
struct Sender {
  Client* client = nullptr;
  std::int64_t to = 0;
  std::vector<std::int64_t> devices;
};

// One loop's pairs. A sender's role is -(1 + its place in `senders`); a
// recipient's connection has its device id as its role (0 without one).
class DeliveryLoop : public Listener {
 public:
  explicit DeliveryLoop(const DeliveryOptions& o) : o_(o), nonce_(o.nonce_size, 'N') {}

  std::vector<Sender> senders;
  // The window is half open: a time equal to `window_start` is inside, one equal to `window_end`
  // is outside. Both must be set before `begin`, since the first answers are already compared with
  // them.
  Clock::time_point window_start, window_end;
  // Read by the main thread while the loops drain.
  std::atomic<std::int64_t> outstanding{0};
  std::atomic<std::uint64_t> acknowledged_by_stamp{0};  // message_sent for messages sent in the window
  std::atomic<std::uint64_t> delivered_by_stamp{0};     // their deliveries, one per receiving connection
  // The loop's own from here on.
  std::uint64_t completed = 0;            // message_sent received in the window
  std::uint64_t delivered_in_window = 0;  // deliveries received in the window
  // Counts refusals at any time, warm-up and drain included; `mismatches` is the part of them that
  // were devices_mismatch.
  std::uint64_t errors = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t wrong_copies = 0;  // a device that got another's copy
  std::string first_error;
  std::vector<std::int64_t> forward_ns;  // send -> a receiving connection has it
  std::vector<std::int64_t> sent_ns;     // send -> message_sent

  // Fills each sender's quota once. After this a message leaves only when an answer comes in, so a
  // sender never has more than `window` unanswered.
  void begin() {
    const auto now = Clock::now();
    for (auto& s : senders)
      for (std::size_t k = 0; k < o_.window; ++k) send_one(s, now);
  }

  // Serves both ends of a pair and tells them apart by the sign of the role. The clock is read
  // first, so parsing does not add to the measured latency.
  void on_message(Client& c, std::string_view text) override {
    const auto now = Clock::now();
    const auto type = string_member(text, "type");
    if (c.role >= 0) {
      if (type != "message") return;
      // The body: "<send time in ns>#<the device it was written for>#...".
      const auto body = string_member(text, "encrypted_body");
      const char* end = body.data() + body.size();
      std::int64_t ns = 0, device = -1;
      auto [p, ec] = std::from_chars(body.data(), end, ns);
      // The number must be followed directly by '#', otherwise the body was not written by `body`
      // and the delivery is not counted.
      if (ec != std::errc{} || p == end || *p != '#') return;
      if (std::from_chars(p + 1, end, device).ec != std::errc{}) return;
      // Only `copies` bodies name a real device; the other modes write 0 there. A wrong copy still
      // counts as a delivery below, so the two checks stay independent.
      if (o_.mode == DeliveryMode::copies && device != c.role) ++wrong_copies;
      // Two ways of counting run side by side. By send time, each delivery can be matched with its
      // acknowledgement whenever it arrives; by arrival time (`delivered_in_window`), it gives a
      // rate. A message sent in warm-up and delivered in the window counts only for the rate.
      if (counted(from_ns(ns))) {
        delivered_by_stamp.fetch_add(1, std::memory_order_relaxed);
        forward_ns.push_back(to_ns(now) - ns);
      }
      if (now >= window_start && now < window_end) ++delivered_in_window;
      return;
    }
    // Anything else the server pushes to a sender is not an answer and must not use up a stamp.
    if (type != "message_sent" && type != "error" && type != "devices_mismatch") return;
    // With nothing unanswered, an error cannot belong to a message, so it is neither counted nor
    // followed by a new send.
    if (c.sent.empty()) return;
    // Undoes the role's encoding: the third sender has place 2 and role -3, and -(-3) - 1 gives 2
    // again.
    auto& s = senders[static_cast<std::size_t>(-c.role - 1)];
    // Answers carry no reference that is read here, so they are matched by order: the oldest
    // unanswered send gets the next answer.
    const auto stamp = c.sent.front();
    c.sent.pop_front();
    --outstanding;
    if (type == "message_sent") {
      if (counted(stamp)) {
        acknowledged_by_stamp.fetch_add(1, std::memory_order_relaxed);
        sent_ns.push_back(to_ns(now) - to_ns(stamp));
      }
      if (now >= window_start && now < window_end) ++completed;
    } else {
      ++errors;
      if (type == "devices_mismatch") ++mismatches;
      if (first_error.empty()) first_error = std::string(text.substr(0, 300));
    }
    // A refusal is replaced like an acknowledgement, which keeps the load constant. After
    // `window_end` nothing is sent, and that is what lets `outstanding` fall to zero.
    if (now < window_end) send_one(s, now);
  }

 private:
  bool counted(Clock::time_point stamp) const { return stamp >= window_start && stamp < window_end; }

  // For stamp 5000 and device 7 this gives "5000#7#" padded with 'A' to `body_size`. A prefix
  // longer than `body_size` is kept whole, because the recipient needs it.
  std::string body(const std::string& stamp, std::int64_t device) const {
    std::string b = stamp + '#' + std::to_string(device) + '#';
    if (o_.body_size > b.size()) b.append(o_.body_size - b.size(), 'A');
    return b;
  }

  // Plain and to_devices send the same text; they differ only in which connections the recipient
  // has. `stamp` is the time the triggering answer arrived, so building the text counts as part of
  // the latency.
  void send_one(Sender& s, Clock::time_point stamp) {
    const auto digits = std::to_string(to_ns(stamp));
    std::string text;
    // An estimate that avoids regrowing the string; the minimum of 1 covers plain mode, where
    // `devices` is empty.
    text.reserve(64 + (o_.body_size + o_.nonce_size + 64) * std::max<std::size_t>(1, s.devices.size()));
    text += R"({"type":"message","to":)";
    text += std::to_string(s.to);
    if (o_.mode == DeliveryMode::copies) {
      text += R"(,"copies":[)";
      for (std::size_t i = 0; i < s.devices.size(); ++i) {
        if (i) text += ',';
        text += R"({"device_id":)" + std::to_string(s.devices[i]) + R"(,"encrypted_body":")" +
                body(digits, s.devices[i]) + R"(","nonce":")" + nonce_ + "\"}";
      }
      text += "]}";
    } else {
      text += R"(,"encrypted_body":")" + body(digits, 0) + R"(","nonce":")" + nonce_ + "\"}";
    }
    s.client->sent.push_back(stamp);
    ++outstanding;
    s.client->send(std::move(text));
  }

  const DeliveryOptions& o_;
  std::string nonce_;
};

}  // namespace

// Returns a result in every case. On trouble it also has an `error` member, naming the first that
// applies: failed connections, refusals, wrong copies, a delivery count that does not add up, or
// nothing acknowledged.
json::object delivery(const Target& target, const std::vector<DeliveryPair>& pairs, const DeliveryOptions& o) {
  Loops loops(target.threads);
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<DeliveryLoop>> per_loop;
  for (std::size_t i = 0; i < loops.size(); ++i) per_loop.push_back(std::make_unique<DeliveryLoop>(o));
  // A pair's connections share a loop, so none waits on another thread.
  std::vector<std::string> first;
  // Deliveries due per message. With devices it is taken from the first pair alone, so all pairs
  // must have equally many devices or the final check would compare with the wrong number.
  std::size_t receiving_each = o.mode == DeliveryMode::plain ? 1 : 0;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const auto& pair = pairs[p];
    auto& l = *per_loop[p % loops.size()];
    // The client lives on the heap, so the pointer kept in `Sender` stays valid while `clients`
    // grows. Its index is its place in `clients`, and `first` must grow in step because it is
    // looked up by that index.
    auto& s = *clients.emplace_back(std::make_unique<Client>(loops[p], clients.size()));
    s.user_id = pair.sender;
    // Uses the place the sender will take in `l.senders`, so nothing may be added there before the
    // push at the end of this iteration.
    s.role = -static_cast<int>(l.senders.size()) - 1;
    first.push_back(auth_request(pair.sender, target.secret));
    Sender sender{&s, pair.recipient, {}};
    if (o.mode == DeliveryMode::plain) {
      auto& r = *clients.emplace_back(std::make_unique<Client>(loops[p], clients.size()));
      r.user_id = pair.recipient;
      r.role = 0;
      first.push_back(auth_request(pair.recipient, target.secret));
    } else {
      if (p == 0) receiving_each = pair.devices.size();
      for (const auto& d : pair.devices) {
        auto& r = *clients.emplace_back(std::make_unique<Client>(loops[p], clients.size()));
        r.user_id = pair.recipient;
        r.role = static_cast<int>(d.device_id);
        first.push_back(device_auth_request(d, target.secret));
        sender.devices.push_back(d.device_id);
      }
    }
    l.senders.push_back(std::move(sender));
  }
  std::vector<Client*> all;
  for (auto& c : clients) all.push_back(c.get());
  auto opening = open_clients(
      loops, all, target, all.size(), 32, [&](Client& c) { return first[c.index]; }, false, Seconds(60));

  json::object result;
  result["mode"] = mode_name(o.mode);
  result["pairs"] = pairs.size();
  result["window"] = o.window;
  result["body_bytes"] = o.body_size;
  result["deliveries_per_message"] = receiving_each;
  result["connect"] = opening_json(opening);
  if (opening.failed > 0) {
    result["error"] = "not every connection could authenticate";
    close_all(loops, clients);
    return result;
  }
  const auto window_start = Clock::now() + to_clock(o.warmup);
  const auto window_end = window_start + to_clock(o.duration);
  // Listeners are set and the first messages sent on each loop's own thread. All of a loop's
  // clients get their listener before `begin`, so no early delivery is missed.
  loops.on_each([&](std::size_t i) {
    auto& l = *per_loop[i];
    l.window_start = window_start;
    l.window_end = window_end;
    for (auto& c : clients)
      if (&c->loop == &loops[i]) c->listener = &l;
    l.begin();
  });
  // Without a `database_status` function each reading is 0, and the ratios below come out as 0
  // instead of dividing by zero.
  const auto status = [&](const char* name) { return o.database_status ? o.database_status(name) : 0.0; };
  // The order matters: the differences below are picked by position, 0 for commits, 1 for log
  // writes, 2 for inserts.
  const char* const counters[] = {"Com_commit", "Innodb_log_writes", "Com_insert"};
  std::this_thread::sleep_until(window_start);
  const auto before = snapshot(target);
  std::vector<double> status_before;
  for (const char* name : counters) status_before.push_back(status(name));
  std::this_thread::sleep_until(window_end);
  const auto after = snapshot(target);
  std::vector<double> status_after;
  for (const char* name : counters) status_after.push_back(status(name));

  // Everything sent in the window answered, and each delivery arrived.
  wait_until([&] { return total(per_loop, [](const DeliveryLoop& l) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, l.outstanding.load())); }) == 0; },
             Seconds(15));
  const auto acknowledged = [&] { return total(per_loop, [](const DeliveryLoop& l) { return l.acknowledged_by_stamp.load(); }); };
  const auto delivered = [&] { return total(per_loop, [](const DeliveryLoop& l) { return l.delivered_by_stamp.load(); }); };
  // A delivery may arrive after its acknowledgement. With 3 devices and 1000 acknowledged
  // messages, this waits for 3000 deliveries, but no longer than 5 seconds.
  wait_until([&] { return delivered() >= receiving_each * acknowledged(); }, Seconds(5));
  std::this_thread::sleep_for(50ms);  // a delivery too many would show now

  std::uint64_t completed = 0, in_window = 0, errors = 0, mismatches = 0, wrong = 0;
  std::int64_t left_over = 0;
  std::string first_error;
  std::vector<std::int64_t> forward, sent;
  // The plain fields are read on the thread that writes them. The sums here have no lock, so the
  // calls must run one after another.
  loops.on_each([&](std::size_t i) {
    auto& l = *per_loop[i];
    completed += l.completed;
    in_window += l.delivered_in_window;
    errors += l.errors;
    mismatches += l.mismatches;
    wrong += l.wrong_copies;
    left_over += l.outstanding;
    if (first_error.empty()) first_error = l.first_error;
    forward.insert(forward.end(), l.forward_ns.begin(), l.forward_ns.end());
    sent.insert(sent.end(), l.sent_ns.begin(), l.sent_ns.end());
  });
  const auto usage = usage_between(before, after);
  const auto acked = acknowledged();
  const auto arrived = delivered();
  // Divides by the time between the two snapshots, not by `o.duration`, so a late wake-up does not
  // distort the rate.
  result["messages_per_s"] = static_cast<double>(completed) / usage.wall;
  result["deliveries_per_s"] = static_cast<double>(in_window) / usage.wall;
  result["completed"] = completed;
  result["deliveries_in_window"] = in_window;
  result["acknowledged_of_window"] = acked;
  result["delivered_of_window"] = arrived;
  result["errors"] = errors;
  result["devices_mismatch"] = mismatches;
  result["wrong_copies"] = wrong;
  result["unanswered"] = left_over;
  if (!first_error.empty()) result["first_error"] = first_error;
  result["forward_latency"] = latency_json(forward);
  result["sent_latency"] = latency_json(sent);
  result["usage"] = usage_json(usage);
  result["cost"] = cost_json(usage, static_cast<double>(completed), "message");
  result["cost_per_delivery"] = cost_json(usage, static_cast<double>(in_window), "delivery");
  json::object database;
  const double commits = status_after[0] - status_before[0];
  const double log_writes = status_after[1] - status_before[1];
  database["commits"] = commits;
  database["redo_log_writes"] = log_writes;
  database["inserts"] = status_after[2] - status_before[2];
  // With 5000 messages completed over 1250 commits this is 4.
  database["messages_per_commit"] = commits > 0 ? static_cast<double>(completed) / commits : 0.0;
  database["messages_per_redo_log_write"] = log_writes > 0 ? static_cast<double>(completed) / log_writes : 0.0;
  result["database"] = std::move(database);

  // What the server got wrong, loudly.
  if (errors > 0)
    result["error"] = std::to_string(errors) + " messages refused, the first: " + first_error;
  else if (wrong > 0)
    result["error"] = std::to_string(wrong) + " copies reached a device they were not written for";
  else if (arrived != receiving_each * acked)
    result["error"] = std::to_string(acked) + " messages acknowledged, " + std::to_string(arrived) +
                      " deliveries where " + std::to_string(receiving_each * acked) + " were due";
  else if (completed == 0)
    result["error"] = "no message acknowledged in the window";
  close_all(loops, clients);
  return result;
}

}  // namespace wrenspeak::bench
