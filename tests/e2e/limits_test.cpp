// What one client may cost the server: each limit met by a client that goes
// over it, what that client sees, the log line and the metric, and an honest
// client on the same server served all the while.

#include <sys/socket.h>

#include <regex>
#include <set>

#include "e2e/chat_fixture.hpp"
#include "support/raw_socket.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

std::string direct(std::int64_t to, const std::string& body) {
  return R"({"type":"message","to":)" + std::to_string(to) + R"(,"encrypted_body":")" + body +
         R"(","nonce":"n"})";
}

// The code a close frame carries.
int close_code(const ServerFrame& frame) {
  if (frame.opcode != 0x8 || frame.payload.size() < 2) return -1;
  return (static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]);
}

// The next frame that is not a ping.
std::optional<ServerFrame> next_but_pings(RawSocket& raw, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto frame = raw.read_frame(left);
    if (!frame || frame->opcode != 0x9) return frame;
  }
}

// The typing indicator from one honest client reaches the other.
void typing_reaches(WsClient& from, std::int64_t from_id, WsClient& to, std::int64_t to_id) {
  from.send_text(R"({"type":"typing","to":)" + std::to_string(to_id) + R"(,"is_typing":true})");
  auto got = to.receive();
  while (got && got->find(R"("type":"presence")") != std::string::npos) got = to.receive();
  EXPECT_EQ(got, R"({"from":)" + std::to_string(from_id) + R"(,"is_typing":true,"type":"typing"})");
}

class WithMetrics : public ChatServerTest {
 protected:
  std::map<std::string, std::string> server_environment() override {
    metrics_port_ = free_port();
    auto environment = limits();
    environment["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metrics_port_);
    return environment;
  }
  virtual std::map<std::string, std::string> limits() = 0;
};

class QueueBound : public WithMetrics {
 protected:
  std::map<std::string, std::string> limits() override {
    return {{"MAX_QUEUE_BYTES", std::to_string(256 * 1024)}, {"MAX_MESSAGE_BYTES", std::to_string(64 * 1024)}};
  }
};

class TimeLimits : public WithMetrics {
 protected:
  std::map<std::string, std::string> limits() override {
    return {{"HANDSHAKE_TIMEOUT", "1"}, {"AUTH_TIMEOUT", "1.5"}, {"PING_INTERVAL", "0.5"}, {"IDLE_TIMEOUT", "2"}};
  }

  // An upgraded raw connection, authenticated as `user` unless it is 0.
  std::unique_ptr<RawSocket> raw_client(std::int64_t user) {
    auto raw = RawSocket::connect(server_.port);
    EXPECT_TRUE(raw && raw->upgrade(server_.port));
    if (raw && user) {
      raw->send(ws_frame(0x81, auth(user)));
      const auto reply = next_but_pings(*raw, 5s);
      EXPECT_TRUE(reply && reply->payload.find("auth_success") != std::string::npos);
    }
    return raw;
  }
};

// A client whose receive window is closed: its queue grows to the bound and
// the connection is cut. What was sent to it is stored, and comes back to it
// through sync once it returns.
TEST_F(QueueBound, AClientThatDoesNotReadIsCutAtItsQueueBound) {
  auto [alice, bob, carol] = login_three();
  carol->pause_reading();
  const std::string body = secret_text(std::string(60 * 1024, 'q'));
  std::set<std::int64_t> stored;
  bool cut = false;
  for (int i = 0; i < 2000 && !cut; ++i) {
    bob->send_text(direct(3, body));
    for (;;) {
      const auto got = bob->receive(20s);
      ASSERT_TRUE(got) << "no reply to message " << i;
      if (*got == R"({"status":"offline","type":"presence","user_id":3})") {
        cut = true;
        continue;
      }
      const auto id = sent_id(got);
      ASSERT_TRUE(id) << *got;
      stored.insert(*id);
      break;
    }
  }
  ASSERT_TRUE(cut) << "carol was never cut";
  EXPECT_TRUE(wait_log("INFO  wrenspeak_server::server] Connection "));
  EXPECT_NE(log().find(" closed: its outbound queue would pass 262144 bytes."), std::string::npos) << log();
  expect_sample(R"(wrenspeak_connections_closed_total{reason="queue_full"})", 1);
  typing_reaches(*alice, 1, *bob, 2);
  carol->resume_reading();
  EXPECT_TRUE(carol->wait_closed(10s));
  EXPECT_TRUE(wait_status(3, "offline"));

  // Back again, carol catches up on every message that was stored for her.
  carol = login(3, "carol");
  std::set<std::int64_t> synced;
  std::int64_t cursor = 0;
  for (bool more = true; more;) {
    carol->send_text(R"({"type":"sync","message_id":)" + std::to_string(cursor) + "}");
    for (;;) {
      const auto got = carol->receive(20s);
      ASSERT_TRUE(got);
      static const std::regex done(R"(\{"last_id":(\d+),"more":(true|false),"type":"sync_done"\})");
      static const std::regex id(R"("message_id":(\d+))");
      std::smatch m;
      if (std::regex_match(*got, m, done)) {
        cursor = std::stoll(m[1]);
        more = m[2] == "true";
        break;
      }
      if (got->find(R"("type":"presence")") != std::string::npos) continue;
      ASSERT_TRUE(std::regex_search(*got, m, id)) << *got;
      synced.insert(std::stoll(m[1]));
    }
  }
  EXPECT_EQ(synced, stored);
}

TEST_F(TimeLimits, ATcpConnectionThatNeverUpgradesIsClosed) {
  auto alice = login(1, "alice");
  auto silent = RawSocket::connect(server_.port);
  ASSERT_TRUE(silent);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent->wait_closed(4s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_TRUE(wait_log(" closed: no upgrade request within 1 s."));
  expect_sample(R"(wrenspeak_connections_closed_total{reason="handshake_timeout"})", 1);
  EXPECT_EQ(log().find("WebSocket handshake failed"), std::string::npos) << log();
  EXPECT_TRUE(ping_pong(*alice, "still here"));
}

// Not authenticated in time: a close frame with 1008; nothing more of the
// connection is read, and its socket is closed five seconds on.
TEST_F(TimeLimits, AConnectionThatDoesNotAuthenticateIsClosed) {
  auto alice = login(1, "alice");
  auto stranger = raw_client(0);
  const auto frame = next_but_pings(*stranger, 4s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(close_code(*frame), 1008);
  EXPECT_TRUE(wait_log(" closed: not authenticated within 1.5 s."));
  expect_sample(R"(wrenspeak_connections_closed_total{reason="auth_timeout"})", 1);
  EXPECT_TRUE(ping_pong(*alice, "still here"));
  EXPECT_TRUE(wait_connections(1, 10s));
}

// A client that closes but keeps its socket open: answered, then cut after
// five seconds.
TEST_F(TimeLimits, AClientThatDoesNotFinishTheCloseHandshakeIsCut) {
  auto alice = login(1, "alice");
  auto closer = raw_client(3);
  ASSERT_TRUE(closer->send(ws_frame(0x88, std::string("\x03\xe8", 2))));
  const auto frame = next_but_pings(*closer, 4s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(close_code(*frame), 1000);
  const auto closed_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_.process->wait_for_output(" closed: the close handshake was not finished within 5 s.", 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, 4500ms);
  expect_sample(R"(wrenspeak_connections_closed_total{reason="close_timeout"})", 1);
  EXPECT_TRUE(wait_connections(1, 10s));
  EXPECT_TRUE(ping_pong(*alice, "still here"));
}

// A silent connection is pinged; one that answers nothing, not even the
// pings, is closed. An honest client answers them and stays.
TEST_F(TimeLimits, ASilentConnectionIsPingedThenClosed) {
  auto alice = login(1, "alice");
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");
  auto mute = raw_client(3);
  expect_online(*alice, 3, "carol");
  const auto ping = mute->read_frame(3s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->opcode, 0x9);
  const auto frame = next_but_pings(*mute, 4s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(close_code(*frame), 1008);
  // Let go when the server decided, not when the close handshake ends: the
  // others hear of it while the closed connection's socket is still held
  // (it has 5 s to answer the close, and does not).
  EXPECT_EQ(alice->receive(), R"({"status":"offline","type":"presence","user_id":3})");
  EXPECT_EQ(connections(), 3u) << "the close handshake was over before the user was let go";
  EXPECT_TRUE(wait_log(" closed: nothing received for 2 s."));
  expect_sample(R"(wrenspeak_connections_closed_total{reason="idle_timeout"})", 1);
  EXPECT_TRUE(wait_status(3, "offline"));
  EXPECT_TRUE(wait_connections(2, 10s));
  // alice and bob said nothing for as long, but answered the pings.
  EXPECT_FALSE(alice->closed());
  typing_reaches(*alice, 1, *bob, 2);
}

class ConnectionCount : public WithMetrics {
 protected:
  std::map<std::string, std::string> limits() override { return {{"MAX_CONNECTIONS", "2"}}; }
};

TEST_F(ConnectionCount, AConnectionOverTheLimitIsAnswered503) {
  auto alice = login(1, "alice");
  auto second = RawSocket::connect(server_.port);
  ASSERT_TRUE(second && second->upgrade(server_.port));
  auto third = RawSocket::connect(server_.port);
  ASSERT_TRUE(third);
  ASSERT_TRUE(third->send(ws_upgrade_request(server_.port)));
  std::string answer;
  char chunk[1024];
  while (!third->still_open(3s)) {
    const auto n = ::recv(third->fd(), chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
  EXPECT_TRUE(third->wait_closed(3s));
  EXPECT_TRUE(wait_log("Refused 1 connections: 2 are open, MAX_CONNECTIONS is 2."));
  expect_sample(R"(wrenspeak_connections_refused_total{reason="max_connections"})", 1);
  expect_sample("wrenspeak_accept_errors_total", 0);
  EXPECT_TRUE(ping_pong(*alice, "still here"));

  // A place that comes free is taken again.
  second.reset();
  ASSERT_TRUE(wait_connections(1));
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");
}

class RequestRate : public WithMetrics {
 protected:
  // Thirteen requests' worth (an auth costs ten), then one every hundred
  // seconds: none within the test.
  std::map<std::string, std::string> limits() override { return {{"RATE_LIMIT", "0.01"}, {"RATE_BURST", "13"}}; }
};

TEST_F(RequestRate, RequestsOverTheRateAreRefusedAndAConnectionThatStaysOverIsClosed) {
  auto alice = login(1, "alice");  // an auth: ten requests' worth
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");
  for (int i = 0; i < 3; ++i) {
    alice->send_text(R"({"type":"bogus"})");
    EXPECT_EQ(alice->receive(), error("Unknown message type: bogus")) << i;
  }
  alice->send_text(R"({"type":"bogus"})");
  EXPECT_EQ(alice->receive(), error("Too many requests."));
  // A typing indicator over the rate is dropped without a word, and so is a ping.
  alice->send_text(R"({"type":"typing","to":2,"is_typing":true})");
  alice->ping("over");
  EXPECT_FALSE(alice->receive_pong(300ms));
  EXPECT_TRUE(alice->quiet_for(0ms));
  EXPECT_TRUE(bob->quiet_for(0ms));
  // Each connection has a bucket of its own.
  bob->send_text(R"({"type":"typing","to":1,"is_typing":true})");
  EXPECT_EQ(alice->receive(), R"({"from":2,"is_typing":true,"type":"typing"})");

  // Still over the rate ten seconds on: closed with 1008.
  const auto started = std::chrono::steady_clock::now();
  while (!alice->closed() && std::chrono::steady_clock::now() - started < 15s) {
    alice->send_text(R"({"type":"bogus"})");
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_TRUE(alice->wait_closed(5s));
  EXPECT_EQ(alice->close_code(), 1008);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
  EXPECT_TRUE(wait_log(" closed: over the request rate for 10 s."));
  expect_sample(R"(wrenspeak_connections_closed_total{reason="rate_limit"})", 1);
  // Nothing of a connection ended by a limit is read any more, its answer to
  // the close included: its socket goes when the 5 s to answer are up.
  EXPECT_EQ(bob->receive(10s), R"({"status":"offline","type":"presence","user_id":1})");
}

TEST_F(RequestRate, AFloodIsReadAtTheRateNotAsFastAsItIsSent) {
  auto alice = login(1, "alice");
  for (int i = 0; i < 3; ++i) alice->send_text(R"({"type":"bogus"})");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(alice->receive(), error("Unknown message type: bogus"));
  // Fifty at once, all over the rate: after the first refusal the rest waits
  // half a second per request (the rate allows none), so a second brings at
  // most three answers however fast the machine is.
  for (int i = 0; i < 50; ++i) alice->send_text(R"({"type":"bogus"})");
  const auto started = std::chrono::steady_clock::now();
  int answers = 0;
  while (std::chrono::steady_clock::now() - started < 1s) {
    if (const auto frame = alice->receive(100ms)) {
      EXPECT_EQ(*frame, error("Too many requests."));
      ++answers;
    }
  }
  EXPECT_GE(answers, 1);
  EXPECT_LE(answers, 3);
}

class MessageSize : public WithMetrics {
 protected:
  std::map<std::string, std::string> limits() override { return {{"MAX_MESSAGE_BYTES", "4096"}}; }
};

// A message over MAX_MESSAGE_BYTES is read and dropped as it comes, answered
// with its error, and the connection goes on; one of exactly the limit is a
// message like any other.
TEST_F(MessageSize, AMessageOverTheLimitIsRefusedAndTheConnectionGoesOn) {
  auto bob = login(2, "bob");
  auto raw = RawSocket::connect(server_.port);
  ASSERT_TRUE(raw && raw->upgrade(server_.port));
  raw->send(ws_frame(0x81, auth(1)));
  ASSERT_TRUE(next_but_pings(*raw, 5s));  // auth_success
  EXPECT_EQ(bob->receive(), R"({"status":"online","type":"presence","user_id":1,"username":"alice"})");
  // The whole text message, as sent, of `size` bytes.
  const auto message_of = [&](std::size_t size) {
    const std::string head = R"({"type":"message","to":2,"nonce":"n","encrypted_body":")", tail = R"("})";
    return head + secret_text(std::string(size - head.size() - tail.size(), 'm')) + tail;
  };
  const std::string too_large = error("Message too large.");
  struct Case {
    const char* name;
    std::string bytes;
    bool stored;
  };
  const std::string in_parts = message_of(8192);
  const Case cases[] = {
      {"exactly the limit", ws_frame(0x81, message_of(4096)), true},
      {"one byte over", ws_frame(0x81, message_of(4097)), false},
      {"over it in fragments", ws_frame(0x01, in_parts.substr(0, 3000)) + ws_frame(0x00, in_parts.substr(3000, 3000)) +
                                   ws_frame(0x80, in_parts.substr(6000)),
       false},
      {"a large binary message", ws_frame(0x82, std::string(2 << 20, 'b')), false},
  };
  std::int64_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(raw->send(c.bytes));
    if (c.stored) {
      const auto reply = next_but_pings(*raw, 5s);
      ASSERT_TRUE(reply);
      EXPECT_TRUE(sent_id(reply->payload)) << reply->payload;
      ASSERT_TRUE(bob->receive());  // forwarded
      ++stored;
    } else if (c.bytes[0] == '\x81' || c.bytes[0] == '\x01') {
      const auto reply = next_but_pings(*raw, 5s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->payload, too_large);
    }
    // The connection goes on: its next request is answered.
    raw->send(ws_frame(0x81, R"({"type":"typing","to":2,"is_typing":true})"));
    EXPECT_EQ(bob->receive(), R"({"from":1,"is_typing":true,"type":"typing"})");
    EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages"), stored);
  }
  expect_sample("wrenspeak_messages_too_large_total", 3);
}

class WeighedRequests : public WithMetrics {
 protected:
  // Thirty requests' worth and next to no refill: an auth takes ten, and
  // what is left shows what each request costs.
  std::map<std::string, std::string> limits() override { return {{"RATE_LIMIT", "0.01"}, {"RATE_BURST", "30"}}; }
};

// Requests are weighed by what they cost the server, not counted: with
// twenty requests' worth left, four contact additions, six removals, ten
// syncs of an empty mailbox but three of one holding fifty messages (a
// sync costs two, and one more for every ten messages it read), one message
// of 160 KiB (one more for every 16 KiB) or twenty unknown requests go, and
// the next is refused.
TEST_F(WeighedRequests, EachRequestCostsWhatItTouches) {
  struct Case {
    std::string request;
    int allowed;
    int stored = 0;  // messages waiting for alice
  };
  const Case cases[] = {
      {R"({"type":"contact_add","user_id":2})", 4}, {R"({"type":"contact_remove","user_id":2})", 6},
      {R"({"type":"sync","message_id":0})", 10},    {R"({"type":"sync","message_id":0})", 3, 50},
      {direct(2, std::string(160 * 1024, 'w')), 1}, {R"({"type":"bogus"})", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60) + " with " + std::to_string(c.stored) + " stored");
    for (int i = 0; i < c.stored; ++i)
      db_->exec("INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce) VALUES (2, 1, 'b', 'n')");
    auto alice = login(1, "alice");  // a fresh bucket, ten of it spent
    for (int i = 0; i < c.allowed; ++i) {
      alice->send_text(c.request);
      auto reply = alice->receive();
      while (reply && reply->find(R"(,"type":"message"})") != std::string::npos) reply = alice->receive();
      ASSERT_TRUE(reply) << i;
      EXPECT_EQ(reply->find("Too many requests."), std::string::npos) << i << ": " << *reply;
    }
    alice->send_text(c.request);
    EXPECT_EQ(alice->receive(), error("Too many requests."));
  }
}

// However many connections one account has, its requests that take a pool
// connection of their own hold at most two of the pool's ten: ten syncs of
// bob held up by a lock on his row leave the pool to everyone else.
TEST_F(QueueBound, OneUserHoldsAtMostItsShareOfTheDatabasePool) {
  auto alice = login(1, "alice");
  std::vector<std::unique_ptr<WsClient>> bob;
  for (int i = 0; i < 10; ++i) bob.push_back(login(2, "bob"));
  auto locker = db_->another_connection();
  locker->exec("START TRANSACTION");
  locker->value("SELECT id FROM users WHERE id = 2 FOR UPDATE");
  for (auto& b : bob) b->send_text(R"({"type":"sync","message_id":0})");
  constexpr const char* sync_lock = "DO (SELECT COUNT(*) FROM users WHERE id = ? FOR UPDATE)";
  ASSERT_TRUE(db_->wait_running(sync_lock, 2));
  // Another user's messages are stored meanwhile, with eight connections free.
  for (int i = 0; i < 5; ++i) {
    alice->send_text(direct(3, "meanwhile"));
    auto reply = alice->receive(10s);
    while (reply && reply->find(R"("type":"presence")") != std::string::npos) reply = alice->receive(10s);
    ASSERT_TRUE(sent_id(reply)) << i << ": " << reply.value_or("(nothing)");
  }
  EXPECT_FALSE(db_->wait_running(sync_lock, 3, 300ms)) << "bob holds more than his share";
  locker->exec("COMMIT");
  for (auto& b : bob) {
    auto got = b->receive(20s);
    while (got && got->find("sync_done") == std::string::npos) got = b->receive(20s);
    EXPECT_TRUE(got) << "a sync never ended";
  }
}

}  // namespace
