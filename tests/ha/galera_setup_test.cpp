// The replicated database that the failover tests stand on: three Galera
// nodes behind HAProxy with one writer, a writer that dies or hangs
// replaced by a healthy node, its clients cut off rather than left waiting,
// and a node that comes back joining as a replica, never taking over from
// the writer there is.

#include <gtest/gtest.h>

#include <mysql.h>

#include <chrono>
#include <vector>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/galera_cluster.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

// Failure detection takes a few seconds by the nodes' settings (a silent
// node is suspected after 2 s, dropped after 4 s) and HAProxy's agent asks
// every second; this leaves room for a loaded machine.
constexpr auto kFailoverBound = 20s;

// One client connection through HAProxy, held open as an application's
// pooled connection would be.
class ProxyConnection {
 public:
  explicit ProxyConnection(const GaleraCluster& cluster) : m_(mysql_init(nullptr)) {
    const unsigned connect_timeout = 5;
    // Long enough that only the proxy cutting the connection ends a query
    // on a hung node within the failover bound.
    const unsigned io_timeout = 60;
    mysql_optionsv(m_, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_optionsv(m_, MYSQL_OPT_READ_TIMEOUT, &io_timeout);
    mysql_optionsv(m_, MYSQL_OPT_WRITE_TIMEOUT, &io_timeout);
    // The URL's parts: mysql://user:password@127.0.0.1:port/
    const auto& url = cluster.admin_url();
    const auto user_at = url.find("://") + 3;
    const auto colon = url.find(':', user_at);
    const auto at = url.find('@', colon);
    user_ = url.substr(user_at, colon - user_at);
    password_ = url.substr(colon + 1, at - colon - 1);
    if (!mysql_real_connect(m_, "127.0.0.1", user_.c_str(), password_.c_str(), nullptr, cluster.proxy_port(),
                            nullptr, 0))
      throw std::runtime_error(std::string("cannot connect through HAProxy: ") + mysql_error(m_));
  }
  ~ProxyConnection() { mysql_close(m_); }
  ProxyConnection(const ProxyConnection&) = delete;
  ProxyConnection& operator=(const ProxyConnection&) = delete;

  // The node this connection reached, or an empty string with the client's
  // error number when the query fails.
  std::string node_name(unsigned* error = nullptr) {
    if (mysql_query(m_, "SELECT @@wsrep_node_name") != 0) {
      if (error) *error = mysql_errno(m_);
      return {};
    }
    std::string name;
    if (MYSQL_RES* r = mysql_store_result(m_)) {
      if (MYSQL_ROW row = mysql_fetch_row(r); row && row[0]) name = row[0];
      mysql_free_result(r);
    }
    return name;
  }

 private:
  MYSQL* m_;
  std::string user_;
  std::string password_;
};

// Polls until a new connection through HAProxy reaches `node`; the writer
// seen last otherwise.
int wait_for_writer(const GaleraCluster& cluster, int node, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int writer = cluster.writer();
  while (writer != node && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    writer = cluster.writer();
  }
  return writer;
}

// True once HAProxy's own checks have `server` up (its stats socket says
// so), false after the bound.
bool wait_proxy_has_up(const GaleraCluster& cluster, const std::string& server, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const auto command = "echo 'show stat' | socat stdio UNIX-CONNECT:" + cluster.directory() + "/haproxy.sock";
  while (std::chrono::steady_clock::now() < deadline) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char chunk[4096];
      for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
      ::pclose(p);
    }
    // CSV: proxy name, server name, ..., the 18th field is the status.
    for (std::size_t at = 0; at < out.size();) {
      auto end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const auto line = out.substr(at, end - at);
      at = end + 1;
      std::vector<std::string> fields;
      for (std::size_t f = 0; f <= line.size();) {
        auto comma = line.find(',', f);
        if (comma == std::string::npos) comma = line.size();
        fields.push_back(line.substr(f, comma - f));
        f = comma + 1;
      }
      if (fields.size() > 17 && fields[1] == server && fields[17].rfind("UP", 0) == 0) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

TEST(GaleraSetup, ThreeSyncedNodesReplicateWhatTheWriterStores) {
  WRENSPEAK_REQUIRE_GALERA();
  GaleraCluster cluster;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(cluster.status(n, "wsrep_local_state_comment"), "Synced") << "node " << n;
    EXPECT_EQ(cluster.status(n, "wsrep_cluster_size"), "3") << "node " << n;
    EXPECT_EQ(cluster.status(n, "wsrep_cluster_status"), "Primary") << "node " << n;
  }
  EXPECT_EQ(cluster.writer(), 1);

  // A per-test database through the writer, with the schema and the
  // application's account, is on every node; so is a row written by that
  // account.
  auto db = cluster.create_database();
  ASSERT_TRUE(db);
  db->add_user(1, "alice");
  for (int n = 1; n <= 3; ++n) {
    // Waits for the write sets the node has received before reading.
    EXPECT_EQ(trimmed(cluster.sql(n, fmt::format("SET SESSION wsrep_sync_wait = 1; "
                                                 "SELECT username FROM {}.users WHERE id = 1",
                                                 db->name()))),
              "alice")
        << "node " << n;
    EXPECT_EQ(trimmed(cluster.sql(n, fmt::format("SELECT COUNT(*) FROM information_schema.TABLES "
                                                 "WHERE TABLE_SCHEMA = '{}' AND TABLE_NAME = 'device_prekeys'",
                                                 db->name()))),
              "1")
        << "node " << n;
  }
}

TEST(GaleraSetup, KilledWriterIsReplacedAndCatchesUpWhenRestarted) {
  WRENSPEAK_REQUIRE_GALERA();
  GaleraCluster cluster;
  auto db = cluster.create_database();
  ASSERT_TRUE(db);
  ProxyConnection held(cluster);
  ASSERT_EQ(held.node_name(), "n1");

  cluster.kill(1);
  EXPECT_EQ(wait_for_writer(cluster, 2, kFailoverBound), 2);
  unsigned error = 0;
  EXPECT_EQ(held.node_name(&error), "") << "a connection to the dead writer still answers";
  // The new writer takes writes once the survivors have dropped node 1.
  db->add_user(7, "grace");

  // Node 1 comes back with what was written meanwhile; once HAProxy has it
  // up again, clients stay on node 2, whose connections are kept: two nodes
  // never take writes at once.
  ProxyConnection on_backup(cluster);
  ASSERT_EQ(on_backup.node_name(), "n2");
  cluster.restart(1);
  EXPECT_EQ(trimmed(cluster.sql(1, fmt::format("SELECT username FROM {}.users WHERE id = 7", db->name()))),
            "grace");
  ASSERT_TRUE(wait_proxy_has_up(cluster, "n1", kFailoverBound));
  EXPECT_EQ(cluster.writer(), 2);
  EXPECT_EQ(on_backup.node_name(&error), "n2") << "the writer's connection was cut when node 1 returned";
  EXPECT_EQ(cluster.status(1, "wsrep_cluster_size"), "3");
}

TEST(GaleraSetup, HungWriterLosesItsConnectionsAndIsReplaced) {
  WRENSPEAK_REQUIRE_GALERA();
  GaleraCluster cluster;
  ProxyConnection held(cluster);
  ASSERT_EQ(held.node_name(), "n1");

  // A stopped process keeps its sockets open: only the agent's answer can
  // tell HAProxy, which then cuts the connection instead of leaving the
  // query waiting for the 60-second read timeout.
  cluster.pause(1);
  const auto paused_at = std::chrono::steady_clock::now();
  unsigned error = 0;
  EXPECT_EQ(held.node_name(&error), "");
  EXPECT_TRUE(error == 2013u || error == 2006u) << "expected the connection to be lost, not error " << error;
  EXPECT_LT(std::chrono::steady_clock::now() - paused_at, kFailoverBound);
  EXPECT_EQ(wait_for_writer(cluster, 2, kFailoverBound), 2);

  // Resumed, it finds it was dropped and rejoins; the writer stays node 2.
  cluster.resume(1);
  cluster.wait_synced(1);
  ASSERT_TRUE(wait_proxy_has_up(cluster, "n1", kFailoverBound));
  EXPECT_EQ(cluster.writer(), 2);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(cluster.status(n, "wsrep_cluster_size"), "3") << "node " << n;
}
