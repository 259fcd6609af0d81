/*
 * Runs a three-node Galera cluster behind HAProxy for tests by driving scripts/galera.sh, with its
 * files in a temporary directory. The constructor picks a block of ports, starts the cluster and
 * reads the proxy port and admin credentials back from galera.env; the destructor stops it and
 * removes the directory. Node operations check the node number and go through run(), which turns a
 * failing script into an exception. Only writer() talks to the database directly, through the
 * proxy.
 */
#include "support/galera_cluster.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mysql.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "support/command.hpp"

namespace wrenspeak::testkit {

namespace {

const std::string& script() {
  static const std::string path = std::string(WRENSPEAK_SOURCE_DIR) + "/scripts/galera.sh";
  return path;
}

// Tries a real bind on loopback and releases the port at once, so the answer holds only for that
// moment; the constructor's retry covers the gap.
bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A base port whose whole block (HAProxy, and five ports for each node) is
// free, below the kernel's range for outgoing connections: a connection
// made meanwhile could otherwise take one of them first.
std::uint16_t free_base_port() {
  static std::mt19937 random{std::random_device{}()};
  // Times ten this gives bases from 15000 to 31500, and the highest block ends at 31534, below
  // 32768, where Linux's default outgoing range begins.
  std::uniform_int_distribution<unsigned> pick(1500, 3150);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto base = static_cast<std::uint16_t>(pick(random) * 10);
    bool free = bindable(base);
    // For base 20000 this checks 20010 to 20014, 20020 to 20024 and 20030 to 20034, stopping at
    // the first port taken.
    for (int n = 1; free && n <= 3; ++n)
      for (int offset = 0; free && offset <= 4; ++offset)
        free = bindable(static_cast<std::uint16_t>(base + 10 * n + offset));
    if (free) return base;
  }
  throw std::runtime_error("no free block of ports for a Galera cluster");
}

// Splits each line at its first '=', so a value may contain more of them; lines without one are
// skipped. A file that cannot be opened gives an empty map, and the at() calls in the constructor
// then throw.
std::map<std::string, std::string> read_env(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (const auto at = line.find('='); at != std::string::npos) values[line.substr(0, at)] = line.substr(at + 1);
  return values;
}

void check_node(int n) {
  if (n < 1 || n > 3) throw std::invalid_argument(fmt::format("no Galera node {}", n));
}

}  // namespace

// Names the first missing file, or returns an empty string when all are present.
std::string GaleraCluster::unavailable() {
  for (const char* path : {"/usr/lib/galera/libgalera_smm.so", "/usr/sbin/mariadbd", "/usr/sbin/haproxy",
                           "/usr/bin/socat", "/usr/bin/rsync", "/usr/bin/wsrep_sst_rsync"})
    if (!std::filesystem::exists(path))
      return fmt::format("{} is missing (install it with scripts/setup.sh --ha)", path);
  return {};
}

GaleraCluster::GaleraCluster() {
  char pattern[] = "/tmp/wrenspeak-galera-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  // Another program may take a port between the check and the start.
  for (int attempt = 1;; ++attempt) {
    // Each attempt draws a new block but keeps the same directory.
    base_port_ = free_base_port();
    const auto result = run_command({"bash", script(), "start", dir_, std::to_string(base_port_)},
                                    {.timeout = std::chrono::seconds(240)});
    if (result.status == 0) break;
    // Clears what a partly completed start left running, before the next attempt or the removal of
    // the directory.
    run_command({"bash", script(), "stop", dir_}, {.timeout = std::chrono::seconds(120)});
    const bool port_taken = result.err.find(" is in use by another program") != std::string::npos;
    // Only a port clash is worth another try, and the third failed attempt is final; other errors
    // are reported at once.
    if (!port_taken || attempt == 3) {
      // The destructor does not run when a constructor throws, so the directory has to be removed
      // here.
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
      throw std::runtime_error(fmt::format("scripts/galera.sh start failed (status {}):\n{}{}",
                                           result.status, result.out, result.err));
    }
  }
  const auto env = read_env(dir_ + "/galera.env");
  proxy_port_ = static_cast<std::uint16_t>(std::stoi(env.at("GALERA_PROXY_PORT")));
  admin_user_ = env.at("GALERA_ADMIN_USER");
  admin_password_ = env.at("GALERA_ADMIN_PASSWORD");
  admin_url_ = env.at("GALERA_ADMIN_URL");
}

GaleraCluster::~GaleraCluster() {
  // Stopping comes before the removal because the nodes keep their files in this directory. A
  // failing stop is ignored, and the error_code overload keeps remove_all from reporting errors by
  // throwing in a destructor.
  run_command({"bash", script(), "stop", dir_}, {.timeout = std::chrono::seconds(120)});
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::uint16_t GaleraCluster::node_port(int n) const {
  check_node(n);
  // With base 20000, node 2 listens on 20020; this must match the block that free_base_port
  // checked.
  return static_cast<std::uint16_t>(base_port_ + 10 * n);
}

std::string GaleraCluster::node_socket(int n) const {
  check_node(n);
  return fmt::format("{}/n{}/sock", dir_, n);
}

std::string GaleraCluster::node_admin_url(int n) const {
  // Uses the node's own port, so the connection reaches that node whatever the proxy currently
  // selects.
  return fmt::format("mysql://{}:{}@127.0.0.1:{}/", admin_user_, admin_password_, node_port(n));
}

// Callers pass the subcommand, the directory and then the node number, which is why the error
// message quotes args[2]. Only standard output is returned; standard error appears just in the
// exception.
std::string GaleraCluster::run(const std::vector<std::string>& args, std::chrono::seconds timeout) const {
  std::vector<std::string> command{"bash", script()};
  command.insert(command.end(), args.begin(), args.end());
  const auto result = run_command(command, {.timeout = timeout});
  if (result.status != 0)
    throw std::runtime_error(fmt::format("scripts/galera.sh {} {} failed (status {}):\n{}{}", args.at(0),
                                         args.size() > 2 ? args[2] : "", result.status, result.out, result.err));
  return result.out;
}

void GaleraCluster::kill(int n) {
  check_node(n);
  run({"kill", dir_, std::to_string(n)});
}

void GaleraCluster::pause(int n) {
  check_node(n);
  run({"pause", dir_, std::to_string(n)});
}

void GaleraCluster::resume(int n) {
  check_node(n);
  run({"resume", dir_, std::to_string(n)});
}

void GaleraCluster::restart(int n) {
  check_node(n);
  // Gets the same 240 seconds as the start of the whole cluster.
  run({"restart", dir_, std::to_string(n)}, std::chrono::seconds(240));
}

void GaleraCluster::wait_synced(int n, std::chrono::seconds timeout) {
  check_node(n);
  // The script receives the limit itself and the command gets ten seconds more: with 30 s,
  // run_command kills it only after 40 s, leaving the script time to report its own failure.
  run({"wait-synced", dir_, std::to_string(n), std::to_string(timeout.count())},
      timeout + std::chrono::seconds(10));
}

std::string GaleraCluster::sql(int n, std::string_view statement, std::chrono::seconds timeout) const {
  check_node(n);
  // For the MariaDB client, -N leaves out the column names and -B prints plain tab-separated rows,
  // so callers can compare the text directly.
  return run({"sql", dir_, std::to_string(n), "-N", "-B", "-e", std::string(statement)}, timeout);
}

// Returns the bare value without the line end, or an empty string when no variable has that name.
std::string GaleraCluster::status(int n, std::string_view variable) const {
  auto out = sql(n, fmt::format("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                "WHERE VARIABLE_NAME = '{}'",
                                variable));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Opens a new connection through the proxy on each call and asks the server that answers for its
// node name, so the result follows the proxy's current choice. Returns 0 when the connection or
// query fails or the name is not one of the three.
int GaleraCluster::writer() const {
  MYSQL* m = mysql_init(nullptr);
  // Bounds each network wait, so that a paused node does not hold the caller for long.
  const unsigned timeout = 2;
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
  int node = 0;
  if (mysql_real_connect(m, "127.0.0.1", admin_user_.c_str(), admin_password_.c_str(), nullptr, proxy_port_,
                         nullptr, 0) &&
      mysql_query(m, "SELECT @@wsrep_node_name") == 0) {
    if (MYSQL_RES* r = mysql_store_result(m)) {
      if (MYSQL_ROW row = mysql_fetch_row(r); row && row[0]) {
        const std::string_view name = row[0];
        // The digit after the 'n' is the node number: "n2" gives 2. It is taken before the result
        // is freed, since name points into the row.
        if (name == "n1" || name == "n2" || name == "n3") node = name[1] - '0';
      }
      mysql_free_result(r);
    }
  }
  // Needed after a failed connect too, because it also frees the handle from mysql_init.
  mysql_close(m);
  return node;
}

std::unique_ptr<TestDatabase> GaleraCluster::create_database() const {
  return TestDatabase::create(admin_url_);
}

}  // namespace wrenspeak::testkit
