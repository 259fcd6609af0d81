// The delivery contract: a sync's cursor never passes a message that is
// still being stored, and a message sent again with its client_id is stored
// and forwarded once. Run on one process and (as Cluster.Delivery.*) on
// three sharing one Redis, on the project's schema and (as
// MinimalSchema.Delivery.*) on the base tables alone.

#include <regex>
#include <set>

#include "e2e/chat_fixture.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

std::string direct(std::int64_t to, const std::string& body, const std::string& client_id = {}) {
  return R"({"type":"message","to":)" + std::to_string(to) + R"(,"encrypted_body":")" + body +
         R"(","nonce":"n")" + (client_id.empty() ? "" : R"(,"client_id":")" + client_id + "\"") + "}";
}

bool is_presence(const std::optional<std::string>& frame) {
  return frame && frame->find(R"("type":"presence")") != std::string::npos;
}

// The next frame that is not a presence announcement.
std::optional<std::string> next(WsClient& client, std::chrono::milliseconds timeout = 10s) {
  auto got = client.receive(timeout);
  while (is_presence(got)) got = client.receive(timeout);
  return got;
}

class Delivery : public ChatServerTest {
 protected:
  std::map<std::string, std::string> server_environment() override {
    if (cluster_mode()) return {};
    metrics_port_ = free_port();
    return {{"METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port_)}};
  }

  // Every message id that syncs from `cursor` bring, page after page, in
  // the order they came. With `asked`, the first sync was sent already, and
  // `early` holds what of its answer was read.
  std::vector<std::int64_t> sync_all(WsClient& client, std::int64_t cursor, bool asked = false,
                                     std::vector<std::string> early = {}) {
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
          EXPECT_GE(std::stoll(m[1]), cursor);
          cursor = std::stoll(m[1]);
          more = m[2] == "true";
          break;
        }
        EXPECT_TRUE(std::regex_search(*got, m, id)) << *got;
        ids.push_back(std::stoll(m[1]));
      }
    }
    return ids;
  }

  // A trigger holds the insert of the body "held" after it has taken its id,
  // until the test lets the returned connection's transaction go; the held
  // insert shows in the database as waiting in `held_statement`.
  static constexpr const char* held_statement = "SELECT id INTO @gate";
  std::unique_ptr<TestDatabase> hold_inserts_of_held() {
    db_->exec("CREATE TABLE gate (id INT PRIMARY KEY)");
    db_->exec("INSERT INTO gate VALUES (1)");
    db_->exec(
        "CREATE TRIGGER held AFTER INSERT ON messages FOR EACH ROW BEGIN "
        "IF NEW.encrypted_body = 'held' THEN SELECT id INTO @gate FROM gate WHERE id = 1 FOR UPDATE; END IF; "
        "END");
    auto holder = db_->another_connection();
    holder->exec("START TRANSACTION");
    holder->value("SELECT id FROM gate WHERE id = 1 FOR UPDATE");
    return holder;
  }
};

// alice's message takes its id and is held before its commit; carol's, to
// the same user, takes a higher id and commits. A sync now must not answer a
// cursor past alice's: it waits for that commit, or stops below it.
TEST_F(Delivery, ASyncNeverEndsPastAMessageStillBeingStored) {
  // With a table lock for ids (the other modes), no other insert could take
  // an id while alice's is held.
  if (db_->value("SELECT @@innodb_autoinc_lock_mode") != "2")
    GTEST_SKIP() << "needs innodb_autoinc_lock_mode=2 (the test command's database has it)";
  auto holder = hold_inserts_of_held();
  auto alice = login(1, "alice");
  auto reader = login(2, "bob");  // syncs
  auto live = login(2, "bob");    // the newest: live deliveries go here

  alice->send_text(direct(2, "held"));
  ASSERT_TRUE(db_->wait_running(held_statement));
  // Another writer (another process, say) stores one with a higher id.
  db_->exec("INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce) VALUES (3, 2, 'later', 'n')");
  const std::optional<std::int64_t> later = db_->count("SELECT LAST_INSERT_ID()");

  reader->send_text(R"({"type":"sync","message_id":0})");
  // Either the sync waits for alice's commit (the lock on bob's row), or it
  // answered at once: it is let go in both cases, and what it said is kept.
  std::vector<std::string> early;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (db_->wait_running("DO (SELECT COUNT(*) FROM users WHERE id = ? FOR UPDATE)", 1, 50ms)) break;
    if (auto got = reader->receive(50ms); got && !is_presence(got)) {
      early.push_back(*got);
      break;
    }
  }
  holder->exec("COMMIT");
  const auto held = sent_id(next(*alice));
  ASSERT_TRUE(held);
  ASSERT_LT(*held, *later);

  // From 0, then once more from where the first syncs ended.
  auto ids = sync_all(*reader, 0, true, std::move(early));
  const auto cursor = ids.empty() ? 0 : ids.back();
  const auto rest = sync_all(*reader, cursor);
  ids.insert(ids.end(), rest.begin(), rest.end());
  EXPECT_EQ(std::multiset<std::int64_t>(ids.begin(), ids.end()), (std::multiset<std::int64_t>{*held, *later}))
      << "a cursor skipped the message stored last with the lower id";
}

TEST_F(Delivery, AResendWithTheSameClientIdIsStoredAndForwardedOnce) {
  auto alice = login(1, "alice");
  auto bob = login(2, "bob");
  if (TestDatabase::minimal_schema()) {
    // Without the column a resend could not be told apart: refused, and
    // start-up named the migration.
    alice->send_text(direct(2, secret_text("with-id"), "m-1"));
    EXPECT_EQ(next(*alice), error("client_id is not supported by this server."));
    EXPECT_NE(log().find("messages.client_id with its unique key not found "
                         "(db/migrations/003_messages_client_id.sql adds it"),
              std::string::npos)
        << log();
    EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages"), 0);
    return;
  }
  EXPECT_NE(log().find("Database schema: messages.created_at found; messages.client_id with its unique key "
                       "found; the contacts table found; the devices tables found; the push endpoints table found."),
            std::string::npos)
      << log();
  const auto body = secret_text("first-copy");
  alice->send_text(direct(2, body, "m-1"));
  const auto first = sent_id(next(*alice));
  ASSERT_TRUE(first);
  const auto forwarded = next(*bob);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->rfind(R"({"client_id":"m-1","encrypted_body":")" + body + R"(","from":1,"message_id":)" +
                                 std::to_string(*first) + ",",
                             0),
            0u)
      << *forwarded;

  // The sender lost its connection before message_sent, say, and sends it
  // again from a new one (even to someone else): answered as before.
  alice->reset();
  alice = login(1, "alice");
  alice->send_text(direct(2, body, "m-1"));
  EXPECT_EQ(next(*alice), R"({"message_id":)" + std::to_string(*first) + R"(,"to":2,"type":"message_sent"})");
  alice->send_text(direct(3, secret_text("other-copy"), "m-1"));
  EXPECT_EQ(next(*alice), R"({"message_id":)" + std::to_string(*first) + R"(,"to":2,"type":"message_sent"})");
  EXPECT_FALSE(next(*bob, 300ms)) << "forwarded twice";
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages"), 1);

  // A client_id is the sender's own: bob may use the same one.
  bob->send_text(direct(1, secret_text("bobs"), "m-1"));
  const auto bobs = sent_id(next(*bob));
  ASSERT_TRUE(bobs);
  EXPECT_NE(*bobs, *first);
  // And sync gives the client_id back.
  bob->send_text(R"({"type":"sync","message_id":0})");
  const auto synced = next(*bob);
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->rfind(R"({"client_id":"m-1","encrypted_body":")" + body + "\"", 0), 0u) << *synced;
}

TEST_F(Delivery, AClientIdOfTheWrongShapeIsRefused) {
  auto alice = login(1, "alice");
  // As JSON text: empty, too long, a control character, beyond ASCII, NUL.
  for (const std::string& id : {std::string(R"("")"), "\"" + std::string(65, 'x') + "\"", std::string(R"("tab\there")"),
                               std::string("\"caf\u00e9\""), std::string(R"("nul\u0000")")}) {
    alice->send_text(R"({"type":"message","to":2,"encrypted_body":"b","nonce":"n","client_id":)" + id + "}");
    EXPECT_EQ(next(*alice), error("Invalid client_id.")) << id;
  }
  alice->send_text(R"({"type":"message","to":2,"encrypted_body":"b","nonce":"n","client_id":7})");
  EXPECT_EQ(next(*alice), error("Invalid message format."));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages"), 0);
}

// Requests that queue behind a held insert share the next batch: a
// duplicate inside it, and one of a stored row, fail no other row.
TEST_F(Delivery, DuplicatesInABatchFailNoOtherRow) {
  if (TestDatabase::minimal_schema()) GTEST_SKIP() << "client_id needs its column";
  if (cluster_mode()) GTEST_SKIP() << "a batch is one process's";
  auto first = login(1, "alice");
  first->send_text(direct(2, "stored before", "old"));
  const auto old = sent_id(next(*first));
  ASSERT_TRUE(old);

  db_->add_user(9, "nine");
  auto holder = hold_inserts_of_held();
  auto bob = login(2, "bob");
  bob->send_text(direct(9, "held"));  // to nobody who logs in below: it holds the recipient's row
  ASSERT_TRUE(db_->wait_running(held_statement));
  std::vector<std::unique_ptr<WsClient>> alices;
  for (int i = 0; i < 3; ++i) alices.push_back(login(1, "alice"));
  auto carol = login(3, "carol");
  const auto frames = sample_value(scrape(), "wrenspeak_frames_received_total").value_or(0);
  alices[0]->send_text(direct(2, "twice", "same"));
  alices[1]->send_text(direct(2, "twice", "same"));
  alices[2]->send_text(direct(2, "again", "old"));
  carol->send_text(direct(2, "carols", "c-1"));
  // Read and handed to the inserts' queue, behind the held one.
  expect_sample("wrenspeak_frames_received_total", frames + 4);
  holder->exec("COMMIT");

  const auto replies = {next(*alices[0]), next(*alices[1]), next(*alices[2]), next(*carol)};
  for (const auto& reply : replies) ASSERT_TRUE(sent_id(reply)) << reply.value_or("(nothing)");
  const auto a = sent_id(replies.begin()[0]), b = sent_id(replies.begin()[1]), c = sent_id(replies.begin()[2]),
             d = sent_id(replies.begin()[3]);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*c, *old);
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages WHERE client_id = 'same'"), 1);
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages WHERE client_id = 'old'"), 1);
  EXPECT_EQ(db_->count(fmt::format("SELECT COUNT(*) FROM messages WHERE id = {} AND sender_id = 3", *d)), 1);
}

// A recipient's row held by someone (as a sync holds it while it fixes its
// horizon; the test holds it for longer) holds up that recipient's
// messages only: others' messages are stored meanwhile.
TEST_F(Delivery, AHeldRecipientRowHoldsUpOnlyItsOwnMessages) {
  if (cluster_mode()) GTEST_SKIP() << "the inserts' queue is one process's";
  auto alice = login(1, "alice");
  auto carol = login(3, "carol");
  auto locker = db_->another_connection();
  locker->exec("START TRANSACTION");
  locker->value("SELECT id FROM users WHERE id = 2 FOR UPDATE");
  alice->send_text(direct(2, "to-bob"));
  ASSERT_TRUE(db_->wait_running("INSERT INTO messages"));  // waits for bob's row
  for (int i = 0; i < 3; ++i) {
    carol->send_text(direct(1, "to-alice"));
    ASSERT_TRUE(sent_id(next(*carol))) << "carol's message waited for bob's row";
    ASSERT_TRUE(next(*alice)) << "forwarded";
  }
  EXPECT_FALSE(next(*alice, 200ms)) << "alice's own message is answered only once bob's row is free";
  locker->exec("COMMIT");
  EXPECT_TRUE(sent_id(next(*alice)));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages WHERE receiver_id = 2"), 1);
}

// The first attempt was stored but never delivered (its commit was reported
// as an error, or its process died before routing it): a resend under its
// client_id delivers the stored message live, once, and stamps it.
TEST_F(Delivery, AResendOfAnUndeliveredMessageForwardsItOnce) {
  if (TestDatabase::minimal_schema()) GTEST_SKIP() << "client_id needs its column";
  db_->exec("INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce, message_type, client_id) "
            "VALUES (1, 2, 'as-stored', 'n0', 'text', 'r-1')");
  const auto id = db_->count("SELECT LAST_INSERT_ID()");
  auto alice = login(1, "alice");
  auto bob = login(2, "bob");
  alice->send_text(direct(2, secret_text("sent-again"), "r-1"));
  EXPECT_EQ(next(*alice), R"({"message_id":)" + std::to_string(id) + R"(,"to":2,"type":"message_sent"})");
  const auto forwarded = next(*bob);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->rfind(R"({"client_id":"r-1","encrypted_body":"as-stored","from":1,"message_id":)" +
                                 std::to_string(id) + R"(,"message_type":"text","nonce":"n0",)",
                             0),
            0u)
      << *forwarded;
  const auto stamped = [&] {
    return db_->count(fmt::format("SELECT COUNT(*) FROM messages WHERE id = {} AND delivered_at IS NOT NULL", id));
  };
  for (int i = 0; i < 100 && stamped() == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stamped(), 1);
  // Delivered now: another resend is answered and forwards nothing.
  alice->send_text(direct(2, "sent-again", "r-1"));
  EXPECT_TRUE(sent_id(next(*alice)));
  EXPECT_FALSE(next(*bob, 300ms)) << "forwarded twice";
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages"), 1);
}

}  // namespace
