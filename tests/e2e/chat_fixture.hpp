#pragma once
// A real server on a fresh database with three users, and helpers to talk to it.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "support/http_client.hpp"
#include "support/process_stats.hpp"
#include "support/server_cluster.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"
#include "support/test_token.hpp"
#include "support/ws_client.hpp"

#include <fmt/format.h>
#include <cstdlib>
#include <cstring>

namespace wrenspeak::testkit {

// The id of a `message_sent` reply; nothing for any other reply.
inline std::optional<std::int64_t> sent_id(const std::optional<std::string>& reply) {
  static const std::regex shape(R"(\{"message_id":(\d+),"to":-?\d+,"type":"message_sent"\})");
  std::smatch m;
  if (!reply || !std::regex_match(*reply, m, shape)) return std::nullopt;
  return std::stoll(m[1]);
}

class ChatServerTest : public ::testing::Test {
 protected:
  static constexpr const char* secret = "e2e-secret-d41d8cd98f00b204";

  void SetUp() override {
    db_ = TestDatabase::create();
    if (!db_) GTEST_SKIP() << "no test database (run the suite through scripts/test.sh)";
    db_->add_user(1, "alice");
    db_->add_user(2, "bob");
    db_->add_user(3, "carol");
    if (cluster_mode()) {
      cluster_ = std::make_unique<ServerCluster>(db_->url(), secret, 3, server_environment());
      server_.port = cluster_->proxy_port();
    } else {
      server_ = start_server(db_->url(), secret, server_environment());
    }
    sensitive_.push_back(secret);
  }

  // WRENSPEAK_TEST_CLUSTER=1: three server processes on one Redis behind a
  // round-robin proxy instead of one server, so that consecutive clients land
  // on different processes.
  static bool cluster_mode() {
    const char* value = std::getenv("WRENSPEAK_TEST_CLUSTER");
    return value && std::string_view(value) == "1";
  }

  // Settings beyond the database, the secret, the address and the log filter.
  virtual std::map<std::string, std::string> server_environment() { return {}; }

  void TearDown() override {
    if (!server_.process && !cluster_) return;
    // Nothing secret ever reaches the log: tokens, the secret, bodies, nonces.
    const auto out = log();
    for (const auto& s : sensitive_)
      EXPECT_EQ(out.find(s), std::string::npos) << "log carries '" << s << "'";
  }

  std::string token(std::int64_t user, std::int64_t lifetime = 3600) {
    auto t = token_for(user, secret, lifetime);
    sensitive_.push_back(t);
    return t;
  }

  // Remembers a body or nonce so that TearDown checks it never reached the log.
  std::string secret_text(std::string text) {
    sensitive_.push_back(text);
    return text;
  }

  std::unique_ptr<WsClient> connect() {
    std::string error;
    auto client = WsClient::connect(server_.port, &error);
    EXPECT_TRUE(client) << error;
    return client;
  }

  std::string auth(std::int64_t user) {
    return "{\"type\":\"auth\",\"token\":\"" + token(user) + "\"}";
  }

  std::unique_ptr<WsClient> login(std::int64_t user, const std::string& name) {
    auto client = connect();
    client->send_text(auth(user));
    auto got = client->receive();
    // Across processes the announcement of the client that authenticated
    // just before travels through Redis, and may reach this connection ahead
    // of its auth_success (it takes broadcasts once authenticated).
    while (cluster_ && got && got->find("\"type\":\"presence\"") != std::string::npos)
      got = client->receive();
    EXPECT_EQ(got,
              "{\"type\":\"auth_success\",\"user_id\":" + std::to_string(user) +
                  ",\"username\":\"" + name + "\"}");
    return client;
  }

  struct Three {
    std::unique_ptr<WsClient> alice, bob, carol;
  };
  // alice, bob and carol log in in that order; each sees the later ones arrive.
  Three login_three() {
    Three t;
    t.alice = login(1, "alice");
    t.bob = login(2, "bob");
    expect_online(*t.alice, 2, "bob");
    t.carol = login(3, "carol");
    expect_online(*t.alice, 3, "carol");
    expect_online(*t.bob, 3, "carol");
    return t;
  }

  // Consumes the online presence that `client` receives when `user` logs in.
  static void expect_online(WsClient& client, std::int64_t user, const std::string& name) {
    EXPECT_EQ(client.receive(), "{\"status\":\"online\",\"type\":\"presence\",\"user_id\":" +
                                    std::to_string(user) + ",\"username\":\"" + name + "\"}");
  }

  // Pings and waits for the pong that carries `payload`. Each ping may be
  // answered twice, so pongs left over from earlier pings are skipped.
  static bool ping_pong(WsClient& client, const std::string& payload,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    client.ping(payload);
    while (auto pong = client.receive_pong(timeout)) {
      if (*pong == payload) return true;
    }
    return false;
  }

  static std::string error(const std::string& text) {
    return "{\"message\":\"" + text + "\",\"type\":\"error\"}";
  }

  // The server's connections, its listener not counted.
  std::size_t connections() {
    return open_connections(server_.process->pid(), server_.port).value_or(999999);
  }

  // Waits until the server holds exactly `n` connections.
  bool wait_connections(std::size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (connections() != n) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::int64_t rss() { return resident_kib(server_.process->pid()).value_or(0); }

  std::string status_of(std::int64_t user) {
    return db_->value("SELECT status FROM users WHERE id = " + std::to_string(user)).value_or("");
  }

  // Waits for the database to show `status` for the user.
  bool wait_status(std::int64_t user, const std::string& status,
                   std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto query = "SELECT status FROM users WHERE id = " + std::to_string(user);
    while (db_->value(query) != status) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // With METRICS_ADDR at 127.0.0.1:metrics_port_ (a fixture's environment).
  std::string scrape() {
    auto r = http_get(metrics_port_, "/metrics");
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->body : std::string();
  }

  // Gauges are read when scraped and counters count once the server has done
  // its part, which may trail what the client already saw: scrape until the
  // series shows `expected`.
  void expect_sample(const std::string& series, double expected) {
    std::optional<double> seen;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
      seen = sample_value(scrape(), series);
      if (seen == expected) return;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << series << " is " << (seen ? std::to_string(*seen) : "missing")
                  << ", expected " << expected << "\n" << scrape();
  }

  std::string log() { return cluster_ ? cluster_->output() : server_.process->output(); }
  bool wait_log(std::string_view text) {
    return cluster_ ? cluster_->wait_for_output(text, 5s) : server_.process->wait_for_output(text, 5s);
  }

  std::unique_ptr<TestDatabase> db_;
  std::uint16_t metrics_port_ = 0;
  RunningServer server_;
  std::unique_ptr<ServerCluster> cluster_;
  std::vector<std::string> sensitive_;
};

}  // namespace wrenspeak::testkit
