// The database goes away under a running server: restarted while clients
// stream messages, and stopped for longer than a statement may wait. These
// stop the shared database server, so they run alone.

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/chat_fixture.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

// Whether a process is gone (or a zombie nobody has reaped yet).
bool process_gone(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("State:", 0) == 0) return line.find('Z') != std::string::npos;
  return true;
}

// Kills the database server outright, as a crash or power cut would.
void crash_database() {
  const char* dir = std::getenv("WRENSPEAK_TEST_DB_DIR");
  ASSERT_TRUE(dir);
  std::ifstream pid_file(std::string(dir) + "/mysqld.pid");
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid) << "no pid file in " << dir;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!process_gone(pid)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "mariadbd survived SIGKILL";
    std::this_thread::sleep_for(10ms);
  }
}

// Stops (or kills) the database server; starts it again at the latest when it
// goes out of scope, so a failed test never leaves the others without one.
class DatabaseDown {
 public:
  enum How { stop, crash };
  explicit DatabaseDown(How how = stop) {
    if (how == crash) {
      crash_database();
    } else {
      TestDatabase::stop_server();
    }
  }
  ~DatabaseDown() {
    try {
      restore();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  void restore() {
    if (down_) TestDatabase::start_server();
    down_ = false;
  }

 private:
  bool down_ = true;
};

std::optional<std::int64_t> sent_id(const std::string& reply) {
  static const std::regex shape(R"(\{"message_id":(\d+),"to":2,"type":"message_sent"\})");
  std::smatch m;
  if (!std::regex_match(reply, m, shape)) return std::nullopt;
  return std::stoll(m[1]);
}

struct Forwarded {
  std::int64_t from = 0;
  std::int64_t id = 0;
  std::string body;
};

std::optional<Forwarded> forwarded(const std::string& text) {
  static const std::regex shape(
      R"re(\{"encrypted_body":"([^"]*)","from":(\d+),"message_id":(\d+),"message_type":"text",.*"type":"message"\})re");
  std::smatch m;
  if (!std::regex_match(text, m, shape)) return std::nullopt;
  return Forwarded{std::stoll(m[2]), std::stoll(m[3]), m[1]};
}

}  // namespace

using Outage = ChatServerTest;

TEST_F(Outage, DatabaseRestartWhileClientsStream) {
  auto bob = login(2, "bob");  // receives everything
  // Eight senders, each one message at a time: their inserts and delivery
  // stamps share batches when the database goes away.
  const std::int64_t users[] = {1, 3, 4, 5, 6, 7, 8, 9};
  std::vector<std::unique_ptr<WsClient>> clients;
  for (const std::int64_t user : users) {
    const std::string name = user == 1 ? "alice" : user == 3 ? "carol" : "user" + std::to_string(user);
    if (user > 3) db_->add_user(user, name);
    clients.push_back(login(user, name));
    expect_online(*bob, user, name);
  }
  const std::string marker = secret_text("outage-body-7f3a");

  struct Sender {
    WsClient* client;
    std::int64_t user;
    std::map<std::string, std::int64_t> acked;  // body -> message id
    std::set<std::string> refused;
    std::atomic<int> acks{0};
    std::string problem;
  };
  std::vector<std::unique_ptr<Sender>> senders;
  std::map<std::int64_t, Sender*> sender_of;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    senders.push_back(std::unique_ptr<Sender>(new Sender{clients[i].get(), users[i], {}, {}, {}, {}}));
    sender_of[users[i]] = senders.back().get();
  }
  std::atomic<bool> stop{false};
  const auto give_up = std::chrono::steady_clock::now() + 150s;
  std::vector<std::thread> threads;
  for (auto& s : senders) {
    threads.emplace_back([&, sender = s.get()] {
      for (int i = 0; i < 20000 && !stop && std::chrono::steady_clock::now() < give_up; ++i) {
        const auto body = marker + "-" + std::to_string(sender->user) + "-" + std::to_string(i);
        sender->client->send_text(R"({"type":"message","to":2,"encrypted_body":")" + body +
                                  R"(","nonce":"n"})");
        // One at a time: a statement waits for the database up to 30 seconds.
        auto reply = sender->client->receive(45s);
        while (reply && reply->find("\"type\":\"presence\"") != std::string::npos)
          reply = sender->client->receive(45s);  // the later senders logging in
        if (!reply) {
          sender->problem = "no reply to message " + std::to_string(i);
          return;
        }
        if (const auto id = sent_id(*reply)) {
          sender->acked.emplace(body, *id);
          ++sender->acks;
        } else if (*reply == error("Failed to save message.")) {
          sender->refused.insert(body);
        } else {
          sender->problem = "unexpected reply " + *reply;
          return;
        }
      }
    });
  }
  const auto wait_acks = [&](int at_least) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (auto& s : senders)
      while (s->acks < at_least && s->problem.empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
  };

  // A clean restart, then a crash: each time the senders go on afterwards
  // without the server being restarted.
  int acks_before_restart = 0;
  for (const auto how : {DatabaseDown::stop, DatabaseDown::crash}) {
    wait_acks(acks_before_restart + 20);
    DatabaseDown down(how);
    for (auto& s : senders) acks_before_restart = std::max(acks_before_restart, s->acks.load());
    std::this_thread::sleep_for(300ms);  // let statements run into the outage
  }
  wait_acks(acks_before_restart + 20);
  stop = true;
  for (auto& t : threads) t.join();
  for (auto& s : senders) {
    ASSERT_EQ(s->problem, "") << "user " << s->user;
    EXPECT_GE(s->acks.load(), acks_before_restart + 20) << "user " << s->user;
  }
  ASSERT_TRUE(server_.process->running());

  // What bob received, in order.
  std::vector<Forwarded> received;
  while (auto got = bob->receive(2s)) {
    auto f = forwarded(*got);
    ASSERT_TRUE(f) << *got;
    received.push_back(*f);
  }

  // The stored rows: id -> sender and body.
  db_->exec("SET SESSION group_concat_max_len = 67108864");
  const auto dump = db_->value(
      "SELECT GROUP_CONCAT(CONCAT_WS(' ', id, sender_id, receiver_id, encrypted_body) "
      "ORDER BY id SEPARATOR '\\n') FROM messages");
  std::map<std::int64_t, std::pair<std::int64_t, std::string>> rows;
  std::map<std::string, int> rows_per_body;
  std::istringstream lines(dump.value_or(""));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::int64_t id, from, to;
    std::string body;
    fields >> id >> from >> to >> body;
    EXPECT_EQ(to, 2);
    rows[id] = {from, body};
    ++rows_per_body[body];
  }

  // Every acknowledged message is exactly one stored row and reached bob once.
  std::size_t acked = 0, refused = 0;
  std::map<std::int64_t, int> times_forwarded;
  for (const auto& f : received) ++times_forwarded[f.id];
  for (const auto& sp : senders) {
    const Sender& s = *sp;
    for (const auto& [body, id] : s.acked) {
      ++acked;
      ASSERT_TRUE(rows.count(id)) << "acknowledged but not stored: " << body;
      EXPECT_EQ(rows[id], std::make_pair(s.user, body));
      EXPECT_EQ(rows_per_body[body], 1) << body;
      EXPECT_EQ(times_forwarded[id], 1) << "acknowledged message " << id << " reached bob "
                                        << times_forwarded[id] << " times";
    }
    refused += s.refused.size();
  }
  // Nothing reached bob without being stored and acknowledged; each sender's
  // messages arrived in the order sent.
  std::map<std::int64_t, std::int64_t> last_id;
  for (const auto& f : received) {
    ASSERT_TRUE(rows.count(f.id)) << "forwarded but not stored: " << f.body;
    EXPECT_EQ(rows[f.id], std::make_pair(f.from, f.body));
    ASSERT_TRUE(sender_of.count(f.from)) << f.from;
    const auto& s = *sender_of[f.from];
    EXPECT_TRUE(s.acked.count(f.body)) << "forwarded but not acknowledged: " << f.body;
    EXPECT_GT(f.id, last_id[f.from]);
    last_id[f.from] = f.id;
  }
  EXPECT_EQ(received.size(), acked) << "messages lost";
  // A refusal came with its Warn line; stored rows that were reported as
  // failed (the database went away before it could confirm) are allowed.
  std::size_t warn_lines = 0;
  const auto out = log();
  for (auto at = out.find("Failed to persist message: "); at != std::string::npos;
       at = out.find("Failed to persist message: ", at + 1))
    ++warn_lines;
  EXPECT_EQ(warn_lines, refused);
  EXPECT_EQ(out.find("aborted"), std::string::npos);
  std::printf("[ figures  ] database stopped and killed under load: %zu acknowledged, %zu refused, %zu "
              "forwarded, %zu stored but refused, %zu lost\n",
              acked, refused, received.size(), rows.size() - acked, acked - std::min(acked, received.size()));
}

TEST_F(Outage, StoppedDatabase) {
  auto [alice, bob, carol] = login_three();
  auto newcomer = connect();
  const auto body = secret_text("stopped-db-body-0c9d");
  const auto nonce = secret_text("stopped-db-nonce-66e1");

  DatabaseDown down;
  // Each of these waits for the database up to the pool's 30 seconds, all at once.
  alice->send_text(R"({"type":"message","to":2,"encrypted_body":")" + body + R"(","nonce":")" +
                   nonce + R"("})");
  newcomer->send_text(auth(3));
  bob->close();

  // What needs no database goes on meanwhile.
  carol->send_text(R"({"type":"typing","to":1,"is_typing":true})");
  EXPECT_EQ(alice->receive(), R"({"from":3,"is_typing":true,"type":"typing"})");
  auto passer_by = connect();
  EXPECT_TRUE(ping_pong(*passer_by, "no database needed"));

  // Then the failures, each answered as documented; bob's clean-up still
  // announces him although his status could not be written.
  std::set<std::string> to_alice;
  const std::string refused = error("Failed to save message.");
  const std::string bob_left = R"({"status":"offline","type":"presence","user_id":2})";
  while (!(to_alice.count(refused) && to_alice.count(bob_left))) {
    auto got = alice->receive(60s);
    ASSERT_TRUE(got) << "alice still waits; has " << to_alice.size() << " messages";
    to_alice.insert(*got);
  }
  EXPECT_EQ(to_alice.size(), 2u);
  EXPECT_EQ(newcomer->receive(60s), error("User not found."));
  EXPECT_EQ(carol->receive(60s), bob_left);
  EXPECT_TRUE(wait_log("WARN  wrenspeak_server::message_handler] Failed to persist message: "));
  EXPECT_TRUE(wait_log("INFO  wrenspeak_server::server] User 2 disconnected and set offline."));
  EXPECT_TRUE(server_.process->running());

  // Back again: the same server stores and authenticates.
  down.restore();
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages"), 0);
  alice->send_text(R"({"type":"message","to":3,"encrypted_body":")" + body + R"(","nonce":")" +
                   nonce + R"("})");
  auto sent = alice->receive(45s);
  ASSERT_TRUE(sent);
  EXPECT_NE(sent->find("\"type\":\"message_sent\""), std::string::npos) << *sent;
  newcomer->send_text(auth(3));
  EXPECT_EQ(newcomer->receive(45s), R"({"type":"auth_success","user_id":3,"username":"carol"})");
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages"), 1);
  const auto out = log();
  EXPECT_EQ(out.find("aborted"), std::string::npos) << out;
  EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
}
