#pragma once
// Several real servers on one private Redis, and a TCP round-robin proxy
// (HAProxy) in front of them, for the cluster tests: every test gets its own
// Redis, since publish and subscribe channels are shared by a whole server.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/redis_server.hpp"
#include "support/server_process.hpp"

namespace wrenspeak::testkit {

// haproxy in TCP mode, round robin over `ports`, on a free port of its own;
// kept as a child and stopped by its PID.
class TcpProxy {
 public:
  explicit TcpProxy(const std::vector<std::uint16_t>& ports);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::string dir_;
  pid_t pid_ = -1;
};

class ServerCluster {
 public:
  // Starts Redis, `count` servers with REDIS_URL pointing at it (Info
  // logging), and the proxy; waits until every server accepts connections.
  ServerCluster(const std::string& database_url, const std::string& secret, int count = 3,
                std::map<std::string, std::string> extra = {});

  RedisServer& redis() { return *redis_; }
  std::size_t size() const { return servers_.size(); }
  RunningServer& server(std::size_t i) { return servers_.at(i); }
  std::uint16_t proxy_port() const { return proxy_->port(); }
  // Server i's operations endpoint (metrics) on 127.0.0.1.
  std::uint16_t metrics_port(std::size_t i) const { return metrics_ports_.at(i); }

  // Starts server i again after it ended (same port).
  void restart(std::size_t i);

  // Every server's output, one after the other.
  std::string output() const;
  // Waits until any server has written `text`.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);

 private:
  std::map<std::string, std::string> environment(std::uint16_t port, std::uint16_t metrics_port) const;
  std::string database_url_;
  std::string secret_;
  std::map<std::string, std::string> extra_;
  std::unique_ptr<RedisServer> redis_;
  std::vector<RunningServer> servers_;
  std::vector<std::uint16_t> metrics_ports_;
  std::unique_ptr<TcpProxy> proxy_;
};

}  // namespace wrenspeak::testkit
