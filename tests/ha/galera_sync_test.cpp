// The sync's horizon on the replicated set-up: two server processes on a
// Galera cluster behind HAProxy. A message to bob takes its id and is held
// before its commit (a trigger waits on a row the test holds) while a
// message with a higher id, sent through the other process, commits; a
// sync then must not answer a cursor past the held one.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "crypto/sign_token.hpp"
#include "support/galera_cluster.hpp"
#include "support/server_cluster.hpp"
#include "support/test_database.hpp"
#include "support/ws_client.hpp"

using namespace wrenspeak;
using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

constexpr const char* secret = "galera-sync-secret-77d0";

bool is_type(const std::optional<std::string>& frame, std::string_view type) {
  return frame && frame->find(R"("type":")" + std::string(type) + "\"") != std::string::npos;
}

std::optional<std::string> next(WsClient& client) {
  auto got = client.receive(20s);
  while (is_type(got, "presence")) got = client.receive(20s);
  return got;
}

std::unique_ptr<WsClient> login(ServerCluster& cluster, std::size_t p, std::int64_t user) {
  auto client = WsClient::connect(cluster.server(p).port);
  EXPECT_TRUE(client);
  if (!client) return nullptr;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  client->send_text(R"({"type":"auth","token":")" + crypto::sign_token(user, now + 3600, secret) + R"("})");
  EXPECT_TRUE(is_type(next(*client), "auth_success"));
  return client;
}

std::optional<std::int64_t> sent_id(const std::optional<std::string>& frame) {
  static const std::regex sent(R"(\{"message_id":(\d+),"to":\d+,"type":"message_sent"\})");
  std::smatch m;
  if (frame && std::regex_match(*frame, m, sent)) return std::stoll(m[1]);
  return std::nullopt;
}

// Every message id syncs from `cursor` bring, after a first answer whose
// frames were read already (`early`).
std::vector<std::int64_t> sync_all(WsClient& client, std::int64_t cursor, std::vector<std::string> early = {},
                                   bool asked = false) {
  static const std::regex done(R"(\{"last_id":(\d+),"more":(true|false),"type":"sync_done"\})");
  static const std::regex id(R"("message_id":(\d+),)");
  std::vector<std::int64_t> ids;
  for (bool more = true; more;) {
    if (!asked) client.send_text(R"({"type":"sync","message_id":)" + std::to_string(cursor) + "}");
    asked = false;
    for (;;) {
      std::optional<std::string> got;
      if (!early.empty()) {
        got = early.front();
        early.erase(early.begin());
      } else {
        got = next(client);
      }
      EXPECT_TRUE(got) << "no sync_done";
      if (!got) return ids;
      std::smatch m;
      if (std::regex_match(*got, m, done)) {
        cursor = std::stoll(m[1]);
        more = m[2] == "true";
        break;
      }
      if (std::regex_search(*got, m, id)) ids.push_back(std::stoll(m[1]));
    }
  }
  return ids;
}

}  // namespace

TEST(GaleraSync, ASyncNeverEndsPastAMessageStillBeingStored) {
  WRENSPEAK_REQUIRE_GALERA();
  GaleraCluster galera;
  auto db = galera.create_database();
  ASSERT_TRUE(db);
  for (std::int64_t u : {1, 2, 3}) db->add_user(u, "user" + std::to_string(u));
  // The held insert waits in its trigger on a row the test holds, through
  // the writer, as the server's inserts are.
  db->exec("CREATE TABLE gate (id INT PRIMARY KEY)");
  db->exec("INSERT INTO gate VALUES (1)");
  db->exec(
      "CREATE TRIGGER held AFTER INSERT ON messages FOR EACH ROW BEGIN "
      "IF NEW.encrypted_body = 'held' THEN SELECT id INTO @gate FROM gate WHERE id = 1 FOR UPDATE; END IF; "
      "END");
  auto holder = db->another_connection();
  holder->exec("START TRANSACTION");
  holder->value("SELECT id FROM gate WHERE id = 1 FOR UPDATE");

  ServerCluster cluster(db->url(), secret, 2);
  auto alice = login(cluster, 0, 1);
  auto carol = login(cluster, 1, 3);
  auto reader = login(cluster, 1, 2);  // syncs
  auto live = login(cluster, 0, 2);    // the newest: live deliveries go here
  ASSERT_TRUE(alice && carol && reader && live);

  alice->send_text(R"({"type":"message","to":2,"encrypted_body":"held","nonce":"n"})");
  ASSERT_TRUE(db->wait_running("SELECT id INTO @gate"));
  // Through the other process, a message with a higher id commits.
  carol->send_text(R"({"type":"message","to":2,"encrypted_body":"later","nonce":"n"})");
  const auto later = sent_id(next(*carol));
  ASSERT_TRUE(later);

  reader->send_text(R"({"type":"sync","message_id":0})");
  // Either the sync waits for alice's commit (the lock on bob's row), or it
  // answered at once: it is let go in both cases, and what it said is kept.
  std::vector<std::string> early;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (db->wait_running("DO (SELECT COUNT(*) FROM users WHERE id = ? FOR UPDATE)", 1, 50ms)) break;
    if (auto got = reader->receive(50ms); got && !is_type(got, "presence")) {
      early.push_back(*got);
      break;
    }
  }
  holder->exec("COMMIT");
  const auto held = sent_id(next(*alice));
  ASSERT_TRUE(held);
  ASSERT_LT(*held, *later);

  auto ids = sync_all(*reader, 0, std::move(early), true);
  const auto cursor = ids.empty() ? 0 : ids.back();
  const auto rest = sync_all(*reader, cursor);
  ids.insert(ids.end(), rest.begin(), rest.end());
  EXPECT_EQ(std::multiset<std::int64_t>(ids.begin(), ids.end()), (std::multiset<std::int64_t>{*held, *later}))
      << "a cursor skipped the message stored last with the lower id";
}
