// Presence scoped to contacts over three processes on one Redis: a change
// reaches the user's mutual contacts wherever they are connected, only the
// processes that hold them hear of it, and a contact change reaches both
// sides' processes.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/http_client.hpp"
#include "support/server_cluster.hpp"
#include "support/test_database.hpp"
#include "support/test_token.hpp"
#include "support/ws_client.hpp"

using namespace wrenspeak;
using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

constexpr const char* secret = "contacts-cluster-secret-77f2";

std::string token(std::int64_t user) { return token_for(user, secret); }

std::unique_ptr<WsClient> login(ServerCluster& cluster, std::size_t p, std::int64_t user) {
  auto client = WsClient::connect(cluster.server(p).port);
  EXPECT_TRUE(client);
  client->send_text(R"({"type":"auth","token":")" + token(user) + R"("})");
  auto got = client->receive();
  while (got && got->find(R"("type":"presence")") != std::string::npos) got = client->receive();
  EXPECT_TRUE(got && got->find("auth_success") != std::string::npos) << got.value_or("(nothing)");
  return client;
}

double received(ServerCluster& cluster, std::size_t p) {
  const auto scrape = http_get(cluster.metrics_port(p), "/metrics");
  return scrape ? sample_value(scrape->body, R"(wrenspeak_cluster_messages_total{direction="received"})").value_or(-1)
                : -1;
}

}  // namespace

TEST(ContactsCluster, PresenceReachesOnlyTheProcessesHoldingMutualContacts) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  db->add_user(1, "alice");
  db->add_user(2, "bob");
  db->add_user(3, "carol");
  // alice and bob list each other; alice lists carol, who does not list her.
  db->exec("INSERT INTO contacts (user_id, contact_id) VALUES (1, 2), (2, 1), (1, 3)");
  ServerCluster cluster(db->url(), secret, 3, {{"PRESENCE_SCOPE", "contacts"}});
  auto alice = login(cluster, 0, 1);
  auto bob = login(cluster, 1, 2);
  EXPECT_EQ(alice->receive(), R"({"status":"online","type":"presence","user_id":2,"username":"bob"})");
  auto carol = login(cluster, 2, 3);

  const auto carols_process = received(cluster, 2);
  alice->send_text(R"({"type":"presence","status":"away"})");
  EXPECT_EQ(bob->receive(), R"({"status":"away","type":"presence","user_id":1})");
  EXPECT_TRUE(carol->quiet_for(300ms));
  EXPECT_EQ(received(cluster, 2), carols_process) << "carol's process heard of alice";

  // carol lists alice: the pair begins on both processes.
  carol->send_text(R"({"type":"contact_add","user_id":1})");
  EXPECT_EQ(carol->receive(), R"({"type":"contact_added","user_id":1})");
  EXPECT_EQ(carol->receive(), R"({"status":"away","type":"presence","user_id":1,"username":"alice"})");
  EXPECT_EQ(alice->receive(), R"({"status":"online","type":"presence","user_id":3,"username":"carol"})");
  // From now on alice's changes reach carol's process too.
  alice->send_text(R"({"type":"presence","status":"online"})");
  EXPECT_EQ(bob->receive(), R"({"status":"online","type":"presence","user_id":1})");
  EXPECT_EQ(carol->receive(), R"({"status":"online","type":"presence","user_id":1})");

  // bob removes alice: each side sees the other go offline, once.
  bob->send_text(R"({"type":"contact_remove","user_id":1})");
  EXPECT_EQ(bob->receive(), R"({"type":"contact_removed","user_id":1})");
  EXPECT_EQ(bob->receive(), R"({"status":"offline","type":"presence","user_id":1})");
  EXPECT_EQ(alice->receive(), R"({"status":"offline","type":"presence","user_id":2})");
  alice->send_text(R"({"type":"presence","status":"away"})");
  EXPECT_EQ(carol->receive(), R"({"status":"away","type":"presence","user_id":1})");
  EXPECT_TRUE(bob->quiet_for(300ms));

  // alice leaves: carol, on another process, sees it.
  alice->close();
  EXPECT_EQ(carol->receive(), R"({"status":"offline","type":"presence","user_id":1})");
  EXPECT_TRUE(bob->quiet_for(300ms));
}

// A process killed outright: its users' mutual contacts on the other
// processes see them go offline, though the process that takes them over
// held none of their lists.
TEST(ContactsCluster, AKilledProcessesUsersGoOfflineForTheirContacts) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  db->add_user(1, "alice");
  db->add_user(2, "bob");
  db->add_user(3, "carol");
  // bob lists both; alice and carol list bob.
  db->exec("INSERT INTO contacts (user_id, contact_id) VALUES (1, 2), (2, 1), (2, 3), (3, 2)");
  ServerCluster cluster(db->url(), secret, 3, {{"PRESENCE_SCOPE", "contacts"}});
  auto alice = login(cluster, 0, 1);
  auto carol = login(cluster, 2, 3);
  auto bob = login(cluster, 1, 2);
  EXPECT_EQ(alice->receive(), R"({"status":"online","type":"presence","user_id":2,"username":"bob"})");
  EXPECT_EQ(carol->receive(), R"({"status":"online","type":"presence","user_id":2,"username":"bob"})");

  cluster.server(1).process->kill();
  EXPECT_TRUE(bob->wait_closed());
  EXPECT_EQ(alice->receive(20s), R"({"status":"offline","type":"presence","user_id":2})");
  EXPECT_EQ(carol->receive(5s), R"({"status":"offline","type":"presence","user_id":2})");
  EXPECT_TRUE(alice->quiet_for(2500ms)) << "announced once";
  EXPECT_TRUE(carol->quiet_for(0ms));
}

// The allowance of contact additions is one per user for every process.
TEST(ContactsCluster, ContactAdditionsAreCountedAcrossProcesses) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  for (int u = 1; u <= 4; ++u) db->add_user(u, fmt::format("user{}", u));
  ServerCluster cluster(db->url(), secret, 2, {{"CONTACT_ADDS_PER_HOUR", "2"}});
  auto here = login(cluster, 0, 1);
  auto there = login(cluster, 1, 1);
  here->send_text(R"({"type":"contact_add","user_id":2})");
  EXPECT_EQ(here->receive(), R"({"type":"contact_added","user_id":2})");
  there->send_text(R"({"type":"contact_add","user_id":3})");
  EXPECT_EQ(there->receive(), R"({"type":"contact_added","user_id":3})");
  for (auto* client : {here.get(), there.get()}) {
    client->send_text(R"({"type":"contact_add","user_id":4})");
    EXPECT_EQ(client->receive(), R"({"message":"Too many requests.","type":"error"})");
  }
}
