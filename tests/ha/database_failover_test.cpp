// The delivery contract through the loss of a database node: two server
// processes on one Redis store their messages in a three-node Galera
// cluster behind HAProxy (one writer at a time). Senders on both processes
// keep one message in flight under a client_id and send it again after an
// error or a silence, as a client does; a reader syncs all along. Whatever
// fails (the writer killed, another node stopped, the quorum lost), every
// acknowledged message ends up stored once and a sync from 0 brings every
// stored message once, in id order, as the reader's syncs did on the way.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "crypto/sign_token.hpp"
#include "support/galera_cluster.hpp"
#include "support/server_cluster.hpp"
#include "support/test_database.hpp"
#include "support/ws_client.hpp"

using namespace wrenspeak;
using namespace wrenspeak::testkit;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* secret = "database-failover-secret-5e1b";
constexpr std::int64_t bob = 2;

std::string auth(std::int64_t user) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return R"({"type":"auth","token":")" + crypto::sign_token(user, now + 3600, secret) + R"("})";
}

bool is_type(const std::optional<std::string>& frame, std::string_view type) {
  return frame && frame->find(R"("type":")" + std::string(type) + "\"") != std::string::npos;
}

// A connection of `user` to process p, authenticated; nothing when the
// process does not answer.
std::unique_ptr<WsClient> login(ServerCluster& cluster, std::size_t p, std::int64_t user) {
  auto client = WsClient::connect(cluster.server(p).port);
  if (!client) return nullptr;
  client->send_text(auth(user));
  for (auto got = client->receive(20s); got; got = client->receive(20s))
    if (is_type(got, "auth_success")) return client;
  return nullptr;
}

// One user sending to bob from process p, one message in flight: each is
// sent again under its client_id until it is acknowledged. Runs on a
// thread of its own until stopped.
class Sender {
 public:
  Sender(ServerCluster& cluster, std::size_t p, std::int64_t user)
      : cluster_(cluster), process_(p), user_(user), thread_([this] { run(); }) {}
  ~Sender() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t acknowledged() const { return acknowledged_; }
  // client_id -> message id, of every acknowledged message.
  std::map<std::string, std::int64_t> acks() const {
    std::lock_guard lock(mutex_);
    return acks_;
  }
  // When each acknowledgement came.
  std::vector<Clock::time_point> ack_times() const {
    std::lock_guard lock(mutex_);
    return ack_times_;
  }
  std::size_t refused() const { return refused_; }

 private:
  void run() {
    static const std::regex sent(R"re(\{"message_id":(\d+),"to":2,"type":"message_sent"\})re");
    std::unique_ptr<WsClient> client;
    for (int n = 0; !stop_;) {
      if (!client) client = login(cluster_, process_, user_);
      if (!client) continue;
      const auto id = fmt::format("u{}-{}", user_, n);
      client->send_text(fmt::format(R"({{"type":"message","to":2,"encrypted_body":"{}","nonce":"n","client_id":"{}"}})",
                                    id, id));
      for (;;) {
        const auto got = client->receive(30s);
        std::smatch m;
        if (got && std::regex_match(*got, m, sent)) {
          std::lock_guard lock(mutex_);
          acks_[id] = std::stoll(m[1]);
          ack_times_.push_back(Clock::now());
          ++acknowledged_;
          ++n;
          break;
        }
        if (is_type(got, "error")) {
          ++refused_;  // sent again under the same client_id
          break;
        }
        if (!got) {
          client.reset();  // silent or closed: again on a new connection
          break;
        }
      }
    }
  }

  ServerCluster& cluster_;
  std::size_t process_;
  std::int64_t user_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> acknowledged_{0};
  std::atomic<std::size_t> refused_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::int64_t> acks_;
  std::vector<Clock::time_point> ack_times_;
  std::thread thread_;
};

// Every message id syncs from `cursor` bring, page after page, in the order
// they came; nothing when a sync was refused or not answered.
std::optional<std::vector<std::int64_t>> sync_from(WsClient& client, std::int64_t cursor) {
  static const std::regex done(R"(\{"last_id":(\d+),"more":(true|false),"type":"sync_done"\})");
  static const std::regex id(R"("message_id":(\d+),)");
  std::vector<std::int64_t> ids;
  for (bool more = true; more;) {
    client.send_text(R"({"type":"sync","message_id":)" + std::to_string(cursor) + "}");
    for (;;) {
      const auto got = client.receive(30s);
      if (!got || is_type(got, "error")) return std::nullopt;
      std::smatch m;
      if (std::regex_match(*got, m, done)) {
        cursor = std::stoll(m[1]);
        more = m[2] == "true";
        break;
      }
      if (is_type(got, "message") && std::regex_search(*got, m, id)) ids.push_back(std::stoll(m[1]));
    }
  }
  return ids;
}

// bob's connection that syncs on from where it was while messages come, as
// a client does after each reconnection; what it was brought, in order. A
// newer connection of bob's takes the live deliveries, so that everything
// this one gets comes from its syncs; a refused sync is asked again.
class Reader {
 public:
  Reader(ServerCluster& cluster, std::size_t p) : client_(login(cluster, p, bob)), live_(login(cluster, 0, bob)) {
    if (!ready()) return;
    // What reached this connection live before the newer one took over is
    // not what its syncs bring.
    while (client_->receive(300ms)) {
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Reader() { stop(); }
  bool ready() const { return client_ && live_; }
  // The load has stopped: one more sync, then what every sync brought.
  std::vector<std::int64_t> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return ids_;
  }

 private:
  void run() {
    for (;;) {
      const bool last = stop_;
      const auto cursor = ids_.empty() ? 0 : ids_.back();
      if (auto got = sync_from(*client_, cursor)) {
        ids_.insert(ids_.end(), got->begin(), got->end());
        if (last) return;
      }
      std::this_thread::sleep_for(20ms);  // pacing only; no check depends on it
    }
  }
  std::unique_ptr<WsClient> client_;
  std::unique_ptr<WsClient> live_;
  std::atomic<bool> stop_{false};
  std::vector<std::int64_t> ids_;
  std::thread thread_;
};

class DatabaseFailover : public ::testing::Test {
 protected:
  void SetUp() override {
    WRENSPEAK_REQUIRE_GALERA();
    galera_ = std::make_unique<GaleraCluster>();
    db_ = galera_->create_database();
    ASSERT_TRUE(db_);
    for (std::int64_t u : {1, 2, 3}) db_->add_user(u, fmt::format("user{}", u));
    cluster_ = std::make_unique<ServerCluster>(db_->url(), secret, 2);
    ASSERT_TRUE(cluster_->wait_for_output("Database: a Galera node (3 nodes in its cluster)", 10s))
        << cluster_->output();
  }

  // Waits until both senders have `n` more messages acknowledged; false
  // after the timeout.
  bool both_send(std::size_t n, std::chrono::seconds timeout = 90s) {
    const auto a = alice_->acknowledged(), c = carol_->acknowledged();
    const auto until = Clock::now() + timeout;
    while (alice_->acknowledged() < a + n || carol_->acknowledged() < c + n) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool cluster_size_is(int node, int size, std::chrono::seconds timeout = 60s) {
    const auto until = Clock::now() + timeout;
    while (galera_->status(node, "wsrep_cluster_size") != std::to_string(size)) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  void start_load() {
    alice_ = std::make_unique<Sender>(*cluster_, 0, 1);
    carol_ = std::make_unique<Sender>(*cluster_, 1, 3);
    reader_ = std::make_unique<Reader>(*cluster_, 1);
    ASSERT_TRUE(reader_->ready());
  }

  // The delivery contract, once the load is stopped.
  void check_the_contract() {
    alice_->stop();
    carol_->stop();
    const auto read = reader_->stop();
    std::map<std::string, std::int64_t> acked = alice_->acks();
    for (const auto& [k, v] : carol_->acks()) acked[k] = v;

    // Stored once: no client_id twice, every acknowledged one under its id.
    EXPECT_EQ(db_->count("SELECT COUNT(*) FROM (SELECT client_id FROM messages GROUP BY sender_id, client_id "
                         "HAVING COUNT(*) > 1) twice"),
              0);
    for (const auto& [client_id, id] : acked)
      EXPECT_EQ(db_->count(fmt::format("SELECT COUNT(*) FROM messages WHERE id = {} AND client_id = '{}'", id,
                                       client_id)),
                1)
          << client_id;
    // A sync from 0 brings exactly what is stored, in id order; the reader's
    // syncs on the way brought the same, none skipped.
    std::vector<std::int64_t> stored;
    for (std::int64_t after = 0;;) {
      const auto next = db_->count(
          fmt::format("SELECT COALESCE(MIN(id), 0) FROM messages WHERE receiver_id = 2 AND id > {}", after));
      if (next == 0) break;
      stored.push_back(next);
      after = next;
    }
    auto fresh = login(*cluster_, 0, bob);
    ASSERT_TRUE(fresh);
    const auto all = sync_from(*fresh, 0);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, stored);
    EXPECT_EQ(read, stored) << "the syncs made during the failover skipped or repeated a message";
    std::set<std::int64_t> stored_set(stored.begin(), stored.end());
    for (const auto& [client_id, id] : acked) EXPECT_TRUE(stored_set.count(id)) << client_id;
    EXPECT_GT(acked.size(), 0u);
  }

  // What senders saw of a failure from `from` on: the longest wait for an
  // acknowledgement (from `from` to the first one, or between two).
  void report(const std::string& what, Clock::time_point from) {
    auto times = alice_->ack_times();
    const auto more = carol_->ack_times();
    times.insert(times.end(), more.begin(), more.end());
    std::sort(times.begin(), times.end());
    auto last = from;
    Clock::duration longest{};
    for (const auto t : times) {
      if (t <= from) continue;
      longest = std::max(longest, t - last);
      last = t;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
    std::cout << "[ figure ] " << what << ": the longest wait for a message_sent " << ms
              << " ms; errors answered on the way: " << alice_->refused() + carol_->refused() << "\n";
    RecordProperty(what, std::to_string(ms));
  }

  std::unique_ptr<GaleraCluster> galera_;
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<ServerCluster> cluster_;
  std::unique_ptr<Sender> alice_, carol_;
  std::unique_ptr<Reader> reader_;
};

}  // namespace

TEST_F(DatabaseFailover, TheWriterKilledAndBackLosesAndRepeatsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_load());
  ASSERT_TRUE(both_send(20));
  const int writer = galera_->writer();
  ASSERT_GT(writer, 0);
  const auto killed = Clock::now();
  galera_->kill(writer);
  ASSERT_TRUE(both_send(20)) << "sending never came back after the writer was killed";
  report("writer killed", killed);
  EXPECT_NE(galera_->writer(), writer);
  galera_->restart(writer);
  ASSERT_TRUE(both_send(20)) << "after the node came back";
  check_the_contract();
}

TEST_F(DatabaseFailover, ANodeStoppedThatIsNotTheWriterStallsAndLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(start_load());
  ASSERT_TRUE(both_send(20));
  const int writer = galera_->writer();
  const int other = writer == 3 ? 1 : writer + 1;
  const auto stopped = Clock::now();
  galera_->pause(other);
  ASSERT_TRUE(both_send(20)) << "sending never came back while a node was stopped";
  report("a non-writer stopped", stopped);
  galera_->resume(other);
  galera_->wait_synced(other);
  ASSERT_TRUE(both_send(20));
  check_the_contract();
}

TEST_F(DatabaseFailover, WithoutAQuorumSendsAreRefusedAndComeBackWithIt) {
  ASSERT_NO_FATAL_FAILURE(start_load());
  ASSERT_TRUE(both_send(10));
  const int writer = galera_->writer();
  const int a = writer == 3 ? 1 : writer + 1;
  const int b = a == 3 ? 1 : a + 1;
  // Two of three nodes stop answering, one after the other: the cluster
  // goes on with two, then the writer alone has no quorum and answers 1047
  // to everything. Sends are refused with the usual error once the retries
  // run out, and no process ends.
  galera_->pause(a);
  ASSERT_TRUE(cluster_size_is(writer, 2)) << "the cluster did not go on without node " << a;
  galera_->pause(b);
  const auto refused = alice_->refused() + carol_->refused();
  const auto until = Clock::now() + 90s;
  while (alice_->refused() + carol_->refused() < refused + 2 && Clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(alice_->refused() + carol_->refused(), refused + 2) << "sends without a quorum were not refused";
  for (std::size_t p = 0; p < 2; ++p) EXPECT_TRUE(cluster_->server(p).process->running()) << p;
  // The second node back: with the writer it is the whole of the last
  // primary component, which forms again by itself.
  const auto back = Clock::now();
  galera_->resume(b);
  ASSERT_TRUE(both_send(10)) << "sending never came back with the quorum";
  report("quorum back", back);
  galera_->resume(a);
  galera_->wait_synced(a);
  check_the_contract();
}
