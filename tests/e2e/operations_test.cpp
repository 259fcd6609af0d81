// The operations endpoint (METRICS_ADDR): its paths, what /metrics reports as
// clients come and go, and hostile HTTP, which must never reach the WebSocket
// side. Readiness across a database outage is in tests/restart/, a real
// Prometheus scraping the endpoint in tests/prometheus/.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <thread>

#include "e2e/chat_fixture.hpp"
#include "support/http_client.hpp"
#include "support/prometheus_process.hpp"
#include "support/raw_socket.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

const std::string exposition_type = "text/plain; version=0.0.4";

}  // namespace

class Operations : public ChatServerTest {
 protected:
  std::map<std::string, std::string> server_environment() override {
    metrics_port_ = free_port();
    // A reader that stops is shown queueing more than the default bound,
    // sent faster than the request rate allows large messages.
    return {{"METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port_)},
            {"MAX_QUEUE_BYTES", std::to_string(64 << 20)}, {"RATE_LIMIT", "0"}};
  }
};

TEST_F(Operations, PathsAnswerAsDocumented) {
  // The start-up line, before the WebSocket side announces itself.
  const auto out = log();
  const auto metrics_line = out.find("INFO  wrenspeak_server::server] Metrics listening on 127.0.0.1:" +
                                     std::to_string(metrics_port_) + ".\n");
  ASSERT_NE(metrics_line, std::string::npos) << out;
  EXPECT_LT(metrics_line, out.find("Awaiting connections")) << out;

  // Ready once the first database round trip is in.
  std::optional<HttpResponse> ready;
  for (int i = 0; i < 100 && !(ready && ready->status == 200); ++i) {
    if (i) std::this_thread::sleep_for(50ms);
    ready = http_get(metrics_port_, "/readyz");
  }
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;
  EXPECT_EQ(ready->body, "ready\n");

  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string content_type;
    const char* body;  // nullptr: not checked here
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, "text/plain; charset=utf-8", "ok\n"},
      {"GET", "/metrics", 200, exposition_type, nullptr},
      {"GET", "/metrics?name[]=x", 200, exposition_type, nullptr},
      {"HEAD", "/metrics", 200, exposition_type, ""},
      {"GET", "/", 404, "text/plain; charset=utf-8", "not found\n"},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8", "not found\n"},
      {"GET", "/readyz/x", 404, "text/plain; charset=utf-8", "not found\n"},
      {"POST", "/metrics", 405, "text/plain; charset=utf-8", "method not allowed\n"},
      {"DELETE", "/healthz", 405, "text/plain; charset=utf-8", "method not allowed\n"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.method) + " " + c.path;
    auto r = http_request(metrics_port_, c.method, c.path);
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, c.status) << name;
    EXPECT_EQ(r->headers["content-type"], c.content_type) << name;
    if (c.body) {
      EXPECT_EQ(r->body, c.body) << name;
    }
    if (c.status == 405) {
      EXPECT_EQ(r->headers["allow"], "GET, HEAD") << name;
    }
    if (std::string_view(c.method) == "HEAD") {
      EXPECT_GT(std::stoul(r->headers["content-length"]), 1000u) << name;
    }
  }
}

TEST_F(Operations, MetricsFollowTheChat) {
  auto three = login_three();
  // A fourth connection is refused twice: a bad token, then an unknown user.
  auto stranger = connect();
  stranger->send_text(R"({"type":"auth","token":"a.b.c"})");
  EXPECT_EQ(stranger->receive(), error("Invalid or expired token."));
  stranger->send_text(auth(99));
  EXPECT_EQ(stranger->receive(), error("User not found."));
  // alice writes to bob (online) and to user 77 (offline).
  three.alice->send_text(R"({"type":"message","to":2,"encrypted_body":"x","nonce":"n"})");
  EXPECT_TRUE(three.alice->receive());
  EXPECT_TRUE(three.bob->receive());
  three.alice->send_text(R"({"type":"message","to":77,"encrypted_body":"x","nonce":"n"})");
  EXPECT_TRUE(three.alice->receive());

  expect_sample("wrenspeak_connections", 4);
  expect_sample("wrenspeak_authenticated_connections", 3);
  expect_sample("wrenspeak_bound_users", 3);
  expect_sample("wrenspeak_messages_stored_total", 2);
  expect_sample("wrenspeak_messages_forwarded_total", 1);
  expect_sample("wrenspeak_messages_failed_total", 0);
  expect_sample(R"(wrenspeak_auth_failures_total{reason="token"})", 1);
  expect_sample(R"(wrenspeak_auth_failures_total{reason="user"})", 1);
  // In: three logins, two refused ones, two messages. Out: three
  // auth_success, three presence, two errors, two message_sent, one message.
  expect_sample("wrenspeak_frames_received_total", 7);
  expect_sample("wrenspeak_frames_sent_total", 11);
  expect_sample("wrenspeak_accept_errors_total", 0);
  // The one to user 77, who has no row to take, is made once more, waiting.
  expect_sample(R"(wrenspeak_db_statement_duration_seconds_count{statement="message_insert"})", 3);
  expect_sample(R"(wrenspeak_db_pool_connections{state="in_use"})", 0);
  expect_sample("wrenspeak_db_pool_waiters", 0);
  expect_sample("wrenspeak_ready", 1);

  const auto text = scrape();
  EXPECT_GT(sample_value(text, "process_resident_memory_bytes").value_or(0), 1e6);
  EXPECT_GT(sample_value(text, "process_open_fds").value_or(0), 4);
  // Counted in clock ticks: a server this young may not have used one yet.
  EXPECT_GE(sample_value(text, "process_cpu_seconds_total").value_or(-1), 0);
  EXPECT_GE(sample_value(text, R"(wrenspeak_db_pool_connections{state="idle"})").value_or(0), 1);
  // Prometheus' own linter accepts the whole exposition.
  const auto check = run_promtool("check metrics", text);
  EXPECT_EQ(check.status, 0) << check.output << "\n" << text;

  // carol leaves: gauges fall, counters stay.
  three.carol->close();
  ASSERT_TRUE(three.carol->wait_closed());
  expect_sample("wrenspeak_connections", 3);
  expect_sample("wrenspeak_authenticated_connections", 2);
  expect_sample("wrenspeak_bound_users", 2);
  expect_sample("wrenspeak_messages_stored_total", 2);
}

TEST_F(Operations, QueueBytesShowAClientThatDoesNotRead) {
  auto alice = login(1, "alice");
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");
  bob->pause_reading();
  // Far more than the socket buffers between the server and bob can hold.
  constexpr std::size_t count = 12;
  const std::string body(1000 * 1000, 'b');  // under MAX_MESSAGE_BYTES
  for (std::size_t i = 0; i < count; ++i) {
    alice->send_text(R"({"type":"message","to":2,"encrypted_body":")" + body + R"(","nonce":"n"})");
    ASSERT_TRUE(alice->receive(20s));  // message_sent: stored and queued for bob
  }
  std::optional<double> total, largest;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    const auto text = scrape();
    total = sample_value(text, "wrenspeak_outbound_queue_bytes");
    largest = sample_value(text, "wrenspeak_outbound_queue_max_bytes");
    if (total && *total > 2e6) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  ASSERT_TRUE(total && largest);
  EXPECT_GT(*total, 2e6);
  EXPECT_LT(*total, static_cast<double>(count * (body.size() + 200)));
  // bob's queue holds it all; alice's is empty.
  EXPECT_EQ(*largest, *total);

  // Once bob's connection is gone its queue no longer counts.
  bob->reset();
  expect_sample("wrenspeak_outbound_queue_bytes", 0);
  expect_sample("wrenspeak_outbound_queue_max_bytes", 0);
}

TEST_F(Operations, HostileHttpClosesOnlyItsOwnConnection) {
  auto alice = login(1, "alice");
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");
  auto relay_works = [&](const std::string& when) {
    alice->send_text(R"({"type":"typing","to":2,"is_typing":true})");
    EXPECT_EQ(bob->receive(), R"({"from":1,"is_typing":true,"type":"typing"})") << when;
  };

  // Not HTTP, and a head over 8 KiB: answered once, then closed.
  struct Case {
    const char* name;
    std::string bytes;
    const char* status_line;
  };
  const Case cases[] = {
      {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 \r\n\r\n", 16),
       "HTTP/1.1 400 Bad Request\r\n"},
      {"request line garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"head over 8 KiB",
       "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"body over the limit",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(20000, 'b'),
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    auto raw = RawSocket::connect(metrics_port_);
    ASSERT_TRUE(raw) << c.name;
    raw->send(c.bytes);
    std::string answer;
    char chunk[4096];
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
      if (raw->still_open(100ms)) continue;
      const auto n = ::recv(raw->fd(), chunk, sizeof chunk, 0);
      if (n <= 0) closed = true;
      else answer.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(closed) << c.name;
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << c.name << ": " << answer;
    relay_works(c.name);
  }

  // Slow clients: one that stops half-way through its head, one that sends a
  // byte every 300 ms, and a crowd of idle ones past the endpoint's limit.
  const auto started = std::chrono::steady_clock::now();
  auto stalled = RawSocket::connect(metrics_port_);
  ASSERT_TRUE(stalled);
  stalled->send("GET /metrics HTTP/1.1\r\nHost: x\r\n");
  auto trickle = RawSocket::connect(metrics_port_);
  ASSERT_TRUE(trickle);
  std::vector<std::unique_ptr<RawSocket>> crowd;
  for (int i = 0; i < 70; ++i) {
    crowd.push_back(RawSocket::connect(metrics_port_));
    ASSERT_TRUE(crowd.back());
  }
  // The 64 seats are taken (the two slow ones hold two of them): at least
  // eight of the crowd are turned away at once.
  std::this_thread::sleep_for(500ms);
  std::size_t turned_away = 0;
  for (auto& c : crowd) turned_away += c->still_open(0ms) ? 0 : 1;
  EXPECT_GE(turned_away, 8u);
  relay_works("while the endpoint is full");

  // The trickling client goes on until it is cut off: the limit is on the
  // whole request, not on the gap between two bytes.
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  std::size_t fed = 0;
  std::optional<std::chrono::steady_clock::duration> stalled_closed, trickle_closed;
  bool relayed_meanwhile = false;
  while ((!stalled_closed || !trickle_closed) &&
         std::chrono::steady_clock::now() - started < 10s) {
    const auto now = std::chrono::steady_clock::now() - started;
    if (!trickle_closed && !trickle->still_open(0ms)) trickle_closed = now;
    if (!stalled_closed && !stalled->still_open(0ms)) stalled_closed = now;
    if (!trickle_closed && fed < request.size() - 1) trickle->send(request.substr(fed++, 1));
    if (!relayed_meanwhile && now > 2s) {
      relay_works("while slow clients hang");
      relayed_meanwhile = true;
    }
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_TRUE(stalled_closed && trickle_closed);
  for (const auto closed : {*stalled_closed, *trickle_closed}) {
    EXPECT_GE(closed, 4500ms);
    EXPECT_LE(closed, 6500ms);
  }
  for (auto& c : crowd) EXPECT_TRUE(c->wait_closed(3s));
  crowd.clear();
  stalled.reset();
  trickle.reset();

  // The endpoint serves again (once the closed clients' seats are free), and
  // the WebSocket side never noticed.
  std::optional<HttpResponse> health;
  for (int i = 0; i < 60 && !health; ++i) {
    if (i) std::this_thread::sleep_for(50ms);
    health = http_get(metrics_port_, "/healthz");
  }
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  relay_works("afterwards");
  EXPECT_TRUE(alice->quiet_for(0ms));
  expect_sample("wrenspeak_connections", 2);
}

// Clients that keep their connections and come back within the request
// time-out hold their seats between requests; a new client still gets in, in
// the place of the one that has been idle longest.
TEST_F(Operations, KeptAliveClientsCannotLockTheScraperOut) {
  std::vector<std::unique_ptr<RawSocket>> kept;
  for (std::size_t i = 0; i < 64; ++i) {
    auto raw = RawSocket::connect(metrics_port_);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string answer;
    char chunk[1024];
    while (answer.find("\r\n\r\nok\n") == std::string::npos && !raw->still_open(2s)) {
      const auto n = ::recv(raw->fd(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(n));
    }
    ASSERT_NE(answer.find("\r\n\r\nok\n"), std::string::npos) << i << ": " << answer;
    kept.push_back(std::move(raw));
  }
  const auto scrape = http_get(metrics_port_, "/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_TRUE(kept.front()->wait_closed(3s));
  for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_TRUE(kept[i]->still_open(0ms)) << i;
}

// A graceful shutdown: /readyz says 503 while the connections drain, so a
// load balancer stops sending clients; /healthz and /metrics go on answering.
TEST_F(Operations, ReadinessEndsWhenAShutdownBegins) {
  auto alice = login(1, "alice");
  expect_sample("wrenspeak_ready", 1);
  // alice's request waits for the table, which holds the shutdown's drain open.
  auto lock = db_->lock_tables("users READ");
  alice->send_text(R"({"type":"presence","status":"away"})");
  ASSERT_TRUE(db_->wait_blocked("UPDATE users SET status"));
  server_.process->signal(SIGTERM);
  ASSERT_TRUE(wait_log("Shutdown requested"));

  const auto ready = http_get(metrics_port_, "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "not ready: shutting down\n");
  const auto health = http_get(metrics_port_, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  const auto text = scrape();
  EXPECT_EQ(sample_value(text, "wrenspeak_ready"), 0);
  EXPECT_EQ(sample_value(text, "wrenspeak_connections"), 1);

  lock->release();
  EXPECT_EQ(server_.process->wait_exit(20s), 0);
  EXPECT_TRUE(wait_log("Shutdown complete."));
}

TEST(OperationsStartup, MetricsAddressFailuresStopStartUp) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  // A port another socket is bound to.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const auto ws_port = std::to_string(free_port());

  const std::string cases[] = {busy, "127.0.0.1:" + ws_port, "127.0.0.1:letters",
                               "127.0.0.1:65536", "no-port"};
  for (const auto& metrics_address : cases) {
    ServerProcess server({{"DATABASE_URL", db->url()}, {"JWT_SECRET", "s"},
                          {"WS_PORT", ws_port}, {"METRICS_ADDR", metrics_address}});
    EXPECT_EQ(server.wait_exit(20s), 101) << metrics_address;
    const auto out = server.output();
    EXPECT_EQ(out.rfind("Failed to bind metrics listener: ", 0), 0u) << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
  }
  ::close(holder);
}

TEST(OperationsStartup, EmptyMetricsAddressChangesNothing) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  auto server = start_server(db->url(), "s", {{"METRICS_ADDR", ""}});
  auto client = WsClient::connect(server.port);
  ASSERT_TRUE(client);
  EXPECT_EQ(server.process->output().find("Metrics"), std::string::npos)
      << server.process->output();
}
