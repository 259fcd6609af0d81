// The chat protocol through the real binary and a real database.

#include <regex>

#include "e2e/chat_fixture.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

using Chat = ChatServerTest;

namespace {

// Stricter than the fixture's one-argument sent_id: the recipient must match too, and any other
// reply, or none, is recorded as a test failure. The test carries on with -1, which also fails the
// callers' checks that ids grow from 0.
std::int64_t sent_id(const std::optional<std::string>& reply, std::int64_t to) {
  // Built on each call because the pattern contains the recipient. regex_match has to cover the
  // whole reply, so an extra field or a different key order is refused as well.
  const std::regex shape("\\{\"message_id\":(\\d+),\"to\":" + std::to_string(to) +
                         ",\"type\":\"message_sent\"\\}");
  std::smatch m;
  if (!reply || !std::regex_match(*reply, m, shape)) {
    ADD_FAILURE() << "not a message_sent: " << reply.value_or("(nothing)");
    return -1;
  }
  return std::stoll(m[1]);
}

}  // namespace

TEST_F(Chat, AuthenticationFailures) {
  auto client = connect();
  // A negative lifetime puts the expiry in the past. token() also remembers the string, so
  // TearDown checks that the warning logged about this token does not quote it.
  const std::string expired = token(1, -10);
  std::string forged = token(1);
  forged.back() = forged.back() == 'A' ? 'B' : 'A';
  // A null token is answered like a missing one. User 99 has a properly signed token but no row,
  // as the fixture adds users 1 to 3, so the lookup by id fails after the token has passed. Types
  // are compared case-sensitively, and a quote in an unknown type must be escaped again in the
  // reply.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"auth"})", "Token is required for authentication."},
      {R"({"type":"auth","token":null})", "Token is required for authentication."},
      {R"({"type":"auth","token":""})", "Invalid or expired token."},
      {"{\"type\":\"auth\",\"token\":\"" + expired + "\"}", "Invalid or expired token."},
      {"{\"type\":\"auth\",\"token\":\"" + forged + "\"}", "Invalid or expired token."},
      {auth(99), "User not found."},
      {R"({"type":"Auth"})", "Unknown message type: Auth"},
      {R"({"type":"a\"b"})", "Unknown message type: a\\\"b"},
      {R"({"type":""})", "Unknown message type: "},
  };
  // The cases share one connection, so each refusal has to leave it open and usable. Reading the
  // reply before the next request is sent ties each answer to its own case.
  for (const auto& [request, reply] : cases) {
    client->send_text(request);
    EXPECT_EQ(client->receive(), error(reply)) << request;
  }
  // Still unauthenticated: "message" is refused, the others are ignored.
  client->send_text(R"({"type":"message","to":2,"encrypted_body":"b","nonce":"n"})");
  EXPECT_EQ(client->receive(), error("Authentication required."));
  for (const char* ignored : {R"({"type":"typing","to":2})", R"({"type":"ack","message_id":1})",
                              R"({"type":"read","message_id":1})", R"({"type":"presence"})"})
    client->send_text(ignored);
  EXPECT_TRUE(client->quiet_for(300ms));
  // The log may trail the replies, so these checks wait for the text instead of searching the
  // output once. The first stops before the expiry time, which differs from run to run.
  EXPECT_TRUE(wait_log("WARN  wrenspeak_server::crypto] JWT: Token expired (exp: "));
  EXPECT_TRUE(wait_log("WARN  wrenspeak_server::crypto] JWT: Signature mismatch"));
  EXPECT_TRUE(wait_log("WARN  wrenspeak_server::crypto] JWT: Invalid format (expected 3 parts, got 1)"));
}

TEST_F(Chat, AuthenticationAnnouncesTheUser) {
  auto alice = login(1, "alice");
  EXPECT_TRUE(alice->quiet_for(200ms)) << "a user alone gets no presence";
  EXPECT_EQ(db_->value("SELECT status FROM users WHERE id = 1"), "online");
  EXPECT_TRUE(wait_log("INFO  wrenspeak_server::message_handler] User alice (1) authenticated."));

  // Opened before bob logs in, so that it is already connected when his presence goes out.
  auto anonymous = connect();
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");
  EXPECT_TRUE(bob->quiet_for(200ms)) << "no presence about oneself";
  // No further wait is needed: the 200 ms spent on bob's connection also gave a stray presence
  // time to arrive here.
  EXPECT_TRUE(anonymous->quiet_for(0ms)) << "unauthenticated connections get no presence";
}

TEST_F(Chat, DirectMessageIsStoredAcknowledgedAndForwarded) {
  auto alice = login(1, "alice");
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");
  // The same body takes three forms. The request carries the tab as the escape \t and the slash as
  // \/, the database must hold a real tab and a plain slash, and the forwarded JSON has \t escaped
  // again but the slash plain. This string is the decoded form, used for the comparison with the
  // stored row.
  const auto body = secret_text("c1pher\ttext/é");
  const auto nonce = secret_text("n0nce-8c2f");
  alice->send_text(R"({"type":"message","to":2,"encrypted_body":"c1pher\ttext\/é","nonce":")" +
                   nonce + R"(","message_type":"file"})");
  const auto id = sent_id(alice->receive(), 2);
  const auto forwarded = bob->receive();
  ASSERT_TRUE(forwarded);
  // The fraction of a second may be absent or have 3, 6 or 9 digits, and the offset is always
  // written as +00:00. The nonce goes into the pattern unescaped, which works because it has no
  // characters special to a regex.
  const std::regex shape(
      "\\{\"encrypted_body\":\"c1pher\\\\ttext/é\",\"from\":1,\"message_id\":" + std::to_string(id) +
      ",\"message_type\":\"file\",\"nonce\":\"" + nonce +
      "\",\"timestamp\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00\","
      "\"type\":\"message\"\\}");
  EXPECT_TRUE(std::regex_match(*forwarded, shape)) << *forwarded;
  EXPECT_EQ(db_->value(fmt::format("SELECT CONCAT_WS('|', sender_id, receiver_id, encrypted_body, "
                                   "nonce, message_type) FROM messages WHERE id = {}", id)),
            "1|2|" + body + "|" + nonce + "|file");
  EXPECT_TRUE(wait_log(fmt::format("INFO  wrenspeak_server::message_handler] Message {} routed: 1 -> 2", id)));
  // Bob sends no ack in this test, so delivered_at has to come from the forwarding itself. The row
  // is read once, without polling, after the wait for the routed line.
  EXPECT_EQ(db_->count(fmt::format("SELECT COUNT(*) FROM messages WHERE id = {} AND delivered_at IS NOT NULL", id)), 1);
}

TEST_F(Chat, DirectMessageChecksComeInOrder) {
  auto alice = login(1, "alice");
  // Requests that lack several fields show the order of the checks: recipient, then body, then
  // nonce. With nothing but a type the recipient is reported, and with body and nonce both null
  // the body is, so null counts as missing.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"message"})", "Recipient 'to' field is required."},
      {R"({"type":"message","nonce":"n"})", "Recipient 'to' field is required."},
      {R"({"type":"message","to":2,"nonce":"n"})", "Message body is required."},
      {R"({"type":"message","to":2,"encrypted_body":"b"})", "Message nonce is required."},
      {R"({"type":"message","to":2,"encrypted_body":null,"nonce":null})", "Message body is required."},
  };
  for (const auto& [request, reply] : cases) {
    alice->send_text(request);
    EXPECT_EQ(alice->receive(), error(reply)) << request;
  }
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(Chat, MessagesToOfflineUsersAndToOneself) {
  auto alice = login(1, "alice");
  alice->send_text(R"({"type":"message","to":3,"encrypted_body":"","nonce":""})");
  const auto offline = sent_id(alice->receive(), 3);
  EXPECT_TRUE(alice->quiet_for(200ms));
  EXPECT_TRUE(wait_log(fmt::format("Message {} routed: 1 -> 3", offline)));
  // ISNULL yields 1 for a NULL column, so "text1" checks two things at once: the type defaults to
  // "text" when the request names none, and a message to a user who is not connected stays
  // undelivered.
  EXPECT_EQ(db_->value(fmt::format("SELECT CONCAT(message_type, ISNULL(delivered_at)) FROM messages WHERE id = {}", offline)),
            "text1");

  alice->send_text(R"({"type":"message","to":1,"encrypted_body":"b","nonce":"n"})");
  // Sender and receiver are the same connection here, so the two reads also fix the order: the
  // acknowledgement comes before the message itself.
  const auto self = sent_id(alice->receive(), 1);
  const auto echoed = alice->receive();
  ASSERT_TRUE(echoed);
  EXPECT_NE(echoed->find("\"from\":1,\"message_id\":" + std::to_string(self) + ",\"message_type\":\"text\""),
            std::string::npos) << *echoed;
}

TEST_F(Chat, FailedInsertIsReported) {
  auto alice = login(1, "alice");
  const std::string long_type(300, 't');
  alice->send_text(R"({"type":"message","to":2,"encrypted_body":"b","nonce":"n","message_type":")" +
                   long_type + "\"}");
  EXPECT_EQ(alice->receive(), error("Failed to save message."));
  EXPECT_TRUE(wait_log("WARN  wrenspeak_server::message_handler] Failed to persist message: "));
  // Searched after the warning has appeared, so the failed insert has already been handled. A
  // message that was not stored must not be routed either.
  EXPECT_EQ(log().find("routed"), std::string::npos);
}

TEST_F(Chat, ManyMessagesArriveInOrder) {
  auto alice = login(1, "alice");
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");
  constexpr int count = 300;
  // All requests are queued before any reply is read, so the server has a backlog in which a
  // reordering could show.
  for (int i = 0; i < count; ++i)
    alice->send_text(R"({"type":"message","to":2,"encrypted_body":")" + std::to_string(i) +
                     R"(","nonce":"n"})");
  std::int64_t previous = 0;
  for (int i = 0; i < count; ++i) {
    const auto id = sent_id(alice->receive(), 2);
    EXPECT_GT(id, previous);
    previous = id;
    const auto got = bob->receive();
    ASSERT_TRUE(got);
    // rfind with position 0 is a test for a prefix. The closing quote and comma belong to it, so
    // body "1" cannot pass for "10".
    EXPECT_EQ(got->rfind("{\"encrypted_body\":\"" + std::to_string(i) + "\",", 0), 0u) << *got;
  }
}

TEST_F(Chat, AckAndReadStampOnceAndOnlyForTheReceiver) {
  auto alice = login(1, "alice");
  alice->send_text(R"({"type":"message","to":2,"encrypted_body":"b","nonce":"n"})");
  const auto id = sent_id(alice->receive(), 2);
  // Gives the column's text, or nothing while it is NULL. The tests for std::nullopt below rely on
  // that.
  const auto when = [&](const char* column) {
    return db_->value(fmt::format("SELECT {} FROM messages WHERE id = {}", column, id));
  };
  const std::string ack = R"({"type":"ack","message_id":)" + std::to_string(id) + "}";
  const std::string read = R"({"type":"read","message_id":)" + std::to_string(id) + "}";

  // The sender can neither acknowledge nor read its own message for the receiver.
  alice->send_text(ack);
  alice->send_text(read);
  // Neither request gets a reply to wait for, so this pause also gives the server time to handle
  // both before the columns are read.
  EXPECT_TRUE(alice->quiet_for(300ms));
  EXPECT_EQ(when("delivered_at"), std::nullopt);
  EXPECT_EQ(when("read_at"), std::nullopt);

  // Bob logs in only now. Had he been connected when the message was sent, forwarding would have
  // stamped delivered_at and the check for NULL above would fail.
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");
  bob->send_text(ack);
  bob->send_text(read);
  const std::string receipt =
      R"({"message_id":)" + std::to_string(id) + R"(,"read_by":2,"type":"read_receipt"})";
  // The receipt answers the read, which bob sent after the ack, so once it arrives both columns
  // can be read without polling.
  EXPECT_EQ(alice->receive(), receipt);
  const auto delivered = when("delivered_at");
  const auto first_read = when("read_at");
  ASSERT_TRUE(delivered && first_read);

  // A date far in the past makes a second stamp visible. Against the original times, a new stamp
  // within the same second could look unchanged.
  db_->exec(fmt::format("UPDATE messages SET delivered_at = '2001-01-01', read_at = '2001-01-01' WHERE id = {}", id));
  bob->send_text(ack);
  bob->send_text(read);
  EXPECT_EQ(alice->receive(), receipt) << "a repeated read sends the receipt again";
  EXPECT_EQ(when("DATE(delivered_at)"), "2001-01-01");
  EXPECT_EQ(when("DATE(read_at)"), "2001-01-01");
  EXPECT_TRUE(bob->quiet_for(200ms));

  auto carol = login(3, "carol");
  carol->send_text(read);
  carol->send_text(R"({"type":"read","message_id":999999})");
  carol->send_text(R"({"type":"read"})");
  // Carol's login is the one thing alice hears. Reading it first leaves the quiet check below to
  // cover all three of carol's requests: someone else's message, an unknown id and no id.
  EXPECT_EQ(alice->receive(), R"({"status":"online","type":"presence","user_id":3,"username":"carol"})");
  EXPECT_TRUE(alice->quiet_for(300ms)) << "no receipt for a reader who is not the receiver";
}

TEST_F(Chat, TypingIsRelayed) {
  auto alice = login(1, "alice");
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");
  alice->send_text(R"({"type":"typing","to":2,"is_typing":true})");
  EXPECT_EQ(bob->receive(), R"({"from":1,"is_typing":true,"type":"typing"})");
  // Without is_typing the relay says false. The two requests after this one, to a user who is not
  // connected and to nobody, are dropped without an error to the sender.
  alice->send_text(R"({"type":"typing","to":2})");
  EXPECT_EQ(bob->receive(), R"({"from":1,"is_typing":false,"type":"typing"})");
  alice->send_text(R"({"type":"typing","to":3,"is_typing":true})");
  alice->send_text(R"({"type":"typing","is_typing":true})");
  EXPECT_TRUE(alice->quiet_for(200ms));
  EXPECT_TRUE(bob->quiet_for(0ms));
}

TEST_F(Chat, PresenceIsStoredAndAnnounced) {
  auto alice = login(1, "alice");
  // A second connection of the same user. Its login is not announced to the first, whose next
  // frame is expected to be bob's arrival.
  auto alice_too = login(1, "alice");
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");
  expect_online(*alice_too, 2, "bob");

  alice->send_text(R"({"type":"presence","status":"away"})");
  // A status change is announced without the username that a login's presence carries. The
  // database is then read once, so the new status must be stored before it is announced.
  EXPECT_EQ(bob->receive(), R"({"status":"away","type":"presence","user_id":1})");
  EXPECT_EQ(db_->value("SELECT status FROM users WHERE id = 1"), "away");
  alice->send_text(R"({"type":"presence"})");
  EXPECT_EQ(bob->receive(), R"({"status":"online","type":"presence","user_id":1})");
  for (const char* bad : {R"({"type":"presence","status":"Away"})", R"({"type":"presence","status":""})"}) {
    alice->send_text(bad);
    EXPECT_EQ(alice->receive(), error("Invalid status value."));
  }
  EXPECT_EQ(db_->value("SELECT status FROM users WHERE id = 1"), "online");
  EXPECT_TRUE(alice_too->quiet_for(200ms)) << "a user's own connections hear nothing of it";
  EXPECT_TRUE(bob->quiet_for(0ms));
}

TEST_F(Chat, DisconnectSetsTheUserOffline) {
  auto alice = login(1, "alice");
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");
  bob->close();
  EXPECT_EQ(alice->receive(), R"({"status":"offline","type":"presence","user_id":2})");
  EXPECT_TRUE(wait_log("INFO  wrenspeak_server::server] User 2 disconnected and set offline."));
  EXPECT_EQ(db_->value("SELECT status FROM users WHERE id = 2"), "offline");

  // This connection never authenticates, so there is no user to set offline.
  auto anonymous = connect();
  anonymous->close();
  EXPECT_TRUE(alice->quiet_for(300ms)) << "an unauthenticated close tells nobody";
}

TEST_F(Chat, AnOlderConnectionClosingKeepsTheNewerOne) {
  auto bob = login(2, "bob");
  auto first = login(1, "alice");
  expect_online(*bob, 1, "alice");
  auto second = login(1, "alice");
  expect_online(*bob, 1, "alice");

  first->close();
  // Waits for the close to finish, so that the quiet period that follows begins after it and would
  // catch a wrong offline.
  EXPECT_TRUE(first->wait_closed());
  EXPECT_TRUE(bob->quiet_for(300ms)) << "alice is still online through her newer connection";
  EXPECT_EQ(db_->value("SELECT status FROM users WHERE id = 1"), "online");
  bob->send_text(R"({"type":"typing","to":1,"is_typing":true})");
  EXPECT_EQ(second->receive(), R"({"from":2,"is_typing":true,"type":"typing"})");

  second->close();
  EXPECT_EQ(bob->receive(), R"({"status":"offline","type":"presence","user_id":1})");
  EXPECT_EQ(db_->value("SELECT status FROM users WHERE id = 1"), "offline");
}

TEST_F(Chat, ReauthenticatingAsAnotherUserReleasesTheFirst) {
  auto bob = login(2, "bob");
  auto client = login(1, "alice");
  expect_online(*bob, 1, "alice");
  // Sent on the open connection, since login() would make a new one. Bob must then see alice go
  // offline before carol comes online.
  client->send_text(auth(3));
  EXPECT_EQ(client->receive(), R"({"type":"auth_success","user_id":3,"username":"carol"})");
  EXPECT_EQ(bob->receive(), R"({"status":"offline","type":"presence","user_id":1})");
  expect_online(*bob, 3, "carol");
  EXPECT_EQ(db_->value("SELECT status FROM users WHERE id = 1"), "offline");

  bob->send_text(R"({"type":"typing","to":1,"is_typing":true})");
  bob->send_text(R"({"type":"typing","to":3,"is_typing":true})");
  // Both typing frames would look the same here, as they name the sender and not the recipient.
  // One wrongly delivered for alice would show up as a second copy, which the quiet check below
  // would catch.
  EXPECT_EQ(client->receive(), R"({"from":2,"is_typing":true,"type":"typing"})");
  EXPECT_TRUE(client->quiet_for(200ms)) << "messages for alice no longer reach carol's connection";
}

// One connection more than MAX_CONNECTIONS_PER_USER (10): the user's oldest
// is closed with 4409 and its reason, and the user stays online through the
// others; nobody is told anything. (Across processes too, as Cluster.Chat.)
TEST_F(Chat, AnEleventhConnectionOfAUserReplacesItsOldest) {
  auto bob = login(2, "bob");
  std::vector<std::unique_ptr<WsClient>> alice;
  for (int i = 0; i < 10; ++i) {
    alice.push_back(login(1, "alice"));
    // Each login is announced to bob, even when alice is already online. Leaving one unread would
    // shift his later checks by a frame.
    expect_online(*bob, 1, "alice");
  }
  // Ten connections are exactly the limit, so none may be closed yet; the eleventh login below is
  // the first to exceed it.
  for (auto& a : alice) EXPECT_FALSE(a->closed());
  alice.push_back(login(1, "alice"));
  expect_online(*bob, 1, "alice");
  EXPECT_TRUE(alice.front()->wait_closed());
  EXPECT_EQ(alice.front()->close_code(), 4409);
  EXPECT_EQ(alice.front()->close_reason(), "Replaced by a newer connection.");
  EXPECT_TRUE(wait_log(" closed: replaced by a newer connection of user 1 (MAX_CONNECTIONS_PER_USER is 10)."));
  // Starts at 1 because index 0 is the replaced connection. The other ten, the newest included,
  // must stay open.
  for (std::size_t i = 1; i < alice.size(); ++i) EXPECT_FALSE(alice[i]->closed()) << i;
  EXPECT_TRUE(bob->quiet_for(300ms)) << "alice is still online";
  EXPECT_EQ(status_of(1), "online");
  // Messages reach her newest connection.
  bob->send_text(R"({"type":"typing","to":1,"is_typing":true})");
  EXPECT_EQ(alice.back()->receive(), R"({"from":2,"is_typing":true,"type":"typing"})");
}
