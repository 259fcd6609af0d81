// Devices over three processes on one Redis: each device gets its own
// wherever it is connected, and wherever its sender is; a device connected
// again on another process, or removed, ends there; the list's changes and
// a device's low keys reach it across processes; one-time keys claimed at
// the same moment on two processes are handed out once each.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/chat_frames.hpp"
#include "support/server_cluster.hpp"
#include "support/test_database.hpp"
#include "support/test_token.hpp"
#include "support/ws_client.hpp"

using namespace wrenspeak;
using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

constexpr const char* secret = "devices-cluster-secret-0c9e";

std::string token(std::int64_t user) { return token_for(user, secret); }

// The next frame that is no presence (and, unless asked for, no devices_changed).
std::optional<std::string> next(WsClient& client, bool devices_changed_too = true) {
  auto got = client.receive(10s);
  while (is_type(got, "presence") || (devices_changed_too && is_type(got, "devices_changed"))) got = client.receive(10s);
  return got;
}

std::unique_ptr<WsClient> connect(ServerCluster& cluster, std::size_t p, const std::string& auth) {
  auto client = WsClient::connect(cluster.server(p).port);
  EXPECT_TRUE(client);
  client->send_text(auth);
  const auto got = next(*client);
  EXPECT_TRUE(is_type(got, "auth_success")) << got.value_or("(nothing)");
  return client;
}

std::unique_ptr<WsClient> login(ServerCluster& cluster, std::size_t p, std::int64_t user) {
  return connect(cluster, p, R"({"type":"auth","token":")" + token(user) + R"("})");
}

struct Device {
  std::unique_ptr<WsClient> client;  // the connection it registered on: the device from then on
  std::int64_t id = 0;
  std::string secret;
};

// A device of `user` registered on process `p` with `one_time` one-time keys.
Device register_device(ServerCluster& cluster, std::size_t p, std::int64_t user, const std::string& name,
                       int one_time) {
  Device d;
  d.client = login(cluster, p, user);
  std::string keys;
  for (int i = 0; i < one_time; ++i)
    keys += (i ? "," : "") + (R"({"key_id":)" + std::to_string(i + 1) + R"(,"public_key":"b3Rr)" +
                              std::to_string(i) + "\"}");
  d.client->send_text(R"({"type":"device_register","name":")" + name +
                      R"(","identity_key":"aWQ=","signed_prekey":{"key_id":1,"public_key":"c3Br","signature":"c2ln"},)"
                      R"("one_time_prekeys":[)" + keys + "]}");
  const auto reply = next(*d.client);
  std::smatch m;
  static const std::regex shape(R"re(\{"device_id":(\d+),"device_secret":"([A-Za-z0-9_-]+)","type":"device_registered"\})re");
  EXPECT_TRUE(reply && std::regex_match(*reply, m, shape)) << reply.value_or("(nothing)");
  if (m.size() == 3) {
    d.id = std::stoll(m[1]);
    d.secret = m[2];
  }
  return d;
}

std::string device_auth(std::int64_t user, const Device& d) {
  return R"({"type":"auth","token":")" + token(user) + R"(","device_id":)" + std::to_string(d.id) +
         R"(,"device_secret":")" + d.secret + "\"}";
}

// Whether any frame that comes within a moment says a user went offline.
bool heard_offline(WsClient& client) {
  for (auto got = client.receive(300ms); got; got = client.receive(300ms))
    if (got->find(R"("status":"offline")") != std::string::npos) return true;
  return false;
}

std::string body_of(const std::optional<std::string>& frame) {
  std::smatch m;
  if (!frame || !std::regex_search(*frame, m, std::regex(R"re("encrypted_body":"([^"]*)")re"))) return "(none)";
  return m[1];
}

}  // namespace

TEST(DevicesCluster, EachDeviceGetsItsOwnWhereverItAndItsSenderAre) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  if (TestDatabase::minimal_schema()) GTEST_SKIP() << "devices need their tables";
  db->add_user(1, "alice");
  db->add_user(2, "bob");
  db->add_user(3, "carol");
  ServerCluster cluster(db->url(), secret, 3);
  auto alice = login(cluster, 2, 1);   // with bob's binding on her process
  auto carol = login(cluster, 0, 3);   // with bob's binding elsewhere
  auto plain_bob = login(cluster, 2, 2);  // a connection that is no device
  auto laptop = register_device(cluster, 0, 2, "laptop", 10);
  auto phone = register_device(cluster, 1, 2, "phone", 10);
  // Both registrations told on alice's process: what it knows of bob's
  // devices came before, on the same channel.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(is_type(next(*alice, false), "devices_changed"));

  // Copies: each device its own, on its process; the plain connection none.
  alice->send_text(R"({"type":"message","to":2,"copies":[{"device_id":)" + std::to_string(laptop.id) +
                   R"(,"encrypted_body":"for-laptop","nonce":"n1"},{"device_id":)" + std::to_string(phone.id) +
                   R"(,"encrypted_body":"for-phone","nonce":"n2"}]})");
  EXPECT_TRUE(is_type(next(*alice), "message_sent"));
  EXPECT_EQ(body_of(next(*laptop.client)), "for-laptop");
  EXPECT_EQ(body_of(next(*phone.client)), "for-phone");
  // Without copies, from a process that does not hold bob's binding: every
  // connection of bob's gets it, once.
  carol->send_text(R"({"type":"message","to":2,"encrypted_body":"for-all","nonce":"n3"})");
  EXPECT_TRUE(is_type(next(*carol), "message_sent"));
  for (auto* c : {laptop.client.get(), phone.client.get(), plain_bob.get()}) EXPECT_EQ(body_of(next(*c)), "for-all");
  alice->send_text(R"({"type":"typing","to":2,"is_typing":true})");
  for (auto* c : {laptop.client.get(), phone.client.get(), plain_bob.get()}) {
    EXPECT_TRUE(is_type(next(*c), "typing"));
    EXPECT_TRUE(c->quiet_for(200ms)) << "twice";
  }
  EXPECT_EQ(db->count("SELECT COUNT(*) FROM messages WHERE delivered_at IS NULL"), 0);

  // The phone connects again on another process: the first connection ends
  // there, and bob stays online.
  auto phone_again = connect(cluster, 2, device_auth(2, phone));
  EXPECT_TRUE(phone.client->wait_closed(5s));
  EXPECT_EQ(phone.client->close_code(), 4409);
  EXPECT_EQ(phone.client->close_reason(), "Connected elsewhere.");
  EXPECT_FALSE(heard_offline(*carol));
  carol->send_text(R"({"type":"message","to":2,"copies":[{"device_id":)" + std::to_string(laptop.id) +
                   R"(,"encrypted_body":"l2","nonce":"n4"},{"device_id":)" + std::to_string(phone.id) +
                   R"(,"encrypted_body":"p2","nonce":"n5"}]})");
  EXPECT_TRUE(is_type(next(*carol), "message_sent"));
  EXPECT_EQ(body_of(next(*phone_again)), "p2");
  EXPECT_EQ(body_of(next(*laptop.client)), "l2");

  // A claim on alice's process runs the laptop's keys low: told on its own.
  alice->send_text(R"({"type":"keys_claim","user_id":2})");
  EXPECT_TRUE(is_type(next(*alice), "keys"));
  EXPECT_EQ(next(*laptop.client), R"({"one_time_prekeys":9,"type":"keys_low"})");
  EXPECT_EQ(next(*phone_again), R"({"one_time_prekeys":9,"type":"keys_low"})");

  // The laptop removes the phone: its connection ends on its process, and
  // the change reaches bob's other connections and whoever hears of bob.
  laptop.client->send_text(R"({"type":"device_remove","device_id":)" + std::to_string(phone.id) + "}");
  EXPECT_TRUE(is_type(next(*laptop.client), "device_removed"));
  EXPECT_TRUE(phone_again->wait_closed(5s));
  EXPECT_EQ(phone_again->close_code(), 4403);
  for (auto* c : {alice.get(), carol.get(), plain_bob.get()})
    EXPECT_EQ(next(*c, false), R"({"type":"devices_changed","user_id":2})");
  for (auto* c : {alice.get(), carol.get()}) EXPECT_FALSE(heard_offline(*c)) << "bob went offline on the way";
}

// Claims from two processes all wait on a key the test holds; once it is
// let go, they race for the rest: each is handed out once, then none.
TEST(DevicesCluster, ClaimsAtOnceOnTwoProcessesHandEachKeyOutOnce) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  if (TestDatabase::minimal_schema()) GTEST_SKIP() << "devices need their tables";
  constexpr int claimers = 16, keys = 5;
  db->add_user(2, "bob");
  for (int i = 0; i < claimers; ++i) db->add_user(100 + i, "claimer" + std::to_string(i));
  ServerCluster cluster(db->url(), secret, 2);
  auto phone = register_device(cluster, 0, 2, "phone", keys);
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < claimers; ++i) clients.push_back(login(cluster, i % 2, 100 + i));

  auto locker = db->another_connection();
  locker->exec("START TRANSACTION");
  locker->exec("UPDATE device_prekeys SET claimed = TRUE WHERE user_id = 2 AND key_id = 1");
  for (auto& c : clients) c->send_text(R"({"type":"keys_claim","user_id":2})");
  // One claim waits on key 1, the others behind it on the device's row.
  ASSERT_TRUE(db->wait_running("SELECT key_id, public_key FROM device_prekeys", 1)) << "a claim waiting on key 1";
  ASSERT_TRUE(db->wait_running("SELECT device_id, identity_key", 3)) << "claims waiting on the device";
  locker->exec("COMMIT");

  std::multiset<std::string> handed;
  int without = 0;
  for (auto& c : clients) {
    const auto bundle = next(*c);
    ASSERT_TRUE(is_type(bundle, "keys")) << bundle.value_or("(nothing)");
    std::smatch m;
    if (std::regex_search(*bundle, m, std::regex(R"("one_time_prekey":\{"key_id":(\d+),)")))
      handed.insert(m[1]);
    else
      ++without;
  }
  EXPECT_EQ(handed, (std::multiset<std::string>{"2", "3", "4", "5"})) << "each of the rest once";
  EXPECT_EQ(without, claimers - (keys - 1));
  EXPECT_EQ(db->count("SELECT COUNT(*) FROM device_prekeys WHERE user_id = 2 AND NOT claimed"), 0);
}

// Redis restarts empty: each process registers its devices again as
// devices, those that authenticated during the outage included.
TEST(DevicesCluster, DevicesAreRegisteredAgainAfterRedisComesBack) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  if (TestDatabase::minimal_schema()) GTEST_SKIP() << "devices need their tables";
  db->add_user(1, "alice");
  db->add_user(2, "bob");
  ServerCluster cluster(db->url(), secret, 2);
  auto alice = login(cluster, 0, 1);
  auto laptop = register_device(cluster, 1, 2, "laptop", 10);
  auto phone = register_device(cluster, 1, 2, "phone", 10);
  phone.client.reset();

  cluster.redis().stop();
  for (std::size_t p = 0; p < 2; ++p)
    ASSERT_TRUE(cluster.server(p).process->wait_for_output("Lost connection to Redis", 10s)) << p;
  auto phone_again = connect(cluster, 1, device_auth(2, phone));
  cluster.redis().start();
  for (std::size_t p = 0; p < 2; ++p)
    ASSERT_TRUE(cluster.server(p).process->wait_for_output("Registered with Redis again", 15s)) << p;
  // Both listed as devices again, none as bob's binding.
  EXPECT_EQ(cluster.redis().command({"ZCARD", "wrenspeak:conns:2"}), ":2");
  EXPECT_EQ(cluster.redis().command({"HLEN", "wrenspeak:devconns:2"}), ":2");

  alice->send_text(R"({"type":"message","to":2,"copies":[{"device_id":)" + std::to_string(laptop.id) +
                   R"(,"encrypted_body":"for-laptop","nonce":"n1"},{"device_id":)" + std::to_string(phone.id) +
                   R"(,"encrypted_body":"for-phone","nonce":"n2"}]})");
  EXPECT_TRUE(is_type(next(*alice), "message_sent"));
  EXPECT_EQ(body_of(next(*laptop.client)), "for-laptop");
  EXPECT_EQ(body_of(next(*phone_again)), "for-phone");
  alice->send_text(R"({"type":"typing","to":2,"is_typing":true})");
  for (auto* c : {laptop.client.get(), phone_again.get()}) EXPECT_TRUE(is_type(next(*c), "typing"));
}
