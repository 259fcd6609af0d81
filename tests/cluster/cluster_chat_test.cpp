// Three real server processes on one private Redis, with every client pinned
// to a chosen process (its own port, no proxy): what one process would do is
// what the three do together, a process killed with SIGKILL is taken over,
// Redis may go away and come back, and nothing Redis carries that does not
// decode reaches a client.

#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <regex>

#include <fmt/format.h>

#include "support/http_client.hpp"
#include "support/server_cluster.hpp"
#include "support/test_token.hpp"
#include "support/test_database.hpp"
#include "support/ws_client.hpp"

using namespace wrenspeak;
using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

constexpr const char* secret = "cluster-secret-5f4dcc3b5aa765d6";
const std::map<std::int64_t, std::string> names{
    {1, "alice"}, {2, "bob"}, {3, "carol"}, {4, "dave"}, {5, "erin"}};

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class ClusterChat : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = TestDatabase::create();
    if (!db_) GTEST_SKIP() << "no test database (run the suite through scripts/test.sh)";
    for (const auto& [id, name] : names) db_->add_user(id, name);
    cluster_ = std::make_unique<ServerCluster>(db_->url(), secret, 3);
  }

  void TearDown() override {
    if (!cluster_) return;
    const auto out = cluster_->output();
    if (HasFailure()) std::cerr << out;
    for (const auto& s : sensitive_) EXPECT_EQ(out.find(s), std::string::npos) << "log carries '" << s << "'";
    if (!outage_expected_) {
      EXPECT_EQ(out.find("ERROR wrenspeak_server::cluster]"), std::string::npos) << out;
    }
  }

  std::string token(std::int64_t user) {
    auto t = token_for(user, secret);
    sensitive_.push_back(t);
    return t;
  }

  // A client of process `p`, authenticated as `user`. The announcement of a
  // client that authenticated just before may reach this one ahead of its
  // auth_success (it travels through Redis, and the connection takes
  // broadcasts from the moment it is authenticated): it is skipped.
  std::unique_ptr<WsClient> login(std::int64_t user, std::size_t p) {
    std::string error;
    auto client = WsClient::connect(cluster_->server(p).port, &error);
    if (!client) throw std::runtime_error("cannot connect: " + error);
    client->send_text(R"({"type":"auth","token":")" + token(user) + R"("})");
    auto got = client->receive();
    while (got && got->find(R"("type":"presence")") != std::string::npos) got = client->receive();
    EXPECT_EQ(got, fmt::format(R"({{"type":"auth_success","user_id":{},"username":"{}"}})", user,
                               names.at(user)));
    return client;
  }

  static std::string online(std::int64_t user) {
    return fmt::format(R"({{"status":"online","type":"presence","user_id":{},"username":"{}"}})", user,
                       names.at(user));
  }
  static std::string status(std::int64_t user, std::string_view s) {
    return fmt::format(R"({{"status":"{}","type":"presence","user_id":{}}})", s, user);
  }
  static std::string typing(std::int64_t from) {
    return fmt::format(R"({{"from":{},"is_typing":true,"type":"typing"}})", from);
  }
  static std::string typing_to(std::int64_t to) {
    return fmt::format(R"({{"type":"typing","to":{},"is_typing":true}})", to);
  }

  // Sends a direct message and returns its id from message_sent.
  std::int64_t send_message(WsClient& from, std::int64_t to, const std::string& body) {
    sensitive_.push_back(body);
    from.send_text(fmt::format(R"({{"type":"message","to":{},"encrypted_body":"{}","nonce":"{}-nonce"}})",
                               to, body, body));
    sensitive_.push_back(body + "-nonce");
    const auto sent = from.receive();
    static const std::regex pattern(R"(\{"message_id":(\d+),"to":(\d+),"type":"message_sent"\})");
    std::smatch m;
    if (!sent || !std::regex_match(*sent, m, pattern) || m[2] != std::to_string(to)) {
      ADD_FAILURE() << "no message_sent: " << sent.value_or("(nothing)");
      return 0;
    }
    return std::stoll(m[1]);
  }

  // The message as its recipient gets it (the timestamp left out).
  static void expect_message(WsClient& to, std::int64_t from, std::int64_t id, const std::string& body) {
    const auto got = to.receive();
    ASSERT_TRUE(got) << "message " << id << " did not arrive";
    EXPECT_EQ(got->rfind(fmt::format(R"({{"encrypted_body":"{}","from":{},"message_id":{},"message_type":"text","nonce":"{}-nonce","timestamp":)",
                                     body, from, id, body),
                         0),
              0u)
        << *got;
  }

  std::optional<std::string> delivered_at(std::int64_t id) {
    return db_->value(fmt::format("SELECT delivered_at FROM messages WHERE id = {}", id));
  }
  bool wait_delivered(std::int64_t id) {
    return eventually([&] { return delivered_at(id).has_value(); }, 10s);
  }

  std::string status_of(std::int64_t user) {
    return db_->value(fmt::format("SELECT status FROM users WHERE id = {}", user)).value_or("");
  }
  bool wait_status(std::int64_t user, const std::string& s, std::chrono::milliseconds timeout = 10s) {
    return eventually([&] { return status_of(user) == s; }, timeout);
  }

  // The cluster process id that server `p` logged at start-up.
  std::string node_of(std::size_t p) {
    static const std::regex pattern("as cluster process ([0-9a-f]{16})\\.");
    const auto out = cluster_->server(p).process->output();
    std::smatch m;
    if (!std::regex_search(out, m, pattern)) throw std::runtime_error("no process id in:\n" + out);
    return m[1];
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<ServerCluster> cluster_;
  std::vector<std::string> sensitive_{secret};
  bool outage_expected_ = false;
};

// A direct message, a typing indicator and a read receipt reach the
// recipient's connection wherever it is; the message is stamped delivered
// once queued for it, and never when the recipient had no live connection.
TEST_F(ClusterChat, RelaysReachTheRecipientOnWhicheverProcessHoldsIt) {
  std::map<std::int64_t, std::unique_ptr<WsClient>> clients;
  clients[1] = login(1, 0);
  clients[2] = login(2, 0);
  EXPECT_EQ(clients[1]->receive(), online(2));
  clients[3] = login(3, 1);
  for (std::int64_t u : {1, 2}) EXPECT_EQ(clients[u]->receive(), online(3));
  clients[4] = login(4, 2);
  for (std::int64_t u : {1, 2, 3}) EXPECT_EQ(clients[u]->receive(), online(4));

  struct Case {
    std::int64_t from, to;
    const char* placement;
  };
  for (const auto c : {Case{1, 2, "same process"}, Case{1, 3, "process 0 to 1"},
                       Case{4, 3, "process 2 to 1"}, Case{3, 1, "process 1 to 0"}}) {
    SCOPED_TRACE(fmt::format("{} -> {}, {}", c.from, c.to, c.placement));
    auto& from = *clients[c.from];
    auto& to = *clients[c.to];
    // User 5 has no live connection anywhere.
    const auto to_nobody = send_message(from, 5, fmt::format("to-nobody-{}", c.from * 10 + c.to));
    const auto body = fmt::format("body-{}", c.from * 10 + c.to);
    const auto id = send_message(from, c.to, body);
    expect_message(to, c.from, id, body);
    EXPECT_TRUE(wait_delivered(id));
    EXPECT_EQ(delivered_at(to_nobody), std::nullopt);

    to.send_text(typing_to(c.from));
    EXPECT_EQ(from.receive(), typing(c.to));
    from.send_text(typing_to(c.to));
    EXPECT_EQ(to.receive(), typing(c.from));
    to.send_text(fmt::format(R"({{"type":"read","message_id":{}}})", id));
    EXPECT_EQ(from.receive(),
              fmt::format(R"({{"message_id":{},"read_by":{},"type":"read_receipt"}})", id, c.to));
  }
  for (auto& [user, client] : clients) EXPECT_TRUE(client->quiet_for(user == 1 ? 200ms : 0ms)) << user;

  // Both ends of a crossing show in the metrics, with the Redis round trips.
  for (std::size_t p : {0u, 1u}) {
    const auto scrape = http_get(cluster_->metrics_port(p), "/metrics");
    ASSERT_TRUE(scrape && scrape->status == 200) << p;
    for (const char* series : {R"(wrenspeak_cluster_messages_total{direction="sent"})",
                               R"(wrenspeak_cluster_messages_total{direction="received"})",
                               "wrenspeak_redis_round_trip_seconds_count"})
      EXPECT_GT(sample_value(scrape->body, series).value_or(0), 0) << p << ": " << series;
  }
}

// One binding per user across the processes, the newest authentication's;
// the earlier connection stays open and still hears broadcasts. When either
// of the two ends, the other keeps the user online and becomes the binding.
TEST_F(ClusterChat, NewestAuthenticationWinsAcrossProcesses) {
  for (const bool older_ends_first : {true, false}) {
    SCOPED_TRACE(older_ends_first ? "the older connection ends first" : "the newer connection ends first");
    auto alice = login(1, 2);
    auto older = login(2, 0);
    EXPECT_EQ(alice->receive(), online(2));
    auto newer = login(2, 1);
    EXPECT_EQ(alice->receive(), online(2));

    const auto id = send_message(*alice, 2, older_ends_first ? "binding-a" : "binding-b");
    expect_message(*newer, 1, id, older_ends_first ? "binding-a" : "binding-b");
    auto carol = login(3, 0);
    for (auto* c : {alice.get(), older.get(), newer.get()}) EXPECT_EQ(c->receive(), online(3));
    EXPECT_TRUE(older->quiet_for(200ms)) << "a message goes to the binding only";

    auto& ending = older_ends_first ? older : newer;
    auto& staying = older_ends_first ? newer : older;
    ending->close();
    EXPECT_TRUE(ending->wait_closed());
    // The ended connection's release may still be on its way: until then
    // the typing goes to it and is dropped.
    EXPECT_TRUE(eventually(
        [&] {
          alice->send_text(typing_to(2));
          return staying->receive(300ms) == typing(1);
        },
        10s))
        << "the remaining connection becomes the binding";
    EXPECT_TRUE(alice->quiet_for(300ms)) << "bob is still online through his other connection";
    EXPECT_TRUE(carol->quiet_for(0ms));
    EXPECT_EQ(status_of(2), "online");

    staying->close();
    EXPECT_EQ(alice->receive(), status(2, "offline"));
    EXPECT_EQ(carol->receive(), status(2, "offline"));
    EXPECT_TRUE(wait_status(2, "offline"));

    alice->close();
    carol->close();
    ASSERT_TRUE(wait_status(1, "offline") && wait_status(3, "offline"));
  }
}

// Presence reaches every authenticated connection on every process except
// the subject's own, wherever the change was made.
TEST_F(ClusterChat, PresenceReachesEveryProcessButTheSubjectsConnections) {
  auto alice = login(1, 0);
  auto bob = login(2, 1);
  EXPECT_EQ(alice->receive(), online(2));
  auto carol = login(3, 2);
  EXPECT_EQ(alice->receive(), online(3));
  EXPECT_EQ(bob->receive(), online(3));
  auto alice_too = login(1, 1);
  EXPECT_EQ(bob->receive(), online(1));
  EXPECT_EQ(carol->receive(), online(1));

  alice->send_text(R"({"type":"presence","status":"away"})");
  EXPECT_EQ(bob->receive(), status(1, "away"));
  EXPECT_EQ(carol->receive(), status(1, "away"));
  EXPECT_TRUE(wait_status(1, "away"));
  alice_too->send_text(R"({"type":"presence","status":"online"})");
  EXPECT_EQ(bob->receive(), status(1, "online"));
  EXPECT_EQ(carol->receive(), status(1, "online"));
  EXPECT_TRUE(wait_status(1, "online"));
  EXPECT_TRUE(alice->quiet_for(300ms)) << "a user's own connections hear nothing of it";
  EXPECT_TRUE(alice_too->quiet_for(0ms));
}

// A process killed outright: the others drop its entries, set its users
// offline and announce it once, within 20 seconds. A user who also has a
// connection on a survivor stays online, bound there.
TEST_F(ClusterChat, AKilledProcessIsTakenOverOncePerUser) {
  auto alice = login(1, 0);
  auto bob = login(2, 1);
  EXPECT_EQ(alice->receive(), online(2));
  auto carol = login(3, 2);
  EXPECT_EQ(alice->receive(), online(3));
  EXPECT_EQ(bob->receive(), online(3));
  auto dave_survives = login(4, 0);
  auto dave_killed = login(4, 1);
  for (auto* c : {alice.get(), bob.get(), carol.get()}) {
    EXPECT_EQ(c->receive(), online(4));
    EXPECT_EQ(c->receive(), online(4));
  }

  cluster_->server(1).process->kill();
  EXPECT_TRUE(bob->wait_closed());
  EXPECT_EQ(alice->receive(20s), status(2, "offline"));
  EXPECT_EQ(carol->receive(5s), status(2, "offline"));
  EXPECT_EQ(dave_survives->receive(5s), status(2, "offline"));
  EXPECT_EQ(status_of(2), "offline");
  // A second survivor that looks a little later finds nothing left to do.
  EXPECT_TRUE(alice->quiet_for(2500ms)) << "announced once";
  EXPECT_TRUE(carol->quiet_for(0ms));
  EXPECT_EQ(occurrences(cluster_->output(), "User 2 disconnected and set offline."), 1u)
      << cluster_->output();
  EXPECT_EQ(occurrences(cluster_->output(), "stopped renewing its liveness"), 1u) << cluster_->output();

  EXPECT_EQ(status_of(4), "online");
  carol->send_text(typing_to(4));
  EXPECT_EQ(dave_survives->receive(), typing(3)) << "dave's binding moved to the surviving connection";
  for (std::size_t p : {0u, 2u}) EXPECT_TRUE(cluster_->server(p).process->running());
}

// Redis stops while clients talk: each process logs the outage once, goes on
// delivering between its own clients, and once Redis is back registers its
// users again (also one who authenticated meanwhile), and deliveries between
// processes resume.
TEST_F(ClusterChat, RedisStopsAndComesBackWhileClientsTalk) {
  outage_expected_ = true;
  auto alice = login(1, 0);
  auto bob = login(2, 0);
  EXPECT_EQ(alice->receive(), online(2));
  auto carol = login(3, 1);
  EXPECT_EQ(alice->receive(), online(3));
  EXPECT_EQ(bob->receive(), online(3));
  // erin's binding is her newer connection, on another process than alice's.
  auto erin_here = login(5, 0);
  auto erin_elsewhere = login(5, 1);
  for (auto* c : {alice.get(), bob.get(), carol.get()}) {
    EXPECT_EQ(c->receive(), online(5));
    EXPECT_EQ(c->receive(), online(5));
  }

  cluster_->redis().stop();
  for (std::size_t p = 0; p < 3; ++p)
    ASSERT_TRUE(cluster_->server(p).process->wait_for_output("Lost connection to Redis", 10s)) << p;

  const auto local = send_message(*alice, 2, "during-outage-local");
  expect_message(*bob, 1, local, "during-outage-local");
  EXPECT_TRUE(wait_delivered(local));
  bob->send_text(typing_to(1));
  EXPECT_EQ(alice->receive(), typing(2));
  alice->send_text(typing_to(5));
  EXPECT_EQ(erin_here->receive(), typing(1)) << "as a single process, to erin's connection here";
  const auto lost = send_message(*alice, 3, "during-outage-remote");
  auto dave = login(4, 1);
  EXPECT_EQ(carol->receive(), online(4)) << "the process's own clients hear of it";
  EXPECT_EQ(erin_elsewhere->receive(), online(4));
  EXPECT_TRUE(carol->quiet_for(300ms)) << "a message to another process is not delivered meanwhile";
  EXPECT_EQ(delivered_at(lost), std::nullopt);

  cluster_->redis().start();
  for (std::size_t p = 0; p < 3; ++p) {
    auto& server = *cluster_->server(p).process;
    ASSERT_TRUE(server.wait_for_output("Registered with Redis again", 15s)) << server.output();
  }
  // dave, who authenticated during the outage, is announced to the other
  // processes once his own has registered him again; a process that came
  // back later than that missed the announcement (nothing is replayed).
  for (auto* c : {alice.get(), bob.get(), erin_here.get()}) {
    while (const auto got = c->receive(500ms))
      EXPECT_EQ(*got, status(4, "online")) << "only dave's announcement may be pending";
  }
  EXPECT_TRUE(carol->quiet_for(0ms)) << "dave's own process told its clients already";
  const auto after = send_message(*alice, 3, "after-outage");
  expect_message(*carol, 1, after, "after-outage");
  EXPECT_TRUE(wait_delivered(after));
  bob->send_text(typing_to(4));
  EXPECT_EQ(dave->receive(), typing(2)) << "dave is registered";
  alice->send_text(typing_to(5));
  EXPECT_EQ(erin_elsewhere->receive(), typing(1)) << "erin's newer connection is her binding again";
  dave->send_text(typing_to(2));
  EXPECT_EQ(bob->receive(), typing(4));

  for (std::size_t p = 0; p < 3; ++p) {
    auto& server = *cluster_->server(p).process;
    EXPECT_TRUE(server.running());
    const auto out = server.output();
    EXPECT_EQ(occurrences(out, "ERROR wrenspeak_server::cluster] Lost connection to Redis"), 1u) << out;
    EXPECT_EQ(occurrences(out, "INFO  wrenspeak_server::cluster] Reconnected to Redis."), 1u) << out;
  }
}

// A delivery routed through Redis names the connection the directory knew
// for its user and the user it was meant for: a connection that has
// authenticated as someone else by the time it arrives does not get it. The
// test plays the process whose route was already on its way.
TEST_F(ClusterChat, ARouteToAConnectionThatNowSpeaksForAnotherUserIsDropped) {
  auto alice = login(1, 0);
  auto bob = login(2, 1);
  EXPECT_EQ(alice->receive(), online(2));
  const auto member = cluster_->redis().command({"ZRANDMEMBER", "wrenspeak:conns:2"});
  ASSERT_NE(member.find('/'), std::string::npos) << member;
  const auto conn = member.substr(member.find('/') + 1);

  bob->send_text(R"({"type":"auth","token":")" + token(3) + R"("})");
  auto got = bob->receive();
  while (got && got->find(R"("type":"presence")") != std::string::npos) got = bob->receive();
  ASSERT_EQ(got, R"({"type":"auth_success","user_id":3,"username":"carol"})");

  const std::string node = "wrenspeak:node:" + node_of(1);
  const auto routed = [&](std::int64_t to, bool is_typing) {
    return fmt::format(R"({{"v":1,"k":"typing","from":1,"is_typing":{},"to":{},"conn":"{}"}})", is_typing, to,
                       conn);
  };
  EXPECT_EQ(cluster_->redis().command({"PUBLISH", node, routed(2, false)}), ":1");
  EXPECT_EQ(cluster_->redis().command({"PUBLISH", node, routed(3, true)}), ":1");
  // Only the one meant for carol, in order behind the one that was dropped.
  got = bob->receive();
  while (got && got->find(R"("type":"presence")") != std::string::npos) got = bob->receive();
  EXPECT_EQ(got, typing(1));
}

// Whatever arrives from Redis is untrusted: a payload that does not decode,
// or comes on a channel where it does not belong, is dropped with a warning.
TEST_F(ClusterChat, GarbageFromRedisIsDroppedWithAWarning) {
  auto alice = login(1, 0);
  auto bob = login(2, 1);
  EXPECT_EQ(alice->receive(), online(2));
  const std::string presence = "wrenspeak:presence";
  const std::string node = "wrenspeak:node:" + node_of(1);
  const std::string conn = "01234567-89ab-4cde-8f01-23456789abcd";
  const std::vector<std::pair<std::string, std::string>> payloads{
      {presence, "not json"},
      {presence, "[1,2,3]"},
      {presence, R"({"v":2,"k":"presence"})"},
      {presence, R"({"v":1,"k":"presence","origin":"0123456789abcdef","user":2,"status":"gone","gen":99})"},
      {presence, R"({"v":1,"k":"presence","origin":"0123456789abcdef","user":"2","status":"away","gen":99})"},
      {presence, R"({"v":1,"k":"typing","from":1,"is_typing":true,"conn":")" + conn + "\"}"},
      {node, std::string(5000, '[') + std::string(5000, ']')},
      {node, "\xff\xfe{\"v\":1}"},
      {node, R"({"v":1,"k":"message","from":1,"message_id":1,"nonce":"n","message_type":"text","conn":")" + conn + "\"}"},
      {node, R"({"v":1,"k":"typing","from":1,"is_typing":true,"conn":"not-a-connection"})"},
      {node, R"({"v":1,"k":"presence","origin":"0123456789abcdef","user":2,"status":"away","gen":99})"},
  };
  std::size_t expected = 0;
  for (const auto& [channel, payload] : payloads) {
    const auto reply = cluster_->redis().command({"PUBLISH", channel, payload});
    EXPECT_EQ(reply, channel == presence ? ":3" : ":1") << payload;
    expected += channel == presence ? 3 : 1;
  }
  EXPECT_TRUE(eventually(
      [&] { return occurrences(cluster_->output(), "WARN  wrenspeak_server::cluster] Dropped a message from Redis on ") == expected; },
      10s))
      << cluster_->output();
  EXPECT_TRUE(alice->quiet_for(300ms));
  EXPECT_TRUE(bob->quiet_for(0ms));
  for (std::size_t p = 0; p < 3; ++p) EXPECT_TRUE(cluster_->server(p).process->running());

  const auto id = send_message(*alice, 2, "after-garbage");
  expect_message(*bob, 1, id, "after-garbage");
}

}  // namespace
