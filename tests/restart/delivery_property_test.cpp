// The delivery contract as a property, over two processes on one Redis:
// senders send with client_ids, resend at random, drop their connections and
// come back; the database is restarted once and one process killed and
// started again. Every message whose message_sent arrived is stored exactly
// once, and the recipient, syncing from its cursor all along, gets every
// stored message once, in id order, with no gap. It stops the shared
// database server, so it runs alone.

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "support/server_cluster.hpp"
#include "support/test_database.hpp"
#include "support/test_token.hpp"
#include "support/ws_client.hpp"

using namespace wrenspeak;
using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

constexpr const char* secret = "property-secret-5f1c";
constexpr std::int64_t recipient = 5;

std::string token(std::int64_t user) { return token_for(user, secret); }

bool is_presence(const std::string& frame) { return frame.find(R"("type":"presence")") != std::string::npos; }

// A connection authenticated as `user` on process `p`; nothing while that
// process is down (or its database).
std::unique_ptr<WsClient> open(ServerCluster& cluster, std::size_t p, std::int64_t user) {
  auto client = WsClient::connect(cluster.server(p).port);
  if (!client) return nullptr;
  client->send_text(R"({"type":"auth","token":")" + token(user) + R"("})");
  for (auto got = client->receive(40s); got; got = client->receive(40s)) {
    if (got->find("auth_success") != std::string::npos) return client;
    if (!is_presence(*got)) {
      std::printf("[ note     ] user %lld on process %zu: %s\n", static_cast<long long>(user), p, got->c_str());
      return nullptr;
    }
  }
  return nullptr;
}

struct Sender {
  std::int64_t user = 0;
  std::unique_ptr<WsClient> ws;
  std::deque<std::string> in_flight;              // client_ids sent on `ws`, oldest first
  std::set<std::string> unacknowledged;           // sent, no message_sent yet
  std::map<std::string, std::int64_t> acknowledged;  // client_id -> message_id
  int next = 0;
};

std::string body_of(const std::string& client_id) { return "body-" + client_id; }

}  // namespace

TEST(DeliveryProperty, EveryAcknowledgedMessageIsStoredOnceAndSyncedInOrderWithoutGaps) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  if (TestDatabase::minimal_schema()) GTEST_SKIP() << "client_id needs its column";
  for (std::int64_t u = 1; u <= recipient; ++u) db->add_user(u, "user" + std::to_string(u));
  ServerCluster cluster(db->url(), secret, 2);
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };

  std::vector<Sender> senders(4);
  for (std::size_t i = 0; i < senders.size(); ++i) {
    senders[i].user = static_cast<std::int64_t>(i + 1);
    senders[i].ws = open(cluster, i % 2, senders[i].user);
    ASSERT_TRUE(senders[i].ws);
  }
  // The recipient syncs on one connection; a newer one takes the live
  // deliveries, so that nothing but the syncs' answers reaches the first.
  std::unique_ptr<WsClient> syncer, sink;
  const auto connect_recipient = [&] {
    for (int attempt = 0; attempt < 20 && !syncer; ++attempt) {
      syncer = open(cluster, pick(2), recipient);
      if (!syncer) std::this_thread::sleep_for(100ms);
    }
    sink.reset();
    for (int attempt = 0; attempt < 20 && !sink; ++attempt) {
      sink = open(cluster, pick(2), recipient);
      if (!sink) std::this_thread::sleep_for(100ms);
    }
    // Until the sink had authenticated, the new syncer was the recipient's
    // newest connection and took the live deliveries: they are no sync's
    // answers, and are dropped before the next sync.
    if (syncer && sink)
      while (syncer->receive(300ms)) {
      }
  };
  connect_recipient();
  ASSERT_TRUE(syncer && sink);
  std::int64_t cursor = 0;
  std::vector<std::int64_t> synced;
  // One sync from the cursor to its last page; false when the connection
  // went away meanwhile (it is then repeated on a new one).
  const auto sync_once = [&]() -> bool {
    static const std::regex done(R"(\{"last_id":(\d+),"more":(true|false),"type":"sync_done"\})");
    static const std::regex id(R"("message_id":(\d+),)");
    for (bool more = true; more;) {
      syncer->send_text(R"({"type":"sync","message_id":)" + std::to_string(cursor) + "}");
      std::vector<std::int64_t> page;
      for (;;) {
        const auto got = syncer->receive(40s);
        if (!got) return false;
        if (is_presence(*got) || got->find(R"("type":"error")") != std::string::npos) {
          if (!is_presence(*got)) return false;  // Failed to load messages: tried again
          continue;
        }
        std::smatch m;
        if (std::regex_match(*got, m, done)) {
          synced.insert(synced.end(), page.begin(), page.end());
          cursor = std::stoll(m[1]);
          more = m[2] == "true";
          break;
        }
        if (std::regex_search(*got, m, id)) page.push_back(std::stoll(m[1]));
      }
    }
    return true;
  };

  // Every reply on a sender's connection answers its oldest request in flight.
  const auto drain = [](Sender& s, std::chrono::milliseconds wait) {
    static const std::regex sent(R"(\{"message_id":(\d+),"to":5,"type":"message_sent"\})");
    while (s.ws && !s.in_flight.empty()) {
      const auto got = s.ws->receive(wait);
      if (!got) return;
      if (is_presence(*got)) continue;
      const auto client_id = s.in_flight.front();
      s.in_flight.pop_front();
      std::smatch m;
      if (!std::regex_match(*got, m, sent)) continue;  // refused: sent again later
      const auto id = std::stoll(m[1]);
      const auto [it, fresh] = s.acknowledged.emplace(client_id, id);
      EXPECT_EQ(it->second, id) << "client_id " << client_id << " answered with two ids";
      s.unacknowledged.erase(client_id);
    }
  };
  const auto send = [](Sender& s, const std::string& client_id) {
    s.ws->send_text(fmt::format(R"({{"type":"message","to":5,"encrypted_body":"{}","nonce":"n","client_id":"{}"}})",
                                body_of(client_id), client_id));
    s.in_flight.push_back(client_id);
    if (!s.acknowledged.count(client_id)) s.unacknowledged.insert(client_id);
  };
  // A dropped connection: what was in flight may or may not be stored; all
  // of it is sent again on a new connection.
  const auto reconnect = [&](Sender& s) {
    s.ws.reset();
    s.in_flight.clear();
    for (int attempt = 0; attempt < 50 && !s.ws; ++attempt) {
      s.ws = open(cluster, pick(2), s.user);
      if (!s.ws) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(s.ws);
    for (const auto& client_id : std::set<std::string>(s.unacknowledged)) send(s, client_id);
  };

  constexpr int steps = 360;
  for (int step = 0; step < steps; ++step) {
    if (step == steps / 3) {
      // The database restarts under the senders: inserts wait for it.
      TestDatabase::stop_server();
      TestDatabase::start_server();
    }
    if (step == 2 * steps / 3) {
      // One process dies; its clients come back on either.
      cluster.server(1).process->kill();
      cluster.restart(1);
    }
    auto& s = senders[pick(senders.size())];
    if (!s.ws || s.ws->closed()) reconnect(s);
    const auto roll = pick(100);
    if (roll < 60) {
      send(s, fmt::format("u{}-{}", s.user, s.next++));
    } else if (roll < 75 && (!s.acknowledged.empty() || !s.unacknowledged.empty())) {
      // Sent again, whether or not its answer came.
      std::vector<std::string> known(s.unacknowledged.begin(), s.unacknowledged.end());
      for (const auto& [client_id, id] : s.acknowledged) known.push_back(client_id);
      send(s, known[pick(known.size())]);
    } else if (roll < 82) {
      s.ws->reset();
      reconnect(s);
    }
    drain(s, 1ms);
    if (step % 30 == 29) {
      if (syncer->closed() || sink->closed() || !sync_once()) {
        syncer.reset();
        connect_recipient();
        ASSERT_TRUE(syncer && sink);
      }
    }
  }
  // Until every message is acknowledged.
  for (auto& s : senders) {
    for (int round = 0; round < 20 && !s.unacknowledged.empty(); ++round) {
      if (!s.ws || s.ws->closed() || round > 0) reconnect(s);
      drain(s, 40s);
    }
    EXPECT_TRUE(s.unacknowledged.empty()) << s.unacknowledged.size() << " never acknowledged";
  }
  for (int attempt = 0; attempt < 5 && !sync_once(); ++attempt) {
    syncer.reset();
    connect_recipient();
  }

  // Stored exactly once each, under the id its answers named.
  std::size_t acknowledged = 0;
  for (const auto& s : senders) {
    for (const auto& [client_id, id] : s.acknowledged) {
      ++acknowledged;
      EXPECT_EQ(db->value(fmt::format("SELECT GROUP_CONCAT(id) FROM messages WHERE sender_id = {} AND client_id = '{}'",
                                      s.user, client_id)),
                std::to_string(id))
          << client_id;
    }
  }
  EXPECT_EQ(db->count("SELECT COUNT(*) FROM messages"), static_cast<std::int64_t>(acknowledged));
  // Synced from the cursor all along: every stored message once, in order.
  std::vector<std::int64_t> stored;
  for (std::int64_t n = db->count("SELECT COUNT(*) FROM messages"), i = 0; i < n; ++i)
    stored.push_back(db->count(fmt::format("SELECT id FROM messages ORDER BY id LIMIT 1 OFFSET {}", i)));
  EXPECT_EQ(synced, stored);
  if (synced != stored) {
    // The difference, beyond the first elements the comparison shows.
    std::map<std::int64_t, int> seen;
    for (const auto id : synced) ++seen[id];
    for (const auto id : stored) --seen[id];
    for (const auto& [id, extra] : seen)
      if (extra != 0) ADD_FAILURE() << "message " << id << (extra > 0 ? " synced too often: " : " missing: ") << extra;
  }
  std::printf("[ figures  ] %zu acknowledged, %zu synced\n", acknowledged, synced.size());
  if (HasFailure()) std::cerr << cluster.output();
}
