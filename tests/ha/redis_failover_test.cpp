// Two real server processes on a Redis master watched by three Sentinels:
// the master is killed outright, the Sentinels promote a replica, and both
// processes follow it, register their connections there again, and carry
// messages and presence between them as before.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <regex>

#include <fmt/format.h>

#include "support/redis_sentinels.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"
#include "support/test_token.hpp"
#include "support/ws_client.hpp"

using namespace wrenspeak;
using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

constexpr const char* secret = "failover-secret-8d969eef6ecad3c2";
const std::map<std::int64_t, std::string> names{{1, "alice"}, {2, "bob"}, {3, "carol"}};

std::string token(std::int64_t user) { return token_for(user, secret); }

std::string online(std::int64_t user) {
  return fmt::format(R"({{"status":"online","type":"presence","user_id":{},"username":"{}"}})", user,
                     names.at(user));
}
std::string status(std::int64_t user, std::string_view s) {
  return fmt::format(R"({{"status":"{}","type":"presence","user_id":{}}})", s, user);
}

std::unique_ptr<WsClient> login(std::int64_t user, std::uint16_t port) {
  std::string error;
  auto client = WsClient::connect(port, &error);
  if (!client) throw std::runtime_error("cannot connect: " + error);
  client->send_text(R"({"type":"auth","token":")" + token(user) + R"("})");
  auto got = client->receive();
  // Another client's announcement may come just before auth_success.
  while (got && got->find(R"("type":"presence")") != std::string::npos) got = client->receive();
  EXPECT_EQ(got, fmt::format(R"({{"type":"auth_success","user_id":{},"username":"{}"}})", user, names.at(user)));
  return client;
}

// The next frame that is not `skipped`: a registration Redis lost in the
// failover is announced again when the processes register once more.
std::optional<std::string> receive_past(WsClient& client, const std::vector<std::string>& skipped) {
  auto got = client.receive(10s);
  while (got && std::find(skipped.begin(), skipped.end(), *got) != skipped.end()) got = client.receive(10s);
  return got;
}

}  // namespace

TEST(RedisFailover, ProcessesFollowThePromotedReplicaAndTalkAgain) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  for (const auto& [id, name] : names) db->add_user(id, name);
  RedisSentinels ha;
  const std::map<std::string, std::string> settings{{"REDIS_SENTINELS", ha.sentinels_setting()},
                                                    {"REDIS_MASTER_NAME", ha.name()}};
  RunningServer servers[] = {start_server(db->url(), secret, settings), start_server(db->url(), secret, settings)};
  auto& a = *servers[0].process;
  auto& b = *servers[1].process;
  const auto old_master = fmt::format("127.0.0.1:{}", ha.master_port());
  for (auto* p : {&a, &b}) {
    EXPECT_NE(p->output().find(fmt::format("INFO  wrenspeak_server::cluster] Redis master {} found at {} through "
                                           "the Sentinels.",
                                           ha.name(), old_master)),
              std::string::npos)
        << p->output();
    EXPECT_NE(p->output().find(fmt::format("Connected to Redis master {} through the Sentinels as cluster process ",
                                           ha.name())),
              std::string::npos)
        << p->output();
  }

  auto alice = login(1, servers[0].port);
  auto bob = login(2, servers[1].port);
  EXPECT_EQ(alice->receive(), online(2));

  ha.kill_master();
  for (auto* p : {&a, &b}) ASSERT_TRUE(p->wait_for_output("Lost connection to Redis", 10s)) << p->output();
  const auto promoted = ha.wait_for_switch(30s);
  ASSERT_TRUE(promoted) << "no +switch-master";
  const auto& replicas = ha.replica_ports();
  ASSERT_NE(std::find(replicas.begin(), replicas.end(), *promoted), replicas.end());
  const auto new_master = fmt::format("127.0.0.1:{}", *promoted);
  for (auto* p : {&a, &b}) {
    ASSERT_TRUE(p->wait_for_output("Registered with Redis again", 30s)) << p->output();
    EXPECT_NE(p->output().find(fmt::format("WARN  wrenspeak_server::cluster] Redis master {} moved from {} to {}: "
                                           "following the failover.",
                                           ha.name(), old_master, new_master)),
              std::string::npos)
        << p->output();
  }
  // The new master lists both users' connections.
  for (const int user : {1, 2})
    EXPECT_EQ(RedisSentinels::command(*promoted, {"ZCARD", fmt::format("wrenspeak:conns:{}", user)}),
              std::vector<std::string>{"1"})
        << user;

  // A message from process A reaches bob on process B live.
  const std::vector<std::string> again{status(1, "online"), status(2, "online")};
  alice->send_text(R"({"type":"message","to":2,"encrypted_body":"after-failover","nonce":"n-1"})");
  const auto sent = receive_past(*alice, again);
  ASSERT_TRUE(sent);
  static const std::regex pattern(R"(\{"message_id":(\d+),"to":2,"type":"message_sent"\})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*sent, m, pattern)) << *sent;
  const auto got = receive_past(*bob, again);
  ASSERT_TRUE(got) << "the message did not cross";
  EXPECT_EQ(got->rfind(fmt::format(R"({{"encrypted_body":"after-failover","from":1,"message_id":{},)", m[1].str()), 0),
            0u)
      << *got;
  bob->send_text(R"({"type":"typing","to":1,"is_typing":true})");
  EXPECT_EQ(receive_past(*alice, again), R"({"from":2,"is_typing":true,"type":"typing"})");

  // Presence crosses both ways again: a newcomer on B, a change on A.
  auto carol = login(3, servers[1].port);
  EXPECT_EQ(receive_past(*bob, again), online(3));
  EXPECT_EQ(receive_past(*alice, again), online(3));
  alice->send_text(R"({"type":"presence","status":"away"})");
  EXPECT_EQ(receive_past(*bob, again), status(1, "away"));
  EXPECT_EQ(carol->receive(), status(1, "away"));

  for (auto* p : {&a, &b}) EXPECT_TRUE(p->running()) << p->output();
  if (HasFailure()) std::cerr << "---- A ----\n" << a.output() << "---- B ----\n" << b.output();
}
