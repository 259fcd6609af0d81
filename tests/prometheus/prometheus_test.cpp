// A real Prometheus scrapes the operations endpoint; the alert rules pass
// Prometheus' own checks. Prometheus takes a few seconds to start, so these
// run once, in the plain build (label "prometheus").

#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "e2e/chat_fixture.hpp"
#include "support/prometheus_process.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

const std::string rules_file = std::string(WRENSPEAK_SOURCE_DIR) + "/deploy/prometheus-alerts.yml";

}  // namespace

class Scraped : public ChatServerTest {
 protected:
  std::map<std::string, std::string> server_environment() override {
    metrics_port_ = free_port();
    return {{"METRICS_ADDR", "127.0.0.1:" + std::to_string(metrics_port_)}};
  }

  // Queries until the newest sample of `promql` is `expected`.
  bool wait_value(const std::string& promql, double expected) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (prometheus_->query(promql) == expected) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::uint16_t metrics_port_ = 0;
  std::unique_ptr<PrometheusProcess> prometheus_;
};

TEST_F(Scraped, PrometheusSeesTheConnections) {
  std::string error;
  prometheus_ = PrometheusProcess::start(metrics_port_, &error);
  ASSERT_TRUE(prometheus_) << error;

  auto three = login_three();
  auto idle = connect();  // connected, never authenticated
  EXPECT_TRUE(wait_value("wrenspeak_connections", 4))
      << "last: " << prometheus_->query("wrenspeak_connections").value_or(-1) << "\n"
      << prometheus_->log();
  EXPECT_TRUE(wait_value("wrenspeak_authenticated_connections", 3));
  EXPECT_TRUE(wait_value("up", 1));

  three.bob->close();
  ASSERT_TRUE(three.bob->wait_closed());
  EXPECT_TRUE(wait_value("wrenspeak_connections", 3));
  EXPECT_TRUE(wait_value("wrenspeak_bound_users", 2));
}

TEST(AlertRules, PassPromtool) {
  if (::access(promtool_binary, X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  const auto check = run_promtool("check rules " + rules_file);
  EXPECT_EQ(check.status, 0) << check.output;
  // The rules' own unit tests: each alert fires on the series it is about.
  const auto tested = run_promtool("test rules " + std::string(WRENSPEAK_SOURCE_DIR) +
                                   "/deploy/prometheus-alerts.test.yml");
  EXPECT_EQ(tested.status, 0) << tested.output;
}
