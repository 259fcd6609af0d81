/*
 * Registers devices over the protocol and builds the texts that later speak for them.
 * `register_devices` spreads the wanted devices over loops, each with a `Registrar` that keeps a
 * few connections going. A connection authenticates, registers, stores its credentials and closes,
 * and its end starts the next one. The main thread meanwhile only polls the settled counts, and
 * collects failures at the end.
 */
#include "devices_setup.hpp"

#include <algorithm>
#include <atomic>

#include "crypto/sign_token.hpp"
#include "load.hpp"
#include "opening.hpp"

namespace wrenspeak::bench {

namespace {

// Registers one loop's share of the devices, a few connections at a time:
// each authenticates as its user, registers, and is closed once answered.
class Registrar : public Listener {
 public:
  // A limit of 0 is raised to 1, because a loop that starts no connection would never settle its
  // share. `wanted`, `out` and `target` are kept by reference and must outlive the registrar.
  Registrar(std::vector<Client*> mine, const std::vector<DeviceWanted>& wanted, Registration& out,
            const Target& target, std::size_t total, std::size_t limit, std::size_t attempts)
      : mine_(std::move(mine)), wanted_(wanted), out_(out), target_(target), total_(total),
        limit_(std::max<std::size_t>(1, limit)), attempts_(attempts) {}

  // Atomic because the waiting thread reads it while the loops run; the other counters are
  // collected on the loop's thread.
  std::atomic<std::size_t> settled{0};
  std::size_t failed = 0;
  std::size_t refused = 0;  // attempts answered "Failed to save device." and tried again
  std::string first_error;

  void start() {
    for (std::size_t i = 0; i < limit_; ++i) launch();
  }

  void on_open(Client& c, bool success) override {
    if (!success) return settle(c, "could not connect");
    c.send(auth_request(c.user_id, target_.secret, static_cast<std::int64_t>(c.index % 1000)));
  }

  // Frames that arrive after the outcome is decided are dropped, so no client settles twice.
  void on_message(Client& c, std::string_view text) override {
    if (c.settled) return;
    const auto type = string_member(text, "type");
    if (type == "auth_success") {
      // Here `sent` serves as the attempt counter. With `attempts` 3, refusals one and two are
      // retried and the third settles as a failure; with 1 there is no retry.
      c.sent.push_back(Clock::now());  // one entry per attempt
      c.send(register_request(c));
    } else if (type == "device_registered") {
      // Each slot of `out_` is written by the loop that owns its client only.
      auto& d = out_.devices[c.index];
      d.user = c.user_id;
      d.device_id = integer_member(text, "device_id").value_or(0);
      d.secret = std::string(string_member(text, "device_secret"));
      settle(c, d.device_id > 0 && !d.secret.empty() ? "" : "a device_registered without id or secret");
    } else if (type == "error") {
      // A refusal to save is tried again, as a client would, when asked to.
      if (string_member(text, "message") == "Failed to save device." && c.sent.size() < attempts_) {
        ++refused;
        c.sent.push_back(Clock::now());
        c.send(register_request(c));
        return;
      }
      settle(c, std::string(text));
    }
    // Anything else (presence, devices_changed) is not the answer.
  }

  // `settle` marks the client before closing it, so only a close from elsewhere counts as a
  // failure here.
  void on_close(Client& c) override {
    if (!c.settled) settle(c, "closed before the device was registered");
  }

 private:
  // The tag joins user and index, so user 7 at index 3 gets "7x3" and two devices of one user get
  // different keys. The list of one-time prekeys is left out entirely when none are wanted.
  std::string register_request(const Client& c) const {
    const auto tag = std::to_string(c.user_id) + "x" + std::to_string(c.index);
    std::string r = R"({"type":"device_register","name":"bench )" + tag + R"(","identity_key":")" +
                    key_text("ik" + tag) + R"(","signed_prekey":{"key_id":1,"public_key":")" + key_text("spk" + tag) +
                    R"(","signature":")" + key_text("sig" + tag, 88) + "\"}";
    const auto n = std::min<std::size_t>(wanted_[c.index].one_time_keys, 100);
    if (n > 0) r += R"(,"one_time_prekeys":[)" + one_time_keys_json(1, n, tag) + "]";
    return r + "}";
  }

  // Does nothing once the loop's share is used up, so the number under way then simply falls to
  // zero.
  void launch() {
    if (next_ >= mine_.size()) return;
    Client* c = mine_[next_++];
    c->listener = this;
    c->open(target_.endpoint, source_address(c->index, total_));
  }

  // The single end of every client, with an empty `error` meaning success. Each call starts at
  // most one new connection, which keeps the number under way within the limit.
  void settle(Client& c, const std::string& error) {
    c.settled = true;
    c.ready = error.empty();
    if (!error.empty()) {
      ++failed;
      if (first_error.empty()) first_error = error;
    }
    c.close();
    ++settled;
    launch();
  }

  std::vector<Client*> mine_;
  const std::vector<DeviceWanted>& wanted_;
  Registration& out_;
  const Target& target_;
  std::size_t total_;
  std::size_t limit_;
  std::size_t attempts_;
  std::size_t next_ = 0;
};

}  // namespace

Registration register_devices(const Target& target, const std::vector<DeviceWanted>& wanted, std::size_t at_once,
                              std::size_t attempts) {
  Registration out;
  // Sized up front, so that the loops can write their own slots without the vector ever moving.
  out.devices.resize(wanted.size());
  // No more loops than connections at once: with `at_once` 3 and 8 threads, 3 loops are made.
  Loops loops(static_cast<unsigned>(std::clamp<std::size_t>(at_once, 1, target.threads)));
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::vector<Client*>> per_loop(loops.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    clients.push_back(std::make_unique<Client>(loops[i], i));
    clients.back()->user_id = wanted[i].user;
    per_loop[i % loops.size()].push_back(clients.back().get());
  }
  std::vector<std::unique_ptr<Registrar>> registrars;
  // Adding i before dividing shares out the remainder: `at_once` 10 over 4 loops gives 2, 2, 3 and
  // 3, together 10.
  for (std::size_t i = 0; i < loops.size(); ++i)
    registrars.push_back(
        std::make_unique<Registrar>(per_loop[i], wanted, out, target, wanted.size(),
                                    (at_once + i) / loops.size(), attempts));
  const auto started = Clock::now();
  loops.on_each([&](std::size_t i) { registrars[i]->start(); });
  // Gives up after a time that grows with the work: 5000 devices get 120 + 100 = 220 seconds.
  wait_until([&] { return total(registrars, [](const Registrar& r) { return r.settled.load(); }) >= wanted.size(); },
             Seconds(120 + static_cast<double>(wanted.size()) / 50), std::chrono::milliseconds(5));
  out.seconds = seconds_between(started, Clock::now());
  loops.on_each([&](std::size_t i) {
    out.failed += registrars[i]->failed;
    out.refused += registrars[i]->refused;
    if (out.first_error.empty()) out.first_error = registrars[i]->first_error;
  });
  const auto settled = total(registrars, [](const Registrar& r) { return r.settled.load(); });
  // Devices still unsettled at the time limit count as failed too, and their credentials keep
  // device_id 0 if no answer came.
  out.failed += wanted.size() - settled;
  if (settled < wanted.size() && out.first_error.empty()) out.first_error = "timed out";
  close_all(loops, clients);
  return out;
}

// The token expires in an hour plus `salt` seconds; the changed expiry is what makes the token
// differ.
std::string device_auth_request(const DeviceCredentials& device, const std::string& jwt_secret, std::int64_t salt) {
  return R"({"type":"auth","token":")" + crypto::sign_token(device.user, unix_now() + 3600 + salt, jwt_secret) +
         R"(","device_id":)" + std::to_string(device.device_id) + R"(,"device_secret":")" + device.secret + "\"}";
}

// Pads with 'A', which is itself a base64 character. A name longer than `length` is returned
// uncut, so callers must keep names short enough.
std::string key_text(const std::string& name, std::size_t length) {
  std::string k = name;
  if (k.size() < length) k.append(length - k.size(), 'A');
  return k;
}

// Returns the members without the surrounding brackets, and an empty string for a count of 0. From
// first_id 1, count 2 and tag "7x3" come ids 1 and 2, with keys beginning "otk7x3x1" and
// "otk7x3x2".
std::string one_time_keys_json(std::int64_t first_id, std::size_t count, const std::string& tag) {
  std::string r;
  for (std::size_t i = 0; i < count; ++i) {
    const auto id = first_id + static_cast<std::int64_t>(i);
    if (i) r += ',';
    r += R"({"key_id":)" + std::to_string(id) + R"(,"public_key":")" + key_text("otk" + tag + "x" + std::to_string(id)) +
         "\"}";
  }
  return r;
}

}  // namespace wrenspeak::bench
