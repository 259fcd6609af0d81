// How a connection's end, a user's status and the server's own end interleave.
// Each race is forced: the test holds a table lock so that a handler or a
// status write waits at a known point, and resets or closes clients there.

#include <signal.h>

#include <map>
#include <regex>

#include "e2e/chat_fixture.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

std::string offline(std::int64_t user) {
  return R"({"status":"offline","type":"presence","user_id":)" + std::to_string(user) + "}";
}

std::string online(std::int64_t user, const std::string& name) {
  return R"({"status":"online","type":"presence","user_id":)" + std::to_string(user) +
         R"(,"username":")" + name + "\"}";
}

std::string direct(std::int64_t to, const std::string& body) {
  return R"({"type":"message","to":)" + std::to_string(to) + R"(,"encrypted_body":")" + body +
         R"(","nonce":"n"})";
}

// The last presence status each user was announced with, from everything the
// client receives until it has been quiet for a while.
std::map<std::int64_t, std::string> last_presence(WsClient& client) {
  static const std::regex presence(R"re(\{"status":"(\w+)","type":"presence","user_id":(\d+)(,.*)?\})re");
  std::map<std::int64_t, std::string> last;
  while (auto got = client.receive(1s)) {
    std::smatch m;
    if (std::regex_match(*got, m, presence)) last[std::stoll(m[2])] = m[1];
  }
  return last;
}

}  // namespace

using Lifecycle = ChatServerTest;

// A client resets while its "auth" waits for the database: the writer fails
// on the next thing sent to the connection, and the request is still in hand.
// The clean-up waits for it, so the user it bound goes offline again, and
// nothing is stamped delivered to the dead connection meanwhile.
TEST_F(Lifecycle, ARequestInFlightFinishesBeforeTheCleanUp) {
  auto alice = login(1, "alice");
  auto carol = login(3, "carol");
  expect_online(*alice, 3, "carol");

  auto lock = db_->lock_tables("users WRITE");
  carol->send_text(auth(2));  // switch to bob: waits at the name lookup
  ASSERT_TRUE(db_->wait_blocked("SELECT username"));
  carol->reset();
  alice->send_text(R"({"type":"typing","to":3,"is_typing":true})");
  // The failed write closes the transport at once.
  ASSERT_TRUE(wait_connections(1)) << connections() << " connections";

  // A message for carol, whose writer is gone. Its insert locks carol's
  // users row, so it is stored once the table is free again, beside the
  // authentication it waited with; either way it finds no live writer.
  alice->send_text(direct(3, secret_text("to-a-dead-writer")));
  lock->release();
  std::optional<std::int64_t> id;
  std::vector<std::string> presence;
  while (!id || presence.size() < 3) {
    const auto got = alice->receive(10s);
    ASSERT_TRUE(got) << presence.size() << " presence frames";
    if (const auto sent = sent_id(got)) id = sent;
    else presence.push_back(*got);
  }
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages WHERE delivered_at IS NOT NULL AND id = " +
                       std::to_string(*id)),
            0)
      << "queued for a writer that had already stopped";
  EXPECT_EQ(presence, (std::vector<std::string>{offline(3), online(2, "bob"), offline(2)}))
      << "the connection's end releases the user it bound";
  EXPECT_TRUE(wait_status(2, "offline"));
  EXPECT_TRUE(wait_status(3, "offline"));
  EXPECT_TRUE(wait_log("User 2 disconnected and set offline."));

  // Nobody holds user 2 now: a message to bob is stored, not delivered.
  alice->send_text(direct(2, secret_text("for-nobody")));
  const auto later = sent_id(alice->receive());
  ASSERT_TRUE(later);
  EXPECT_EQ(db_->value("SELECT delivered_at FROM messages WHERE id = " + std::to_string(*later)),
            std::nullopt);
}

// A client sets "away" while the users table is busy and vanishes: its
// clean-up comes after the "away", so the user ends offline, announced last.
TEST_F(Lifecycle, AStatusChangeInFlightComesBeforeTheOffline) {
  auto alice = login(1, "alice");
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");

  auto lock = db_->lock_tables("users READ");
  bob->send_text(R"({"type":"presence","status":"away"})");
  ASSERT_TRUE(db_->wait_blocked("UPDATE users SET status"));
  bob->reset();
  EXPECT_TRUE(alice->quiet_for(300ms));
  lock->release();
  EXPECT_EQ(alice->receive(10s), R"({"status":"away","type":"presence","user_id":2})");
  EXPECT_EQ(alice->receive(10s), offline(2));
  EXPECT_TRUE(wait_status(2, "offline"));
  EXPECT_TRUE(alice->quiet_for(300ms));
  EXPECT_EQ(status_of(2), "offline");
}

// A reload under load: the old connection's offline write waits for the
// table while the new connection authenticates. The online comes last, in
// the database and in what others are told.
TEST_F(Lifecycle, AReconnectWhileTheOfflineWriteWaitsEndsOnline) {
  auto alice = login(1, "alice");
  auto old_bob = login(2, "bob");
  expect_online(*alice, 2, "bob");

  auto lock = db_->lock_tables("users READ");
  old_bob->close();
  ASSERT_TRUE(db_->wait_blocked("UPDATE users SET status = 'offline'"));
  auto new_bob = connect();
  new_bob->send_text(auth(2));
  EXPECT_TRUE(new_bob->quiet_for(300ms)) << "its online write waits behind the offline one";
  lock->release();
  EXPECT_EQ(new_bob->receive(10s), R"({"type":"auth_success","user_id":2,"username":"bob"})");
  const auto last = last_presence(*alice);
  EXPECT_EQ(last.at(2), "online");
  EXPECT_EQ(status_of(2), "online");

  // Bob is reachable through the new connection.
  alice->send_text(R"({"type":"typing","to":2,"is_typing":true})");
  EXPECT_EQ(new_bob->receive(), R"({"from":1,"is_typing":true,"type":"typing"})");
}

// A status write that fails is retried until it succeeds: a user who left
// does not stay "online" because the database refused one statement.
TEST_F(Lifecycle, AFailedStatusWriteIsRetried) {
  db_->exec("CREATE TABLE fault (fail_offline TINYINT NOT NULL)");
  db_->exec("INSERT INTO fault VALUES (1)");
  db_->exec(
      "CREATE TRIGGER users_fault BEFORE UPDATE ON users FOR EACH ROW "
      "IF NEW.status = 'offline' AND (SELECT fail_offline FROM fault) THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected failure'; END IF");
  auto alice = login(1, "alice");
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");

  bob->close();
  // The announcement follows the first attempt, as it always has.
  EXPECT_EQ(alice->receive(10s), offline(2));
  EXPECT_EQ(status_of(2), "online") << "the first attempt failed";
  db_->exec("UPDATE fault SET fail_offline = 0");
  EXPECT_TRUE(wait_status(2, "offline", 20s)) << "the write was not retried";
  EXPECT_TRUE(alice->quiet_for(300ms)) << "a retry announces nothing again";
}

// Closing the newer of two connections of one user moves the user to the
// older one: nobody is told, nothing is stored, messages reach the older one.
TEST_F(Lifecycle, AUserWithAnotherLiveConnectionStaysOnline) {
  auto bob = login(2, "bob");
  auto older = login(1, "alice");
  expect_online(*bob, 1, "alice");
  auto newer = login(1, "alice");
  expect_online(*bob, 1, "alice");

  newer->close();
  ASSERT_TRUE(newer->wait_closed());
  EXPECT_TRUE(bob->quiet_for(300ms)) << "alice is still online through her older connection";
  EXPECT_EQ(status_of(1), "online");
  EXPECT_EQ(log().find("User 1 disconnected"), std::string::npos);

  bob->send_text(direct(1, secret_text("to-the-older-one")));
  const auto id = sent_id(bob->receive());
  ASSERT_TRUE(id);
  const auto forwarded = older->receive();
  ASSERT_TRUE(forwarded);
  EXPECT_NE(forwarded->find("\"message_id\":" + std::to_string(*id)), std::string::npos);
  EXPECT_TRUE(wait_log("Message " + std::to_string(*id) + " routed"));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages WHERE delivered_at IS NOT NULL"), 1);

  older->close();
  EXPECT_EQ(bob->receive(), offline(1));
  EXPECT_TRUE(wait_status(1, "offline"));
}

// Each 64 KiB of a message counts as a request: 48 MiB is far over the rate,
// which is not what this is about.
class LargeMessages : public ChatServerTest {
 protected:
  std::map<std::string, std::string> server_environment() override { return {{"RATE_LIMIT", "0"}}; }
};

TEST_F(LargeMessages, ALargeMessageDoesNotPinItsBuffer) {
  auto alice = login(1, "alice");
  const auto before = rss();
  alice->send_binary(std::string(48 << 20, 'b'));
  // Slow builds (the sanitizers) take a while over 48 MiB.
  ASSERT_TRUE(ping_pong(*alice, "after binary", 60s));
  // Over MAX_MESSAGE_BYTES: dropped as it is read, never held.
  alice->send_text(std::string(48 << 20, '{'));
  EXPECT_EQ(alice->receive(60s), error("Message too large."));
  ASSERT_TRUE(ping_pong(*alice, "after text", 60s));
  const auto after = rss();
  std::printf("[ figures  ] server RSS %lld KiB before two 48 MiB messages, %lld KiB after\n",
              static_cast<long long>(before), static_cast<long long>(after));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators keep freed memory by design.
  EXPECT_LT(after - before, 16 * 1024) << "KiB kept after the messages were dealt with";
#endif
}

class Shutdown : public ChatServerTest {
 protected:
  void restart_with(std::map<std::string, std::string> extra) {
    server_ = start_server(db_->url(), secret, std::move(extra));
  }
};

// Authenticated, unauthenticated and busy connections: each busy one
// finishes its request and gets its reply, then every connection is closed
// with "going away", every user is set offline, and the process exits 0.
TEST_F(Shutdown, FinishesRequestsClosesConnectionsAndSetsUsersOffline) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    if (signal_number == SIGINT) restart_with({});
    auto [alice, bob, carol] = login_three();
    auto anonymous = connect();
    ASSERT_TRUE(wait_connections(4));

    auto lock = db_->lock_tables("users READ");
    carol->send_text(R"({"type":"presence","status":"away"})");
    ASSERT_TRUE(db_->wait_blocked("UPDATE users SET status"));
    server_.process->signal(signal_number);
    EXPECT_TRUE(wait_log("INFO  wrenspeak_server] Shutdown requested, closing 4 connections."));
    // The idle ones close at once, with "going away".
    for (auto* client : {alice.get(), bob.get(), anonymous.get()}) {
      EXPECT_TRUE(client->wait_closed(10s));
      EXPECT_EQ(client->close_code(), 1001);
    }
    EXPECT_FALSE(carol->closed()) << "its request is still in hand";
    EXPECT_TRUE(server_.process->running());
    lock->release();
    EXPECT_TRUE(carol->wait_closed(10s));
    EXPECT_EQ(carol->close_code(), 1001);
    EXPECT_EQ(server_.process->wait_exit(20s), 0);
    EXPECT_TRUE(wait_log("INFO  wrenspeak_server] Shutdown complete."));
    for (int user : {1, 2, 3}) EXPECT_EQ(status_of(user), "offline") << user;
    // No new connection was taken meanwhile.
    EXPECT_FALSE(WsClient::connect(server_.port));
  }
}

TEST_F(Shutdown, ATimeoutCutsWhatIsLeftAndASecondSignalEndsAtOnce) {
  restart_with({{"SHUTDOWN_TIMEOUT", "0.5"}});
  auto alice = login(1, "alice");
  {
    auto lock = db_->lock_tables("users READ");
    alice->send_text(R"({"type":"presence","status":"away"})");
    ASSERT_TRUE(db_->wait_blocked("UPDATE users SET status"));
    server_.process->signal(SIGTERM);
    EXPECT_EQ(server_.process->wait_exit(10s), 0);
    EXPECT_TRUE(wait_log("WARN  wrenspeak_server] Shutdown timed out, 1 connections cut."));
  }

  for (const auto& [signal_number, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(signal_number);
    restart_with({});
    auto bob = login(2, "bob");
    auto lock = db_->lock_tables("users READ");
    bob->send_text(R"({"type":"presence","status":"away"})");
    ASSERT_TRUE(db_->wait_blocked("UPDATE users SET status"));
    server_.process->signal(signal_number);
    ASSERT_TRUE(wait_log("Shutdown requested"));
    server_.process->signal(signal_number);
    EXPECT_EQ(server_.process->wait_exit(10s), status);
  }
}

// After SIGKILL with live connections, a restart on the same port binds at
// once, and the statuses the dead process left are reset.
TEST_F(Shutdown, ARestartAfterAKillBindsAtOnceAndResetsPresence) {
  auto [alice, bob, carol] = login_three();
  db_->add_user(4, "dave");
  db_->exec("UPDATE users SET status = 'away' WHERE id = 4");
  ASSERT_TRUE(wait_status(3, "online"));
  const auto port = server_.port;
  server_.process->kill();

  ServerProcess restarted({{"DATABASE_URL", db_->url()},
                           {"JWT_SECRET", secret},
                           {"WS_HOST", "127.0.0.1"},
                           {"WS_PORT", std::to_string(port)},
                           {"WRENSPEAK_LOG", "info"}});
  ASSERT_TRUE(restarted.wait_for_output("Awaiting connections", 40s)) << restarted.output();
  const auto out = restarted.output();
  EXPECT_NE(out.find("INFO  wrenspeak_server] Reset 4 stale presence statuses."), std::string::npos)
      << out;
  EXPECT_LT(out.find("Reset 4 stale"), out.find("WebSocket server running"));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM users WHERE status <> 'offline'"), 0);

  // A clean start has nothing to reset and says nothing about it.
  restarted.signal(SIGTERM);
  EXPECT_EQ(restarted.wait_exit(20s), 0);
  auto again = start_server(db_->url(), secret);
  EXPECT_EQ(again.process->output().find("stale presence"), std::string::npos);
}
