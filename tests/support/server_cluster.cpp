/*
 * Builds a test cluster from child processes: one Redis, several servers that share it, and
 * haproxy spreading TCP connections over them. The order matters, since each server's environment
 * carries the Redis URL and the proxy's configuration lists the servers' ports. Destruction runs
 * the other way: proxy, servers, Redis. Ports stay fixed for the cluster's life, which lets
 * restart() replace one server without touching the proxy.
 */
#include "support/server_cluster.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/child_process.hpp"

namespace wrenspeak::testkit {

namespace {

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TcpProxy::TcpProxy(const std::vector<std::uint16_t>& ports) {
  char pattern[] = "/tmp/wrenspeak-haproxy-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  port_ = free_port();
  {
    // The scope closes the file, so the configuration is complete on disk before haproxy reads it.
    std::ofstream config(dir_ + "/haproxy.cfg");
    // Each proxied connection takes two descriptors of haproxy's; a few
    // thousand fit under the usual limit of the test machines.
    config << "global\n  maxconn 4000\n\n"
              "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1h\n"
              "  timeout server 1h\n  timeout tunnel 1h\n\n"
           << "frontend chat\n  bind 127.0.0.1:" << port_ << "\n  default_backend servers\n\n"
           << "backend servers\n  balance roundrobin\n";
    for (std::size_t i = 0; i < ports.size(); ++i)
      config << "  server s" << i + 1 << " 127.0.0.1:" << ports[i] << "\n";
  }
  // -db keeps haproxy in the foreground; if it went to the background, pid_ would not be the
  // process that serves. It is ready once a plain connect succeeds.
  pid_ = start_child({"/usr/sbin/haproxy", "-db", "-q", "-f", dir_ + "/haproxy.cfg"},
                     dir_ + "/haproxy.log", [port = port_] { return accepts(port); });
}

TcpProxy::~TcpProxy() {
  stop_child(pid_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

ServerCluster::ServerCluster(const std::string& database_url, const std::string& secret, int count,
                             std::map<std::string, std::string> extra)
    : database_url_(database_url), secret_(secret), extra_(std::move(extra)) {
  redis_ = std::make_unique<RedisServer>();
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < count; ++i) {
    metrics_ports_.push_back(free_port());
    // Port 0 leaves WS_PORT out. start_server picks the port itself, and a WS_PORT given here
    // would override it while the recorded port stayed different.
    auto env = environment(0, metrics_ports_.back());
    // start_server returns only after the server reports that it awaits connections, so the
    // servers start one by one and all are up before the proxy.
    servers_.push_back(start_server(database_url_, secret_, env));
    ports.push_back(servers_.back().port);
  }
  proxy_ = std::make_unique<TcpProxy>(ports);
}

std::map<std::string, std::string> ServerCluster::environment(std::uint16_t port,
                                                              std::uint16_t metrics_port) const {
  // The caller's settings go in first, so they cannot replace the cluster's own Redis URL and
  // metrics address.
  auto env = extra_;
  env["REDIS_URL"] = redis_->url();
  env["METRICS_ADDR"] = "127.0.0.1:" + std::to_string(metrics_port);
  if (port) env["WS_PORT"] = std::to_string(port);
  return env;
}

void ServerCluster::restart(std::size_t i) {
  auto& s = servers_.at(i);
  // The old process must be gone before the new one is built, because both use the same port.
  // Assigning alone would start the new one first.
  s.process.reset();
  s.process = std::make_unique<ServerProcess>(
      [&] {
        std::map<std::string, std::string> env{{"DATABASE_URL", database_url_},
                                               {"JWT_SECRET", secret_},
                                               {"WS_HOST", "127.0.0.1"},
                                               {"WRENSPEAK_LOG", "info"}};
        // Laid over the defaults above, this adds the fixed port and lets the caller's extra
        // settings win, for example another log level.
        for (auto& [k, v] : environment(s.port, metrics_ports_.at(i))) env[k] = v;
        return env;
      }());
  // The new process collects its output from scratch, so a line from the earlier run cannot
  // satisfy this wait.
  if (!s.process->wait_for_output("Awaiting connections", std::chrono::seconds(40)))
    throw std::runtime_error("server did not start again:\n" + s.process->output());
}

std::string ServerCluster::output() const {
  std::string all;
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    // A test can drop a server through server(i).process, which leaves the pointer empty.
    if (!servers_[i].process) continue;
    all += fmt::format("---- server {} ----\n", i + 1);
    all += servers_[i].process->output();
  }
  return all;
}

// Searches everything written since each server's start, so text from before the call matches at
// once. The deadline is checked after the search, which means that a zero timeout still looks
// once.
bool ServerCluster::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto& s : servers_)
      if (s.process && s.process->output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace wrenspeak::testkit
