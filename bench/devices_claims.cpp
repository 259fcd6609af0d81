/*
 * Has many connections claim one user's keys at the same moment, round after round, and checks
 * that no one-time prekey is given out twice. Before a burst, the user's devices upload a fresh
 * stock over blocking connections. The claimers, spread over the event loops, then send together,
 * while the calling thread polls atomic counters until the answers are in. It collects the keys
 * handed out through the loops and compares their number with the stock. After the rounds, the
 * collected keys are searched for duplicates, and one last claim must come back without a key.
 */
#include "devices_claims.hpp"

#include <boost/json/array.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <thread>

#include "load.hpp"
#include "opening.hpp"
#include "support/ws_client.hpp"

namespace wrenspeak::bench {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// A key is identified by device and key id together, because the devices upload the same range of
// ids in a round. The ordering puts equal pairs side by side, which the duplicate search relies
// on.
struct Handed {
  std::int64_t device = 0;
  std::int64_t key_id = 0;
  bool operator<(const Handed& o) const { return device != o.device ? device < o.device : key_id < o.key_id; }
  bool operator==(const Handed& o) const { return device == o.device && key_id == o.key_id; }
};

// Reads the digits starting at `at` and stops at the first other character. The result is 0 if no
// number stands there.
std::int64_t integer_after(std::string_view text, std::size_t at) {
  std::int64_t v = 0;
  std::from_chars(text.data() + at, text.data() + text.size(), v);
  return v;
}

// One loop's claimers: fire() sends each one "keys_claim" at once; each
// answer's bundles are read for the device ids and one-time prekeys in it.
class ClaimLoop : public Listener {
 public:
  // The request is the same for every claimer and is built once. The device ids must be sorted, as
  // read_bundles() compares them in order.
  ClaimLoop(std::int64_t target, std::vector<std::int64_t> devices)
      : request_(R"({"type":"keys_claim","user_id":)" + std::to_string(target) + "}"),
        target_(target), devices_(std::move(devices)) {}

  std::vector<Client*> claimers;
  // Counts answers over all rounds and is never reset, so the waiting side compares it with a
  // running total.
  std::atomic<std::size_t> answered{0};
  std::atomic<std::int64_t> last_ns{0};
  // The loop's own.
  std::vector<Handed> handed;  // this round's
  // Holds one entry per answer over all rounds, refusals included.
  std::vector<std::int64_t> latency_ns;
  std::size_t errors = 0;
  std::size_t wrong_bundles = 0;  // not exactly the target's current devices
  std::string first_error;

  // The time is queued before the send, so that an answer finds its start. One reading serves the
  // whole loop, so a later claimer's latency includes the sends ahead of it.
  void fire() {
    const auto now = Clock::now();
    for (Client* c : claimers) {
      c->sent.push_back(now);
      c->send(request_);
    }
  }

  void on_message(Client& c, std::string_view text) override {
    const auto type = string_member(text, "type");
    // Other frames the server may push are not answers and must not use up a send time.
    if (type != "keys" && type != "error") return;
    if (c.sent.empty()) return;
    const auto now = Clock::now();
    // Answers are matched to requests in order, the oldest send time first.
    latency_ns.push_back(to_ns(now) - to_ns(c.sent.front()));
    c.sent.pop_front();
    if (type == "error") {
      ++errors;
      if (first_error.empty()) first_error = std::string(text);
    } else {
      read_bundles(text);
    }
    // Stored before the release increment below, so a thread that sees the new count through its
    // acquire load also sees this time.
    last_ns.store(to_ns(now), std::memory_order_relaxed);
    answered.fetch_add(1, std::memory_order_release);
  }

 private:
  // Cuts the text at each device entry instead of parsing the JSON. A piece starting
  // {"device_id":7 and containing "one_time_prekey":{"key_id":1042 yields device 7, key 1042. This
  // needs device_id and key_id to be the first members of their objects. A bundle without a
  // one-time prekey only adds its device to seen.
  void read_bundles(std::string_view text) {
    static constexpr std::string_view entry = R"({"device_id":)";
    static constexpr std::string_view one_time = R"("one_time_prekey":{"key_id":)";
    std::vector<std::int64_t> seen;
    for (auto at = text.find(entry); at != std::string_view::npos;) {
      const auto next = text.find(entry, at + entry.size());
      const auto part = text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
      const auto device = integer_after(part, entry.size());
      seen.push_back(device);
      if (const auto k = part.find(one_time); k != std::string_view::npos)
        handed.push_back({device, integer_after(part, k + one_time.size())});
      at = next;
    }
    // The comparison is ordered: a missing, extra or repeated device makes the answer wrong, and
    // so do bundles not sorted by device id.
    if (seen != devices_ || integer_member(text, "user_id") != target_) {
      ++wrong_bundles;
      if (first_error.empty()) first_error = "bundles not of the target's devices: " + std::string(text.substr(0, 300));
    }
  }

  std::string request_;
  std::int64_t target_;
  std::vector<std::int64_t> devices_;
};

// The next frame of `type` (or an error), passing over the rest.
std::optional<std::string> answer(testkit::WsClient& c, std::string_view type) {
  // The 30 seconds apply to each frame, not to the whole wait. An error frame is returned too, so
  // callers have to check the type again.
  for (;;) {
    auto got = c.receive(30s);
    if (!got) return std::nullopt;
    const auto t = string_member(*got, "type");
    if (t == type || t == "error") return got;
  }
}

}  // namespace

// Failures to connect or authenticate return early with only "error" and the settings or opening
// figures. Later failures still return the measurements, with "error" beside them.
json::object keys_claims(const Target& target, const ClaimOptions& o) {
  json::object result;
  // One key per claimer on each device, up to 200. With 500 claimers a device has 200 keys, so 300
  // claims a round find none left there.
  const std::size_t stock = std::min<std::size_t>(o.claimers, 200);
  result["claimers"] = o.claimers;
  result["rounds"] = o.rounds;
  result["devices"] = o.devices.size();
  result["keys_per_device_per_round"] = stock;

  // The target's devices, which upload the keys between rounds.
  std::vector<std::unique_ptr<testkit::WsClient>> devices;
  std::vector<std::int64_t> device_ids;
  for (const auto& d : o.devices) {
    std::string error;
    auto c = testkit::WsClient::connect(target.endpoint.port(), &error);
    if (!c) {
      result["error"] = "a device of the target cannot connect: " + error;
      return result;
    }
    c->send_text(device_auth_request(d, target.secret));
    const auto welcome = answer(*c, "auth_success");
    if (!welcome || string_member(*welcome, "type") != "auth_success") {
      result["error"] = "a device of the target cannot authenticate: " + welcome.value_or("no answer");
      return result;
    }
    devices.push_back(std::move(c));
    device_ids.push_back(d.device_id);
  }
  // Only the ids are sorted, for the comparison in read_bundles(). The connections keep the order
  // of o.devices, so index d means the same device in both.
  std::sort(device_ids.begin(), device_ids.end());

  Loops loops(target.threads);
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<ClaimLoop>> per_loop;
  for (std::size_t i = 0; i < loops.size(); ++i) per_loop.push_back(std::make_unique<ClaimLoop>(o.target, device_ids));
  for (std::size_t i = 0; i < o.claimers; ++i) {
    clients.push_back(std::make_unique<Client>(loops[i], i));
    clients.back()->user_id = o.first_claimer + static_cast<std::int64_t>(i);
    // This has to be the loop the client was created on, since fire() sends from the loop whose
    // list the client is in.
    per_loop[i % loops.size()]->claimers.push_back(clients.back().get());
  }
  std::vector<Client*> all;
  for (auto& c : clients) all.push_back(c.get());
  auto opening = open_clients(
      loops, all, target, all.size(), 32, [&](Client& c) { return auth_request(c.user_id, target.secret); }, false,
      Seconds(60));
  result["connect"] = opening_json(opening);
  // A burst waits for an answer from every claimer, so a missing one would make each round run
  // into its timeout.
  if (opening.failed > 0) {
    result["error"] = "not every claimer could authenticate";
    close_all(loops, clients);
    return result;
  }
  // Attached only after the opening, so ClaimLoop sees none of the authentication traffic, and set
  // on the loops that deliver the messages.
  loops.on_each([&](std::size_t i) {
    for (Client* c : per_loop[i]->claimers) c->listener = per_loop[i].get();
  });

  std::vector<Handed> handed;
  std::string error;
  Usage usage;  // summed over the bursts
  double burst_total = 0;
  json::array burst_s;
  for (std::size_t round = 0; round < o.rounds && error.empty(); ++round) {
    // One key per claimer on each device, with ids never used before.
    for (std::size_t d = 0; d < devices.size() && error.empty(); ++d) {
      // Uploads go in batches of at most 100 keys. Round 1 with a stock of 200 sends ids 1001 to
      // 1100, then 1101 to 1200. As the stock never exceeds 200, the step of 1000 keeps the
      // rounds' ids apart.
      for (std::size_t first = 0; first < stock; first += 100) {
        const auto n = std::min<std::size_t>(100, stock - first);
        const auto id = static_cast<std::int64_t>(round * 1000 + first + 1);
        devices[d]->send_text(R"({"type":"keys_upload","one_time_prekeys":[)" +
                              one_time_keys_json(id, n, std::to_string(o.devices[d].device_id)) + "]}");
        const auto got = answer(*devices[d], "keys_uploaded");
        if (!got || string_member(*got, "type") != "keys_uploaded") {
          error = "an upload was refused: " + got.value_or("no answer");
          break;
        }
        // After the last batch the device must hold exactly the stock. More would mean that keys
        // of the round before were left over. A reply without the number is reported as -1.
        if (first + n >= stock && integer_member(*got, "one_time_prekeys") != static_cast<std::int64_t>(stock))
          error = "a device keeps " + std::to_string(integer_member(*got, "one_time_prekeys").value_or(-1)) +
                  " one-time prekeys after the upload, not " + std::to_string(stock);
      }
    }
    // The break above leaves only the batch loop. This one keeps a burst from starting on an
    // incomplete stock.
    if (!error.empty()) break;

    // Every claimer at once.
    const auto before = snapshot(target);
    loops.on_each([&](std::size_t i) { per_loop[i]->fire(); });
    // The running total that matches the counters: with 200 claimers it is 200 after the first
    // round and 600 after the third.
    const auto due = (round + 1) * o.claimers;
    const bool all_answered = wait_until(
        [&] { return total(per_loop, [](const ClaimLoop& l) { return l.answered.load(std::memory_order_acquire); }) >= due; },
        Seconds(60), 1ms);
    const auto after = snapshot(target);
    // The burst ends when the last answer arrived, not when the polling thread noticed it, which
    // can be a millisecond or more later.
    std::int64_t last = 0;
    for (auto& l : per_loop) last = std::max(last, l->last_ns.load());
    const double seconds = static_cast<double>(last - to_ns(before.at)) / 1e9;
    burst_s.push_back(seconds);
    burst_total += seconds;
    const auto u = usage_between(before, after);
    usage.wall += u.wall;
    usage.server += u.server;
    usage.database += u.database;
    usage.generator += u.generator;
    usage.server_system += u.server_system;
    usage.generator_system += u.generator_system;
    usage.machine_busy += u.machine_busy * u.wall;  // core-seconds here, made an average below
    usage.machine_iowait += u.machine_iowait * u.wall;
    if (!all_answered) {
      error = "round " + std::to_string(round) + ": not every claim answered within 60 s";
      break;
    }
    // This round's keys: exactly those uploaded, each to one claimer.
    std::vector<Handed> now;
    // Emptied while being collected, so the next round starts with its own keys only.
    loops.on_each([&](std::size_t i) {
      now.insert(now.end(), per_loop[i]->handed.begin(), per_loop[i]->handed.end());
      per_loop[i]->handed.clear();
    });
    // The count alone would miss one key given twice while another stayed behind; the duplicate
    // search after the rounds finds that case.
    for (const auto device : device_ids) {
      const auto n = std::count_if(now.begin(), now.end(), [&](const Handed& h) { return h.device == device; });
      if (static_cast<std::size_t>(n) != stock && error.empty())
        error = "round " + std::to_string(round) + ": device " + std::to_string(device) + " handed out " +
                std::to_string(n) + " one-time prekeys of the " + std::to_string(stock) + " it had";
    }
    handed.insert(handed.end(), now.begin(), now.end());
  }

  std::size_t errors = 0, wrong = 0;
  std::string first_error;
  std::vector<std::int64_t> latency;
  loops.on_each([&](std::size_t i) {
    auto& l = *per_loop[i];
    errors += l.errors;
    wrong += l.wrong_bundles;
    if (first_error.empty()) first_error = l.first_error;
    latency.insert(latency.end(), l.latency_ns.begin(), l.latency_ns.end());
  });
  close_all(loops, clients);

  // Never the same key twice, over every round.
  std::sort(handed.begin(), handed.end());
  // Counts the surplus: a key handed out three times adds two.
  std::size_t duplicates = 0;
  for (std::size_t i = 1; i < handed.size(); ++i)
    if (handed[i] == handed[i - 1]) {
      // Only the first duplicate is described, and it replaces any earlier error, as it is the
      // graver finding.
      if (duplicates++ == 0)
        error = "one-time prekey " + std::to_string(handed[i].key_id) + " of device " +
                std::to_string(handed[i].device) + " handed out twice";
    }
  // Once the keys are gone, a claim gets none.
  if (error.empty() && o.rounds > 0) {
    // Made only after rounds without an error, when the stock should be used up. The loops'
    // clients are closed by now, so the first claimer connects anew.
    auto c = testkit::WsClient::connect(target.endpoint.port());
    if (c) c->send_text(auth_request(o.first_claimer, target.secret, 1));
    const auto welcome = c ? answer(*c, "auth_success") : std::nullopt;
    if (c && welcome && string_member(*welcome, "type") == "auth_success") {
      c->send_text(R"({"type":"keys_claim","user_id":)" + std::to_string(o.target) + "}");
      const auto got = answer(*c, "keys");
      if (!got || string_member(*got, "type") != "keys")
        error = "the last claim was not answered with keys: " + got.value_or("no answer");
      else if (got->find(R"("one_time_prekey":)") != std::string::npos)
        error = "a claim after every key was handed out still got one: " + got->substr(0, 300);
    } else {
      error = "the last claimer could not authenticate";
    }
  }
  // Refusals and wrong bundles are reported only if nothing else went wrong, so they never hide an
  // earlier cause.
  if (error.empty() && errors > 0) error = std::to_string(errors) + " claims refused, the first: " + first_error;
  if (error.empty() && wrong > 0) error = first_error;

  const double claims = static_cast<double>(o.rounds * o.claimers);
  // Turns the sums back into averages weighted by time: 2 busy cores for 1 s and 4 for 3 s give 14
  // / 4 = 3.5.
  if (usage.wall > 0) {
    usage.machine_busy /= usage.wall;
    usage.machine_iowait /= usage.wall;
  }
  result["claims"] = claims;
  // Divides by the time of the bursts alone, so the uploads between them do not lower the rate.
  result["claims_per_s"] = burst_total > 0 ? claims / burst_total : 0.0;
  result["burst_seconds"] = std::move(burst_s);
  result["keys_handed_out"] = handed.size();
  result["handed_out_twice"] = duplicates;
  result["latency"] = latency_json(latency);
  result["usage"] = usage_json(usage);
  result["cost"] = cost_json(usage, claims, "claim");
  if (!error.empty()) result["error"] = error;
  return result;
}

}  // namespace wrenspeak::bench
