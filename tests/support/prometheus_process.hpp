#pragma once
// A real Prometheus server (Debian's `prometheus`) for tests: its own
// temporary configuration and storage, a free port on 127.0.0.1, one scrape
// job for the server under test at a one-second interval. Stopped by its PID.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wrenspeak::testkit {

using namespace std::chrono_literals;

// Where Debian installs the two tools.
inline constexpr const char* prometheus_binary = "/usr/bin/prometheus";
inline constexpr const char* promtool_binary = "/usr/bin/promtool";

class PrometheusProcess {
 public:
  // Starts Prometheus scraping 127.0.0.1:target_port/metrics and waits until
  // it is ready. nullptr (and `error`) when it is not installed or will not start.
  static std::unique_ptr<PrometheusProcess> start(std::uint16_t target_port, std::string* error);
  ~PrometheusProcess();
  PrometheusProcess(const PrometheusProcess&) = delete;
  PrometheusProcess& operator=(const PrometheusProcess&) = delete;

  // The value of the first series an instant query returns; nothing when the
  // query returns no series (yet) or fails.
  std::optional<double> query(std::string_view promql) const;
  std::string log() const;
  std::uint16_t port() const { return port_; }

 private:
  PrometheusProcess() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string dir_;
};

// Runs promtool with `arguments` (and `input` on its standard input); the exit
// status and what it wrote.
struct ToolResult {
  int status = -1;
  std::string output;
};
ToolResult run_promtool(const std::string& arguments, std::string_view input = {});

}  // namespace wrenspeak::testkit
