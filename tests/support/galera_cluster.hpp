#pragma once
// A replicated database for the failover tests: three Galera nodes on
// 127.0.0.1 and HAProxy in front sending every connection to one writer
// (scripts/galera.sh), in a fresh temporary folder on free ports. Nodes can
// be killed, paused, resumed and restarted; everything stops with the
// object.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_database.hpp"

namespace wrenspeak::testkit {

class GaleraCluster {
 public:
  // Starts the cluster and waits until all three nodes are Synced and
  // HAProxy reaches node 1; throws with the script's output otherwise.
  GaleraCluster();
  ~GaleraCluster();
  GaleraCluster(const GaleraCluster&) = delete;
  GaleraCluster& operator=(const GaleraCluster&) = delete;

  // Why no cluster can be started on this machine (a package missing), or
  // empty when one can.
  static std::string unavailable();

  // HAProxy's port: a connection there reaches the current writer.
  std::uint16_t proxy_port() const { return proxy_port_; }
  // Node n's (1, 2 or 3) own SQL port and socket.
  std::uint16_t node_port(int n) const;
  std::string node_socket(int n) const;
  // An account that may create databases and users, through HAProxy.
  const std::string& admin_url() const { return admin_url_; }
  // The same account on node n directly.
  std::string node_admin_url(int n) const;
  const std::string& directory() const { return dir_; }

  // SIGKILL; SIGSTOP; SIGCONT (without waiting for the node to catch up).
  void kill(int n);
  void pause(int n);
  void resume(int n);
  // Starts node n again (stopping it first if it runs) and waits until it
  // has caught up and is Synced.
  void restart(int n);
  void wait_synced(int n, std::chrono::seconds timeout = std::chrono::seconds(120));

  // One statement (or several, separated by ";") as root on node n over its
  // socket: each row on a line, columns separated by tabs. Throws when the
  // client fails or does not finish within `timeout`.
  std::string sql(int n, std::string_view statement,
                  std::chrono::seconds timeout = std::chrono::seconds(30)) const;
  // A global status variable of node n, such as "wsrep_local_state_comment".
  std::string status(int n, std::string_view variable) const;
  // The node a new connection through HAProxy reaches now (1, 2 or 3), or
  // 0 when it reaches none within two seconds.
  int writer() const;

  // A fresh database with the project's schema and an application account,
  // made through the writer (see TestDatabase).
  std::unique_ptr<TestDatabase> create_database() const;

 private:
  std::string run(const std::vector<std::string>& args,
                  std::chrono::seconds timeout = std::chrono::seconds(180)) const;
  std::string dir_;
  std::uint16_t base_port_ = 0;
  std::uint16_t proxy_port_ = 0;
  std::string admin_user_;
  std::string admin_password_;
  std::string admin_url_;
};

#define WRENSPEAK_REQUIRE_GALERA()                                                      \
  if (const auto why = ::wrenspeak::testkit::GaleraCluster::unavailable(); !why.empty()) \
  GTEST_SKIP() << why

}  // namespace wrenspeak::testkit
