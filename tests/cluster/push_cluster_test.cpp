// Push over three processes on one Redis: the process that stores a
// message pushes only the devices connected nowhere (the directory says
// where), a device that connected to another process since its last push,
// and left, is pushed at once for its next message, and a user registering
// an endpoint on one process is pushed by another that had found the user
// without one.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "crypto/vapid.hpp"
#include "support/chat_frames.hpp"
#include "support/push_service.hpp"
#include "support/server_cluster.hpp"
#include "support/test_database.hpp"
#include "support/test_token.hpp"
#include "support/ws_client.hpp"

using namespace wrenspeak;
using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

constexpr const char* secret = "push-cluster-secret-5b1d";

std::string token(std::int64_t user) { return token_for(user, secret); }

std::optional<std::string> next(WsClient& client) {
  auto got = client.receive(10s);
  while (is_type(got, "presence") || is_type(got, "devices_changed")) got = client.receive(10s);
  return got;
}

std::unique_ptr<WsClient> connect(ServerCluster& cluster, std::size_t p, const std::string& auth) {
  auto client = WsClient::connect(cluster.server(p).port);
  EXPECT_TRUE(client);
  client->send_text(auth);
  EXPECT_TRUE(is_type(next(*client), "auth_success"));
  return client;
}

struct Device {
  std::unique_ptr<WsClient> client;
  std::int64_t id = 0;
  std::string secret;
};

// A device of `user` registered on process `p`, pushed through `s`.
Device push_device(ServerCluster& cluster, std::size_t p, std::int64_t user, const Subscription& s) {
  Device d;
  d.client = connect(cluster, p, R"({"type":"auth","token":")" + token(user) + R"("})");
  d.client->send_text(R"({"type":"device_register","name":"phone","identity_key":"aWQ="})");
  const auto reply = next(*d.client);
  std::smatch m;
  static const std::regex shape(R"re(\{"device_id":(\d+),"device_secret":"([A-Za-z0-9_-]+)","type":"device_registered"\})re");
  EXPECT_TRUE(reply && std::regex_match(*reply, m, shape)) << reply.value_or("(nothing)");
  if (m.size() == 3) d = {std::move(d.client), std::stoll(m[1]), m[2]};
  d.client->send_text(R"({"type":"push_register","kind":"webpush","endpoint":")" + s.endpoint + R"(","p256dh":")" +
                      s.p256dh + R"(","auth":")" + s.auth + "\"}");
  EXPECT_EQ(next(*d.client), R"({"type":"push_registered"})");
  return d;
}

// Closes the connection and waits until `watcher` hears `user` go offline.
void leave(std::unique_ptr<WsClient>& connection, std::int64_t user, WsClient& watcher) {
  connection.reset();
  EXPECT_TRUE(heard_offline(watcher, user)) << "user " << user << " did not go offline";
}

void send(WsClient& from, std::int64_t to) {
  from.send_text(R"({"type":"message","to":)" + std::to_string(to) + R"(,"encrypted_body":"b","nonce":"n"})");
  EXPECT_TRUE(is_type(next(from), "message_sent"));
}

}  // namespace

TEST(PushCluster, OnlyDevicesConnectedNowhereAndAtOnceAfterAConnectionElsewhere) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  if (TestDatabase::minimal_schema()) GTEST_SKIP() << "push needs the devices and push tables";
  db->add_user(1, "alice");
  db->add_user(2, "bob");
  db->add_user(3, "carol");
  db->add_user(4, "dave");
  PushService service;
  std::string error;
  const auto key = crypto::VapidKey::generate(error);
  ASSERT_TRUE(key) << error;
  const auto key_file = std::filesystem::temp_directory_path() /
                        ("wrenspeak-push-cluster-vapid-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(key_file) << key->pem();
  ServerCluster cluster(db->url(), secret, 3,
                        {{"PUSH_VAPID_PRIVATE_KEY", key_file.string()},
                         {"PUSH_VAPID_SUBJECT", "mailto:ops@example.test"},
                         {"PUSH_ALLOW_HOSTS", "127.0.0.1"}});
  std::filesystem::remove(key_file);

  auto alice = connect(cluster, 0, R"({"type":"auth","token":")" + token(1) + R"("})");
  const auto bobs = service.subscribe("201");
  const auto carols = service.subscribe("201");
  auto bob = push_device(cluster, 1, 2, bobs);
  auto carol = push_device(cluster, 2, 3, carols);
  leave(carol.client, 3, *alice);

  // Bob's device is connected to process 1: process 0 stores and does not
  // push it. Carol's push, decided after, shows bob's was decided, and that
  // process 0 found dave without an endpoint.
  send(*alice, 4);
  send(*alice, 2);
  EXPECT_TRUE(is_type(next(*bob.client), "message"));
  send(*alice, 3);
  EXPECT_EQ(service.wait_requests("/push/" + carols.id).size(), 1u);
  EXPECT_TRUE(service.requests("/push/" + bobs.id).empty()) << "a device connected elsewhere was pushed";

  leave(bob.client, 2, *alice);
  send(*alice, 2);
  auto pushes = service.wait_requests("/push/" + bobs.id);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(text_of(pushes[0], "decrypted"), R"({"type":"new_messages","count":1})");

  // Connected to process 2 and gone again, within the coalescing window:
  // process 0 pushes its next message at once.
  auto again = connect(cluster, 2,
                       R"({"type":"auth","token":")" + token(2) + R"(","device_id":)" + std::to_string(bob.id) +
                           R"(,"device_secret":")" + bob.secret + "\"}");
  leave(again, 2, *alice);
  send(*alice, 2);
  pushes = service.wait_requests("/push/" + bobs.id, 2);
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(text_of(pushes[1], "decrypted"), R"({"type":"new_messages","count":1})");

  // Dave registers on process 1: process 0 hears of it and pushes him.
  const auto daves = service.subscribe("201");
  auto dave = push_device(cluster, 1, 4, daves);
  leave(dave.client, 4, *alice);
  send(*alice, 4);
  EXPECT_EQ(service.wait_requests("/push/" + daves.id).size(), 1u);
}
