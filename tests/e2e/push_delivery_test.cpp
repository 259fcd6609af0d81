// Pushes to offline devices, against a local push service the test starts
// (tests/support/push_service.mjs): it decrypts each Web Push body with an
// implementation of RFC 8291 apart from the server's, verifies the VAPID
// signature, answers as its subscription's behaviour says (201, 404, 410,
// 429 then 201, 500 then 201, slow, held, a redirect) and records every
// request. 127.0.0.1 is allowed by PUSH_ALLOW_HOSTS; localhost and [::1]
// are not, so pushes to them are refused. The service also listens with
// https, once with a certificate for 127.0.0.1 and once with one for
// another name, both trusted by the server (SSL_CERT_FILE).
//
// The notices of stored messages are looked at one after another in the
// order they were stored, so a push that arrives for a later message shows
// that the earlier ones were decided: "nothing was pushed" is read after
// such a marker, or after the metric that counts the decision.

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "crypto/vapid.hpp"
#include "database/devices.hpp"
#include "database/pool.hpp"
#include "e2e/chat_fixture.hpp"
#include "support/chat_frames.hpp"
#include "support/push_service.hpp"
#include "support/run_async.hpp"

using namespace wrenspeak;
using namespace wrenspeak::testkit;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

struct Device {
  std::int64_t id = 0;
  std::string secret;
};

}  // namespace

class PushDelivery : public ChatServerTest {
 protected:
  void SetUp() override {
    service_ = std::make_unique<PushService>();
    std::string error;
    const auto key = crypto::VapidKey::generate(error);
    ASSERT_TRUE(key) << error;
    key_file_ = std::filesystem::temp_directory_path() / ("wrenspeak-push-vapid-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(key_file_) << key->pem();
    metrics_port_ = free_port();
    ChatServerTest::SetUp();
    for (std::int64_t u = 10; u < 31; ++u) {
      names_[u] = "user" + std::to_string(u);
      db_->add_user(u, names_[u]);
    }
  }

  void TearDown() override {
    ChatServerTest::TearDown();
    service_.reset();
    std::filesystem::remove(key_file_);
  }

  virtual std::string coalesce() { return "10"; }
  // Short, for the service that answers slowly.
  virtual std::string timeout() { return "1"; }

  std::map<std::string, std::string> server_environment() override {
    return {{"PUSH_GATEWAY_URL", service_->origin() + "/gateway/201"},
            {"PUSH_VAPID_PRIVATE_KEY", key_file_.string()},
            {"PUSH_VAPID_SUBJECT", "mailto:ops@example.test"},
            {"PUSH_ALLOW_HOSTS", "127.0.0.1"},
            {"PUSH_COALESCE", coalesce()},
            {"PUSH_TIMEOUT", timeout()},
            {"SSL_CERT_FILE", service_->trusted_certificates()},
            {"METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port_)}};
  }

  std::optional<std::string> next(WsClient& client) {
    auto got = client.receive(10s);
    while (got && (got->find(R"("type":"presence")") != std::string::npos ||
                   got->find(R"("type":"devices_changed")") != std::string::npos))
      got = client.receive(10s);
    return got;
  }

  Subscription subscribe(const std::string& behaviour) {
    auto s = service_->subscribe(behaviour);
    EXPECT_FALSE(s.endpoint.empty()) << behaviour;
    sensitive_.push_back(s.auth);
    return s;
  }
  std::vector<json::object> pushes_to(const std::string& path) { return service_->requests(path); }
  std::vector<json::object> wait_pushes(const std::string& path, std::size_t n = 1) {
    auto got = service_->wait_requests(path, n);
    EXPECT_GE(got.size(), n) << path;
    return got;
  }

  // A new device of `user`, registered on a connection that is that device.
  std::pair<std::unique_ptr<WsClient>, Device> new_device(std::int64_t user) {
    auto client = login(user, names_[user]);
    client->send_text(R"({"type":"device_register","name":"phone","identity_key":"aWQ="})");
    const auto reply = next(*client);
    static const std::regex shape(R"re(\{"device_id":(\d+),"device_secret":"([A-Za-z0-9_-]+)","type":"device_registered"\})re");
    std::smatch m;
    Device d;
    EXPECT_TRUE(reply && std::regex_match(*reply, m, shape)) << reply.value_or("(nothing)");
    if (m.size() == 3) {
      d = {std::stoll(m[1]), m[2]};
      sensitive_.push_back(d.secret);
    }
    return {std::move(client), d};
  }

  std::unique_ptr<WsClient> login_device(std::int64_t user, const Device& d) {
    auto client = connect();
    client->send_text(R"({"type":"auth","token":")" + token(user) + R"(","device_id":)" + std::to_string(d.id) +
                      R"(,"device_secret":")" + d.secret + "\"}");
    EXPECT_EQ(next(*client), R"({"device_id":)" + std::to_string(d.id) + R"(,"type":"auth_success","user_id":)" +
                                 std::to_string(user) + R"(,"username":")" + names_[user] + "\"}");
    return client;
  }

  void register_webpush(WsClient& device, const Subscription& s) {
    device.send_text(R"({"type":"push_register","kind":"webpush","endpoint":")" + s.endpoint + R"(","p256dh":")" +
                     s.p256dh + R"(","auth":")" + s.auth + "\"}");
    EXPECT_EQ(next(device), R"({"type":"push_registered"})");
  }

  // Closes the user's only connection and waits until the server has let go
  // of it: `watcher` hears the user go offline.
  void leave(std::unique_ptr<WsClient>& connection, std::int64_t user, WsClient& watcher) {
    connection.reset();
    EXPECT_TRUE(heard_offline(watcher, user)) << "user " << user << " did not go offline";
  }

  // An offline device of `user` pushed through a new subscription.
  // `origin` set: the endpoint names the subscription there.
  std::pair<Device, Subscription> offline_device(std::int64_t user, const std::string& behaviour, WsClient& watcher,
                                                 const std::string& origin = "") {
    auto [client, device] = new_device(user);
    auto s = subscribe(behaviour);
    if (!origin.empty()) s.endpoint = origin + "/push/" + s.id;
    register_webpush(*client, s);
    leave(client, user, watcher);
    return {device, s};
  }

  void send(WsClient& from, std::int64_t to) {
    const auto n = std::to_string(++messages_);
    from.send_text(R"({"type":"message","to":)" + std::to_string(to) + R"(,"encrypted_body":")" +
                   secret_text("body-" + n) + R"(","nonce":")" + secret_text("nonce-" + n) + "\"}");
    const auto sent = next(from);
    EXPECT_TRUE(sent && sent->find(R"("type":"message_sent")") != std::string::npos) << sent.value_or("(nothing)");
  }

  std::optional<database::PushEndpoint> stored(std::int64_t user, std::int64_t device) {
    if (!pool_) {
      database::DbError error;
      pool_ = run_async([&]() { return database::Pool::open(db_->url(), error); });
      EXPECT_TRUE(pool_) << error.message;
    }
    auto row = run_async([&]() { return database::push_endpoint_of(*pool_, user, device); });
    EXPECT_TRUE(row.ok()) << row.error.message;
    return row.ok() ? *row.value : std::nullopt;
  }

  static std::string text(const json::object& o, const char* key) { return text_of(o, key); }
  static std::string header(const json::object& record, const char* name) { return header_of(record, name); }

  std::unique_ptr<PushService> service_;
  std::filesystem::path key_file_;
  int messages_ = 0;
  std::map<std::int64_t, std::string> names_{{1, "alice"}, {2, "bob"}, {3, "carol"}};
  std::shared_ptr<database::Pool> pool_;
};

// The service holds a push as long as the test likes: no time-out (and so no
// retry, a second request) comes however slowly the test runs.
class PushHeld : public PushDelivery {
 protected:
  std::string timeout() override { return "120"; }
};

// One push, holding only the count, encrypted for the subscription and
// signed; while it is pending further messages add nothing; a device that
// connected and left again is pushed for its next message at once.
TEST_F(PushHeld, OnePushWhilePendingHoldingOnlyTheCount) {
  auto alice = login(1, "alice");
  auto [device, s] = offline_device(2, "hold", *alice);
  send(*alice, 2);
  const auto first = wait_pushes("/push/" + s.id);
  ASSERT_EQ(first.size(), 1u);
  const auto& p = first[0];
  EXPECT_EQ(text(p, "decrypted"), R"({"type":"new_messages","count":1})") << text(p, "decrypt_error");
  EXPECT_TRUE(p.at("vapid").as_object().at("ok").as_bool()) << text(p.at("vapid").as_object(), "error");
  EXPECT_EQ(text(p.at("vapid").as_object(), "sub"), "mailto:ops@example.test");
  EXPECT_EQ(header(p, "content-encoding"), "aes128gcm");
  EXPECT_EQ(header(p, "content-type"), "application/octet-stream");
  EXPECT_EQ(header(p, "ttl"), "86400");
  EXPECT_EQ(header(p, "urgency"), "high");
  EXPECT_EQ(header(p, "topic"), "new-messages");
  std::cout << "decrypted push body: " << text(p, "decrypted") << "\n";

  // Held open by the service: pending.
  send(*alice, 2);
  send(*alice, 2);
  expect_sample("wrenspeak_push_coalesced_total", 2);
  EXPECT_EQ(pushes_to("/push/" + s.id).size(), 1u);
  ASSERT_TRUE(service_->release(s.id));
  expect_sample(R"(wrenspeak_push_sent_total{kind="webpush"})", 1);

  // Connected again and gone: the next message is pushed at once, counted
  // from the connection on.
  auto again = login_device(2, device);
  leave(again, 2, *alice);
  send(*alice, 2);
  const auto second = wait_pushes("/push/" + s.id, 2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(text(second[1], "decrypted"), R"({"type":"new_messages","count":1})");
  EXPECT_EQ(log().find(s.endpoint), std::string::npos) << "the log names no endpoint";
}

// How each answer of a push service is taken, and what is never requested.
TEST_F(PushDelivery, AnswersOfThePushService) {
  auto alice = login(1, "alice");
  struct Case {
    std::string behaviour;
    std::string via;       // the endpoint's origin, if not the service's plain one
    std::size_t requests;  // the service saw, in the end
    bool endpoint_kept;
  };
  const auto at = [&](const std::string& host, std::uint16_t port) {
    return "https://" + host + ":" + std::to_string(port);
  };
  const std::vector<Case> cases = {
      {"201", "", 1, true},
      {"404", "", 1, false},
      {"410", "", 1, false},
      {"429", "", 2, true},   // Retry-After: 2, then 201
      {"500", "", 2, true},   // then 201
      {"slow", "", 2, true},  // timed out, then 201
      {"301", "", 1, true},   // not followed
      {"201", at("localhost", service_->port()), 0, true},  // loopback addresses, not allowed
      {"201", at("[::1]", service_->port()), 0, true},
      {"201", at("127.0.0.1", service_->tls_port()), 1, true},  // its certificate names 127.0.0.1
      {"201", at("127.0.0.1", service_->other_name_port()), 0, true},  // its certificate names another host
  };
  ASSERT_LT(cases.size(), 20u);
  std::vector<std::pair<Device, Subscription>> devices;
  for (std::size_t i = 0; i < cases.size(); ++i)
    devices.push_back(offline_device(static_cast<std::int64_t>(10 + i), cases[i].behaviour, *alice, cases[i].via));
  for (std::size_t i = 0; i < cases.size(); ++i) send(*alice, static_cast<std::int64_t>(10 + i));

  expect_sample(R"(wrenspeak_push_sent_total{kind="webpush"})", 5);
  expect_sample(R"(wrenspeak_push_endpoints_dropped_total{kind="webpush"})", 2);
  // The redirect, the two refused, the certificate for another name.
  expect_sample(R"(wrenspeak_push_failed_total{kind="webpush"})", 4);
  expect_sample(R"(wrenspeak_push_retried_total{kind="webpush"})", 3);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto user = static_cast<std::int64_t>(10 + i);
    const auto& [device, s] = devices[i];
    const auto label = c.behaviour + " " + c.via;
    EXPECT_EQ(pushes_to("/push/" + s.id).size(), c.requests) << label;
    EXPECT_EQ(stored(user, device.id).has_value(), c.endpoint_kept) << label;
  }
  EXPECT_TRUE(pushes_to("/moved/").empty()) << "a redirect was followed";
  EXPECT_NE(log().find("Push to device 1 of user 16 failed: the push service answered 301."), std::string::npos)
      << log();
  EXPECT_NE(log().find("Push to device 1 of user 13 tried again in 2 s: the push service answered 429."),
            std::string::npos)
      << "Retry-After honoured\n" << log();
  EXPECT_NE(log().find("Push to device 1 of user 20 failed: the certificate is not trusted: "), std::string::npos)
      << log();
  const auto over_tls = pushes_to("/push/" + devices[9].second.id);
  ASSERT_EQ(over_tls.size(), 1u);
  EXPECT_EQ(text(over_tls[0], "decrypted"), R"({"type":"new_messages","count":1})");
  EXPECT_TRUE(over_tls[0].at("vapid").as_object().at("ok").as_bool())
      << text(over_tls[0].at("vapid").as_object(), "error");

  // A dropped endpoint is pushed no more: the marker is pushed after the
  // message to user 11 was looked at.
  auto [marker, marker_subscription] = offline_device(30, "201", *alice);
  send(*alice, 11);
  send(*alice, 30);
  wait_pushes("/push/" + marker_subscription.id);
  EXPECT_EQ(pushes_to("/push/" + devices[1].second.id).size(), 1u);
}

// Pushes one after another share a connection, over http and https; one
// the service has closed while idle is not used; a push cut off on a kept
// connection goes once more, on a new one, without counting as a retry.
TEST_F(PushDelivery, ConnectionsAreKeptBetweenPushes) {
  auto alice = login(1, "alice");
  const auto tls_origin = "https://127.0.0.1:" + std::to_string(service_->tls_port());
  struct Step {
    std::string behaviour, via;
    bool close_idle_first;
    std::vector<int> requests;  // each request's number on its connection
    bool same_connection;       // the last request's, as the step before's
  };
  const std::vector<Step> steps = {
      {"201", "", false, {1}, false},
      {"201", "", false, {2}, true},
      {"201", "", false, {3}, true},
      {"201", "", true, {1}, false},  // the kept one was closed while idle
      {"cut", "", false, {2, 1}, false},
      {"201", tls_origin, false, {1}, false},
      {"201", tls_origin, false, {2}, true},
  };
  int last_port = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    const auto user = static_cast<std::int64_t>(10 + i);
    const auto label = "step " + std::to_string(i);
    auto [device, s] = offline_device(user, step.behaviour, *alice, step.via);
    if (step.close_idle_first) {
      ASSERT_TRUE(service_->close_idle());
    }
    send(*alice, user);
    const auto got = wait_pushes("/push/" + s.id, step.requests.size());
    ASSERT_EQ(got.size(), step.requests.size()) << label;
    for (std::size_t r = 0; r < got.size(); ++r) {
      const auto& connection = got[r].at("connection").as_object();
      EXPECT_EQ(connection.at("request").to_number<int>(), step.requests[r]) << label << " request " << r;
    }
    const auto port = got.back().at("connection").as_object().at("port").to_number<int>();
    EXPECT_EQ(port == last_port, step.same_connection) << label;
    last_port = port;
    EXPECT_EQ(text(got.back(), "decrypted"), R"({"type":"new_messages","count":1})") << label;
  }
  expect_sample(R"(wrenspeak_push_sent_total{kind="webpush"})", static_cast<double>(steps.size()));
  expect_sample(R"(wrenspeak_push_retried_total{kind="webpush"})", 0);
}

// A user a read found without an endpoint is not read again for a while,
// but registering one ends that at once.
TEST_F(PushDelivery, AUserFoundWithoutAnEndpointIsPushedOnceItRegisters) {
  auto alice = login(1, "alice");
  auto [marker, marker_subscription] = offline_device(30, "201", *alice);
  send(*alice, 2);   // no device, no endpoint
  send(*alice, 30);  // looked at after it: once pushed, user 2 was read
  wait_pushes("/push/" + marker_subscription.id);
  auto [device, s] = offline_device(2, "201", *alice);
  send(*alice, 2);
  EXPECT_EQ(wait_pushes("/push/" + s.id).size(), 1u);
}

// The gateway gets exactly the count, the device, its token and the user;
// a connected device is not pushed.
TEST_F(PushDelivery, GatewayBodyAndNothingForAConnectedDevice) {
  auto alice = login(1, "alice");
  auto [bob, device] = new_device(2);
  const std::string gateway_token = secret_text("gw.token-1");
  bob->send_text(R"({"type":"push_register","kind":"gateway","token":")" + gateway_token + "\"}");
  ASSERT_EQ(next(*bob), R"({"type":"push_registered"})");
  send(*alice, 2);
  const auto live = next(*bob);
  EXPECT_TRUE(live && live->find(R"("type":"message")") != std::string::npos) << live.value_or("(nothing)");
  leave(bob, 2, *alice);
  send(*alice, 2);
  const auto pushed = wait_pushes("/gateway/");
  ASSERT_EQ(pushed.size(), 1u) << "the connected device was pushed";
  EXPECT_EQ(text(pushed[0], "body"), R"({"count":1,"device_id":)" + std::to_string(device.id) + R"(,"token":")" +
                                         gateway_token + R"(","user_id":2})");
  EXPECT_EQ(header(pushed[0], "content-type"), "application/json");
  expect_sample(R"(wrenspeak_push_sent_total{kind="gateway"})", 1);
}

// A push answered 404 after the device registered another endpoint
// deletes nothing: the new endpoint stays.
TEST_F(PushDelivery, AGoneAnswerKeepsAnEndpointRegisteredSince) {
  auto alice = login(1, "alice");
  auto [device, old_subscription] = offline_device(2, "hold", *alice);
  send(*alice, 2);
  wait_pushes("/push/" + old_subscription.id);
  auto again = login_device(2, device);
  const auto replacement = subscribe("201");
  register_webpush(*again, replacement);
  leave(again, 2, *alice);
  ASSERT_TRUE(service_->release(old_subscription.id, 404));
  EXPECT_TRUE(wait_log("Push to device " + std::to_string(device.id) +
                       " of user 2 answered 404; the device has registered another endpoint since."))
      << log();
  const auto kept = stored(2, device.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->endpoint, replacement.endpoint);
  expect_sample(R"(wrenspeak_push_endpoints_dropped_total{kind="webpush"})", 0);
}

class PushWindow : public PushDelivery {
 protected:
  std::string coalesce() override { return "1"; }
};

// Past the window, the next message is pushed again, with the count of
// every message since the device last connected.
TEST_F(PushWindow, TheNextPushAfterTheWindowCountsEveryMessage) {
  auto alice = login(1, "alice");
  auto [device, s] = offline_device(2, "201", *alice);
  send(*alice, 2);
  wait_pushes("/push/" + s.id);
  expect_sample(R"(wrenspeak_push_sent_total{kind="webpush"})", 1);
  std::this_thread::sleep_for(1100ms);  // the window is over, whatever the timing
  send(*alice, 2);
  const auto pushes = wait_pushes("/push/" + s.id, 2);
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(text(pushes[1], "decrypted"), R"({"type":"new_messages","count":2})");
}
