// "sync": a reconnecting client catches up on the messages stored for it.

#include <regex>

#include "e2e/chat_fixture.hpp"
#include "support/raw_socket.hpp"
#include "support/test_database.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

// What one sync produced, with the closing frame kept apart so that a test can compare messages
// and end marker separately.
struct SyncReply {
  std::vector<std::string> frames;  // the "message" frames, in arrival order
  std::string done;                 // the closing sync_done (or whatever ended it)
  // Frames without a matching id are skipped, so the result can be shorter than `frames`. The
  // pattern expects a comma after the digits, which holds because the id is not the last key.
  std::vector<std::int64_t> ids() const {
    static const std::regex id(R"("message_id":(\d+),)");
    std::vector<std::int64_t> out;
    for (const auto& f : frames) {
      std::smatch m;
      if (std::regex_search(f, m, id)) out.push_back(std::stoll(m[1]));
    }
    return out;
  }
};

// On the minimal schema a synced message carries the time of the sync: the
// frames are compared without their times there.
std::string comparable(std::string frame) {
  if (!TestDatabase::minimal_schema()) return frame;
  static const std::regex time(R"("timestamp":"[^"]*")");
  return std::regex_replace(frame, time, "\"timestamp\":\"(the time of the sync)\"");
}

// Reads "message" frames until something else arrives.
SyncReply read_sync(WsClient& client) {
  SyncReply reply;
  while (auto got = client.receive(10s)) {
    if (got->find(",\"type\":\"message\"}") == std::string::npos) {
      reply.done = *got;
      return reply;
    }
    reply.frames.push_back(comparable(std::move(*got)));
  }
  reply.done = "(nothing)";
  return reply;
}

// The cursor is pasted in as raw JSON, which lets callers pass null or a negative number as well
// as an id.
SyncReply sync(WsClient& client, const std::string& cursor) {
  client.send_text(R"({"type":"sync","message_id":)" + cursor + "}");
  return read_sync(client);
}

// Builds the exact text expected, keys in alphabetical order: done(7, false) gives
// {"last_id":7,"more":false,"type":"sync_done"}.
std::string done(std::int64_t last_id, bool more) {
  return R"({"last_id":)" + std::to_string(last_id) + R"(,"more":)" + (more ? "true" : "false") +
         R"(,"type":"sync_done"})";
}

std::string frame(std::int64_t from, std::int64_t id, const std::string& body, const std::string& nonce,
                  const std::string& type, const std::string& timestamp) {
  return comparable(R"({"encrypted_body":")" + body + R"(","from":)" + std::to_string(from) +
                    R"(,"message_id":)" + std::to_string(id) + R"(,"message_type":")" + type +
                    R"(","nonce":")" + nonce + R"(","timestamp":")" + timestamp + R"(","type":"message"})");
}

}  // namespace

class Sync : public ChatServerTest {
 protected:
  // Stores a message as the server would have, sent at `created_at` (UTC)
  // where the schema keeps that time.
  std::int64_t store(std::int64_t from, std::int64_t to, const std::string& body,
                     const std::string& created_at = "2026-01-02 03:04:05") {
    if (TestDatabase::minimal_schema())
      db_->exec(fmt::format("INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce, "
                            "message_type) VALUES ({}, {}, '{}', 'n-{}', 'text')",
                            from, to, body, body));
    else
      db_->exec(fmt::format("INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce, "
                            "message_type, created_at) VALUES ({}, {}, '{}', 'n-{}', 'text', '{}')",
                            from, to, body, body, created_at));
    return db_->count("SELECT LAST_INSERT_ID()");
  }
  // A message of any size, with nonce "n".
  std::int64_t store_raw(std::int64_t from, std::int64_t to, const std::string& body) {
    db_->exec(fmt::format("INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce, message_type) "
                          "VALUES ({}, {}, '{}', 'n', 'text')",
                          from, to, body));
    return db_->count("SELECT LAST_INSERT_ID()");
  }
  std::optional<std::string> delivered_at(std::int64_t id) {
    return db_->value(fmt::format("SELECT delivered_at FROM messages WHERE id = {}", id));
  }
};

TEST_F(Sync, SendsTheUsersStoredIncomingMessagesInOrderAndStampsThemOnce) {
  // Bob's incoming messages, with the three fraction lengths of a timestamp;
  // around them messages bob sent and messages between others.
  const auto a = store(1, 2, "a", "2026-01-02 03:04:05");
  store(2, 1, "bob-to-alice");
  const auto b = store(3, 2, "b", "2026-01-02 03:04:05.250000");
  store(1, 3, "alice-to-carol");
  const auto c = store(1, 2, "c", "2026-12-31 23:59:59.123456");
  // b now counts as delivered long ago. The sync must still send it, since selection goes by
  // cursor and not by delivery state, and must leave this date alone.
  db_->exec(fmt::format("UPDATE messages SET delivered_at = '2001-01-01' WHERE id = {}", b));
  const std::string fa = frame(1, a, "a", "n-a", "text", "2026-01-02T03:04:05+00:00");
  // The fraction is printed with as many digits as it needs in groups of three: .250000 becomes
  // .250, a zero fraction disappears, and .123456 stays whole.
  const std::string fb = frame(3, b, "b", "n-b", "text", "2026-01-02T03:04:05.250+00:00");
  const std::string fc = frame(1, c, "c", "n-c", "text", "2026-12-31T23:59:59.123456+00:00");

  auto bob = login(2, "bob");
  bob->send_text(R"({"type":"sync"})");
  auto all = read_sync(*bob);
  EXPECT_EQ(all.frames, (std::vector<std::string>{fa, fb, fc}));
  EXPECT_EQ(all.done, done(c, false));
  EXPECT_TRUE(delivered_at(a) && delivered_at(c));
  EXPECT_EQ(db_->value(fmt::format("SELECT DATE(delivered_at) FROM messages WHERE id = {}", b)),
            "2001-01-01")
      << "an earlier delivery time is kept";
  // The messages to alice and carol must stay unstamped, including the one bob sent himself.
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages WHERE receiver_id <> 2 AND delivered_at IS NOT NULL"), 0);

  // A cursor: the messages after it. An absent, null or negative cursor is 0.
  const auto first_stamp = delivered_at(a);
  // A cursor is exclusive: passing a's id leaves b and c. The longest value is the smallest 64-bit
  // integer, which must be treated like any other negative cursor.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {std::to_string(a), {fb, fc}}, {std::to_string(b), {fc}}, {"null", {fa, fb, fc}},
      {"-1", {fa, fb, fc}},          {"-9223372036854775808", {fa, fb, fc}},
      {"0", {fa, fb, fc}},
  };
  for (const auto& [cursor, frames] : cases) {
    auto reply = sync(*bob, cursor);
    EXPECT_EQ(reply.frames, frames) << cursor;
    EXPECT_EQ(reply.done, done(c, false)) << cursor;
  }
  EXPECT_EQ(delivered_at(a), first_stamp) << "a second sync keeps the first delivery time";
  // Nothing after the cursor: only the end marker, naming the cursor itself.
  for (const auto cursor : {c, c + 1000}) {
    // The second cursor lies beyond every stored id. It must come back unchanged and not be pulled
    // down to c.
    auto reply = sync(*bob, std::to_string(cursor));
    EXPECT_TRUE(reply.frames.empty());
    EXPECT_EQ(reply.done, done(cursor, false));
  }
  auto carol = login(3, "carol");
  expect_online(*bob, 3, "carol");
  // Carol has a single incoming message, so this query yields one row.
  const auto to_carol = db_->count("SELECT id FROM messages WHERE receiver_id = 3");
  auto carols = sync(*carol, "-5");
  EXPECT_EQ(carols.ids(), std::vector<std::int64_t>{to_carol});
  EXPECT_EQ(carols.done, done(to_carol, false));
  auto none = sync(*carol, std::to_string(to_carol));
  EXPECT_TRUE(none.frames.empty());
  EXPECT_EQ(none.done, done(to_carol, false));
}

TEST_F(Sync, PagesOfTwoHundred) {
  std::string rows;
  for (int i = 0; i < 205; ++i)
    rows += fmt::format("{}(1, 2, 'body-{}', 'n', 'text')", i ? "," : "", i);
  // One multi-row insert gives the rows consecutive ids, which lets the checks below compute each
  // id as first + i.
  db_->exec("INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce, message_type) VALUES " + rows);
  const auto first = db_->count("SELECT MIN(id) FROM messages");

  auto bob = login(2, "bob");
  auto page = sync(*bob, "0");
  ASSERT_EQ(page.frames.size(), 200u);
  const auto ids = page.ids();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i], first + static_cast<std::int64_t>(i));
    EXPECT_NE(page.frames[i].find("\"encrypted_body\":\"body-" + std::to_string(i) + "\""), std::string::npos);
  }
  // Of the 205 rows, this page covers first to first + 199, and `more` tells the client to ask
  // again from there.
  EXPECT_EQ(page.done, done(first + 199, true));
  // A page stamps just what it sent, leaving 205 - 200 = 5. Reading the count at once is sound
  // because sync_done follows the stamp.
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages WHERE delivered_at IS NULL"), 5);

  // Passing the previous last_id as the cursor continues without gap or overlap.
  auto rest = sync(*bob, std::to_string(first + 199));
  EXPECT_EQ(rest.ids(), (std::vector<std::int64_t>{first + 200, first + 201, first + 202, first + 203, first + 204}));
  EXPECT_EQ(rest.done, done(first + 204, false));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages WHERE delivered_at IS NULL"), 0);
}

TEST_F(Sync, NeedsAuthentication) {
  store(1, 2, "a");
  auto anonymous = connect();
  for (const char* request : {R"({"type":"sync"})", R"({"type":"sync","message_id":0})"}) {
    anonymous->send_text(request);
    EXPECT_EQ(anonymous->receive(), error("Authentication required.")) << request;
  }
  // A cursor in quotes is rejected as malformed even though the client is not logged in, so the
  // format check comes before the authentication check.
  anonymous->send_text(R"({"type":"sync","message_id":"1"})");
  EXPECT_EQ(anonymous->receive(), error("Invalid message format."));
  // None of the refused requests may have marked the waiting message as delivered.
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages WHERE delivered_at IS NOT NULL"), 0);
}

// A page holds at most half the queue bound of bodies (2 MiB by default), or
// one larger message: two 1 MiB bodies come one page each.
TEST_F(Sync, LargeBodiesComeBackWhole) {
  // Stored while bob is offline (as under a limit larger than today's).
  std::vector<std::string> bodies;
  for (char fill : {'x', 'y'}) {
    bodies.push_back(secret_text(std::string(1 << 20, fill)));
    store_raw(1, 2, bodies.back());
  }
  auto bob = login(2, "bob");
  auto first = sync(*bob, "0");
  ASSERT_EQ(first.frames.size(), 1u) << first.done;
  EXPECT_EQ(first.frames[0].rfind("{\"encrypted_body\":\"" + bodies[0] + "\",\"from\":1,", 0), 0u);
  EXPECT_EQ(first.done, done(first.ids().back(), true));
  auto second = sync(*bob, std::to_string(first.ids().back()));
  ASSERT_EQ(second.frames.size(), 1u) << second.done;
  EXPECT_EQ(second.frames[0].rfind("{\"encrypted_body\":\"" + bodies[1] + "\",\"from\":1,", 0), 0u);
  EXPECT_EQ(second.done, done(second.ids().back(), false));
}

// A message stored under a larger limit (5 MiB, over the queue bound) and
// a small one after it reach a slow reader whole, followed by sync_done, and
// so again on the next sync: nothing the server answers cuts a client that
// reads.
TEST_F(Sync, AStoredMessageLargerThanTheQueueBoundComesWholeToASlowReader) {
  const std::string large(5 << 20, 'L');
  const auto big = store_raw(1, 2, large);
  const auto small = store_raw(1, 2, "after");
  auto raw = RawSocket::connect(server_.port);
  ASSERT_TRUE(raw && raw->upgrade(server_.port));
  raw->limit_reading(64 * 1024, 2e6);
  raw->send(ws_frame(0x81, auth(2)));
  const auto text = [&]() -> std::optional<std::string> {
    for (;;) {
      auto frame = raw->read_frame(20s);
      if (!frame) return std::nullopt;
      if (frame->opcode == 0x1) return std::move(frame->payload);
      if (frame->opcode == 0x8) return "(closed)";
    }
  };
  ASSERT_NE(text().value_or("").find("auth_success"), std::string::npos);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The large one is a page of its own.
    raw->send(ws_frame(0x81, R"({"type":"sync","message_id":0})"));
    const auto first = text();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->rfind(R"({"encrypted_body":")" + large + R"(","from":1,"message_id":)" + std::to_string(big) + ",", 0),
              0u)
        << first->substr(0, 80);
    EXPECT_EQ(text(), done(big, true));
    raw->send(ws_frame(0x81, R"({"type":"sync","message_id":)" + std::to_string(big) + "}"));
    const auto second = text();
    ASSERT_TRUE(second);
    EXPECT_NE(second->find(R"("message_id":)" + std::to_string(small) + ","), std::string::npos) << *second;
    EXPECT_EQ(text(), done(small, false));
  }
  EXPECT_EQ(log().find("closed: its outbound queue"), std::string::npos) << log();
}

TEST_F(Sync, ASyncRacingLiveDeliveriesMissesNothing) {
  const auto a = store(1, 2, "a");
  const auto b = store(1, 2, "b");
  auto alice = login(1, "alice");
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");

  // The test holds b's row, so the sync's delivery stamp, which follows its
  // frames, waits; a live message then arrives in the middle of the sync.
  auto locker = db_->another_connection();
  locker->exec("START TRANSACTION");
  // A row lock taken with FOR UPDATE blocks other writers until the transaction ends, but not
  // InnoDB's plain consistent reads. The sync can therefore still read and send b.
  locker->value(fmt::format("SELECT id FROM messages WHERE id = {} FOR UPDATE", b));
  bob->send_text(R"({"type":"sync"})");
  // Both stored messages must arrive while the lock is held, which shows that sending does not
  // wait for the stamp.
  for (const auto id : {a, b}) {
    auto got = bob->receive();
    ASSERT_TRUE(got);
    EXPECT_NE(got->find("\"message_id\":" + std::to_string(id) + ","), std::string::npos) << *got;
  }
  // The stamp now waits for b's row: the sync is under way until the commit.
  alice->send_text(R"({"type":"message","to":2,"encrypted_body":"live","nonce":"n"})");
  const auto sent = alice->receive();
  ASSERT_TRUE(sent);
  // The live message has to overtake sync_done: a sync in progress must not hold up ordinary
  // delivery.
  const auto live = bob->receive();
  ASSERT_TRUE(live);
  EXPECT_NE(live->find("\"encrypted_body\":\"live\""), std::string::npos) << *live;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*live, m, std::regex(R"("message_id":(\d+),)")));
  const std::int64_t c = std::stoll(m[1]);
  // The larger id places the live message after the sync's last_id, so a later sync from b will
  // find it.
  ASSERT_GT(c, b);
  EXPECT_TRUE(bob->quiet_for(200ms)) << "sync_done waits for the stamp";

  locker->exec("COMMIT");
  // The marker names b although bob already holds c, because it reports what the sync itself sent.
  // Moving it past live messages could hide a stored one that the sync never read.
  EXPECT_EQ(bob->receive(), done(b, false));
  // The live message gets its stamp from being forwarded, without any sync having sent it.
  EXPECT_TRUE(delivered_at(a) && delivered_at(b) && delivered_at(c));
  const auto live_stamp = delivered_at(c);

  // The next sync brings the live message again; the client drops it by id.
  auto again = sync(*bob, std::to_string(b));
  EXPECT_EQ(again.ids(), std::vector<std::int64_t>{c});
  EXPECT_EQ(again.done, done(c, false));
  // Sending c a second time must not replace the time recorded at its live delivery.
  EXPECT_EQ(delivered_at(c), live_stamp);
}
