// Clients that misbehave at the transport level: resets in the middle of a
// write, readers that stop reading, crowds that come and go. The server must
// keep serving everyone else and release what each connection held.
//
// Lines starting with "[ figures  ]" report what a test measured (memory of
// the server process); they are not asserted, since they depend on the build.

#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "e2e/chat_fixture.hpp"
#include "support/raw_socket.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

// The next reply that is not a presence broadcast.
std::optional<std::string> reply_to(WsClient& client) {
  while (auto got = client.receive(10s)) {
    if (got->find("\"type\":\"presence\"") == std::string::npos) return got;
  }
  return std::nullopt;
}

std::string direct(std::int64_t to, const std::string& body) {
  return R"({"type":"message","to":)" + std::to_string(to) + R"(,"encrypted_body":")" + body +
         R"(","nonce":"n"})";
}

}  // namespace

// These readers stop with many MiB sent their way: the queue bound is raised
// far above that, so that they are slow rather than cut, and the senders
// send them faster than a person could (each 64 KiB counts as a request).
class Faults : public ChatServerTest {
 protected:
  std::map<std::string, std::string> server_environment() override {
    return {{"MAX_QUEUE_BYTES", std::to_string(64 << 20)}, {"RATE_LIMIT", "0"}};
  }
};

TEST_F(Faults, ClientsThatResetMidWrite) {
  auto alice = login(1, "alice");
  const std::string big = secret_text(std::string(256 * 1024, 'r'));
  int stored = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The server is in the middle of writing to carol: she stopped reading
    // with several MiB queued for her, then her connection is reset.
    auto carol = login(3, "carol");
    expect_online(*alice, 3, "carol");
    carol->pause_reading();
    for (int i = 0; i < 40; ++i) alice->send_text(direct(3, big));
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(sent_id(alice->receive(20s))) << i;
    stored += 40;
    carol->reset();
    EXPECT_EQ(alice->receive(10s), R"({"status":"offline","type":"presence","user_id":3})");

    // Bob resets right behind a request, while its replies are being made.
    // Whether the request got in before the reset is up to the network; if it
    // did, it was stored and reached alice ahead of bob's offline presence.
    auto bob = login(2, "bob");
    expect_online(*alice, 2, "bob");
    bob->send_text(direct(1, secret_text("mid-request-" + std::to_string(round))));
    bob->reset();
    for (;;) {
      const auto got = alice->receive(10s);
      ASSERT_TRUE(got) << "no offline presence for bob";
      if (*got == R"({"status":"offline","type":"presence","user_id":2})") break;
      EXPECT_NE(got->find("\"type\":\"message\""), std::string::npos) << *got;
      ++stored;
    }

    // A client resets halfway through sending a frame.
    auto raw = RawSocket::connect(server_.port);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->upgrade(server_.port));
    const auto frame = ws_frame(0x81, std::string(100000, 'h'));
    ASSERT_TRUE(raw->send(std::string_view(frame).substr(0, frame.size() / 2)));
    raw->reset();

    // Everything the server held for them is let go; alice is served as before.
    EXPECT_TRUE(wait_connections(1)) << connections() << " connections left";
    EXPECT_TRUE(ping_pong(*alice, "after round " + std::to_string(round)));
  }
  EXPECT_TRUE(wait_status(2, "offline"));
  EXPECT_TRUE(wait_status(3, "offline"));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages"), stored);
  EXPECT_EQ(log().find("aborted"), std::string::npos) << log();
}

TEST_F(Faults, ANonReadingClientQueuesWhatIsSentToIt) {
  auto [alice, bob, carol] = login_three();
  carol->pause_reading();

  constexpr int batch = 200;
  constexpr std::size_t body_size = 64 * 1024;
  const std::string body = secret_text(std::string(body_size, 'q'));
  // The first batch fills the socket buffers; the second shows the queue.
  std::int64_t kib[3] = {rss(), 0, 0};
  for (int round = 1; round <= 2; ++round) {
    for (int i = 0; i < batch; ++i) bob->send_text(direct(3, body));
    for (int i = 0; i < batch; ++i) ASSERT_TRUE(sent_id(bob->receive(30s))) << i;
    kib[round] = rss();
    // The senders are not held back and everyone else is served.
    alice->send_text(R"({"type":"typing","to":2,"is_typing":true})");
    EXPECT_EQ(bob->receive(), R"({"from":1,"is_typing":true,"type":"typing"})");
  }
  const double per_message = static_cast<double>(kib[2] - kib[1]) * 1024.0 / batch;
  std::printf("[ figures  ] non-reading client: server RSS %lld -> %lld -> %lld KiB; "
              "%.0f bytes per queued %zu-byte message (%.2fx)\n",
              static_cast<long long>(kib[0]), static_cast<long long>(kib[1]),
              static_cast<long long>(kib[2]), per_message, body_size,
              per_message / static_cast<double>(body_size));
  RecordProperty("bytes_per_queued_message", static_cast<int>(per_message));

  carol->reset();
  EXPECT_EQ(alice->receive(10s), R"({"status":"offline","type":"presence","user_id":3})");
  EXPECT_TRUE(wait_connections(2));
  std::printf("[ figures  ] after the non-reading client left: RSS %lld KiB\n",
              static_cast<long long>(rss()));
}

TEST_F(Faults, ASlowReaderGetsEveryLargeMessageWholeAndInOrder) {
  auto [alice, bob, carol] = login_three();
  // More than the socket buffers hold: the server's writes to carol stop
  // midway through a frame and go on where they stopped once she reads.
  constexpr int count = 48;
  carol->pause_reading();
  std::vector<std::string> bodies;
  for (int i = 0; i < count; ++i) {
    bodies.push_back(secret_text(std::string(200 * 1024 + 7 * i, static_cast<char>('a' + i % 26))));
    bob->send_text(direct(3, bodies.back()));
  }
  for (int i = 0; i < count; ++i) ASSERT_TRUE(sent_id(bob->receive(30s))) << i;
  carol->resume_reading();
  for (int i = 0; i < count; ++i) {
    const auto got = reply_to(*carol);
    ASSERT_TRUE(got) << i;
    EXPECT_NE(got->find(R"("encrypted_body":")" + bodies[i] + R"(")"), std::string::npos)
        << "message " << i << " arrived damaged or out of order";
  }
}

TEST_F(Faults, IdleConnectionsCostLittle) {
  constexpr int count = 200;
  const auto before = rss();
  std::vector<std::unique_ptr<RawSocket>> silent;
  for (int i = 0; i < count; ++i) {
    silent.push_back(RawSocket::connect(server_.port));
    ASSERT_TRUE(silent.back());
  }
  ASSERT_TRUE(wait_connections(count));
  const auto with_silent = rss();
  std::vector<std::unique_ptr<WsClient>> idle;
  for (int i = 0; i < count; ++i) idle.push_back(connect());
  ASSERT_TRUE(wait_connections(2 * count));
  const auto with_idle = rss();
  // Nobody is timed out this soon.
  EXPECT_TRUE(silent.front()->still_open(500ms));
  EXPECT_FALSE(idle.front()->closed());
  std::printf("[ figures  ] per connection that never completes its handshake: %lld bytes; "
              "per idle WebSocket connection: %lld bytes\n",
              static_cast<long long>((with_silent - before) * 1024 / count),
              static_cast<long long>((with_idle - with_silent) * 1024 / count));
  silent.clear();
  idle.clear();
  EXPECT_TRUE(wait_connections(0));
  EXPECT_EQ(log().find("Connection error"), std::string::npos) << log();
}

TEST_F(Faults, CrowdsComeAndGo) {
  constexpr int workers = 4;
  constexpr int max_rounds = 150;  // per worker
  const auto stop_at = std::chrono::steady_clock::now() + 6s;
  for (int w = 0; w < workers; ++w) db_->add_user(100 + w, "crowd" + std::to_string(w));
  auto alice = login(1, "alice");  // watches them all
  const std::string body = secret_text("crowd-body-5e1f");

  std::vector<std::string> auths;
  for (int w = 0; w < workers; ++w) auths.push_back(auth(100 + w));

  std::atomic<int> connections_made{0}, failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      const std::string& auth = auths[w];
      for (int round = 0; round < max_rounds && std::chrono::steady_clock::now() < stop_at; ++round) {
        auto client = WsClient::connect(server_.port);
        if (!client) {
          ++failures;
          continue;
        }
        ++connections_made;
        client->send_text(auth);
        // Others' presence may come first: it is sent to a connection as soon
        // as it is authenticated, a moment before its auth_success.
        const auto reply = reply_to(*client);
        if (!reply || reply->find("auth_success") == std::string::npos) {
          ++failures;
          continue;
        }
        if (round % 2 == 0) {
          client->send_text(direct(1, body));
          if (!sent_id(reply_to(*client))) ++failures;
        }
        switch (round % 3) {  // three ways to leave
          case 0:
            client->close();
            client->wait_closed();
            break;
          case 1:
            client->reset();
            break;
          default:
            break;  // dropped without a closing handshake
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(connections_made.load(), workers);

  // Every connection is released and every crowd user ends offline.
  EXPECT_TRUE(wait_connections(1)) << connections() << " connections left";
  for (int w = 0; w < workers; ++w) EXPECT_TRUE(wait_status(100 + w, "offline")) << w;
  // The last presence alice heard of each of them is "offline".
  std::map<std::string, std::string> last;
  const std::regex presence(R"re(\{"status":"(\w+)","type":"presence","user_id":(\d+)(,.*)?\})re");
  while (auto got = alice->receive(1s)) {
    std::smatch m;
    if (std::regex_match(*got, m, presence)) last[m[2]] = m[1];
  }
  for (int w = 0; w < workers; ++w) EXPECT_EQ(last[std::to_string(100 + w)], "offline") << w;

  // The server still answers newcomers.
  auto bob = login(2, "bob");
  bob->send_text(direct(1, body));
  EXPECT_TRUE(sent_id(bob->receive()));
  EXPECT_EQ(log().find("aborted"), std::string::npos);
  std::printf("[ figures  ] %d connections came and went\n", connections_made.load());
}
