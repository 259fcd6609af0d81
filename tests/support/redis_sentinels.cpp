/*
 * Runs a Redis master, two replicas and three Sentinels as child processes, and talks to them
 * through a small RESP client. The constructor brings them up in stages, each waiting until the
 * one before has settled, and command() serves both as the readiness probe and as the state query.
 * For a failover, kill_master() first subscribes to the Sentinel's announcement and then kills;
 * wait_for_switch() reads the new master's port from that same subscription. Started processes are
 * recorded in pids_, whose reverse order is the order of stopping.
 */
#include "support/redis_sentinels.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/child_process.hpp"
#include "support/raw_socket.hpp"
#include "support/server_process.hpp"

namespace wrenspeak::testkit {

namespace {

using Clock = std::chrono::steady_clock;

// Replies read off a socket until a deadline.
struct Reader {
  // Borrowed: whoever opened the descriptor closes it.
  int fd;
  // One deadline covers the whole reply, however many reads it takes.
  Clock::time_point deadline;
  // Bytes read past the current piece wait here for the next one, so consecutive replies on a
  // connection need the same Reader.
  std::string buffer;

  bool fill() {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    const auto n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  std::optional<std::string> take(std::size_t n) {
    while (buffer.size() < n)
      if (!fill()) return std::nullopt;
    auto out = buffer.substr(0, n);
    buffer.erase(0, n);
    return out;
  }
  // The line end is removed but not returned: "$4\r\nPONG\r\n" gives "$4" and leaves "PONG\r\n".
  std::optional<std::string> line() {
    std::size_t end;
    while ((end = buffer.find("\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    auto out = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    return out;
  }
  // One reply, its pieces appended to `out` (a nil adds nothing).
  bool reply(std::vector<std::string>& out) {
    const auto head = line();
    if (!head || head->empty()) return false;
    const auto rest = head->substr(1);
    switch ((*head)[0]) {
      case '+':
      case '-':
      case ':':
        // Errors come back as plain text, like successes, so callers must compare the content.
        out.push_back(rest);
        return true;
      case '$': {
        const auto length = std::stol(rest);
        if (length < 0) return true;
        // The two extra bytes are the closing line end: for "$4\r\nPONG\r\n" six bytes are taken
        // and then cut to four. Taking them by count lets the text itself contain line ends.
        auto text = take(static_cast<std::size_t>(length) + 2);
        if (!text) return false;
        text->resize(static_cast<std::size_t>(length));
        out.push_back(std::move(*text));
        return true;
      }
      case '*': {
        // Nested arrays are flattened into the same list, and an empty or nil array adds nothing.
        const auto count = std::stol(rest);
        for (long i = 0; i < count; ++i)
          if (!reply(out)) return false;
        return true;
      }
      default:
        return false;
    }
  }
};

// {"PING"} becomes "*1\r\n$4\r\nPING\r\n". Each argument carries its length in bytes, so spaces
// and empty strings need no quoting.
std::string request(const std::vector<std::string>& args) {
  std::string out = fmt::format("*{}\r\n", args.size());
  for (const auto& a : args) {
    out += fmt::format("${}\r\n", a.size());
    out.append(a);
    out.append("\r\n");
  }
  return out;
}

// A partial write counts as failure; the requests sent here are a few short words.
bool send_all(int fd, const std::string& bytes) {
  return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The value after `key` in a flattened list of pairs.
std::string field(const std::vector<std::string>& pairs, std::string_view key) {
  // Steps by two so that a value equal to `key` is not taken for a name. A missing key gives an
  // empty string, the same as an empty value.
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
    if (pairs[i] == key) return pairs[i + 1];
  return {};
}

template <class Pred>
bool within(std::chrono::milliseconds timeout, Pred pred) {
  // The condition is tested at least once, even with a zero time-out, and a slow test can run past
  // the deadline.
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

// Opens a connection for each call and closes it whatever happens. No value means no connection or
// no complete reply within five seconds; an error reply from Redis is a value.
std::optional<std::vector<std::string>> RedisSentinels::command(std::uint16_t port,
                                                                 const std::vector<std::string>& args) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::string>> out;
  if (send_all(fd, request(args))) {
    Reader reader{fd, Clock::now() + std::chrono::seconds(5), {}};
    std::vector<std::string> pieces;
    if (reader.reply(pieces)) out = std::move(pieces);
  }
  ::close(fd);
  return out;
}

RedisSentinels::RedisSentinels(std::string name) : name_(std::move(name)) {
  char pattern[] = "/tmp/wrenspeak-sentinels-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X's in `pattern` with the name of the folder it made.
  dir_ = pattern;
  try {
    master_port_ = free_port();
    master_pid_ = start_redis(master_port_, {});
    for (int i = 0; i < 2; ++i) {
      replica_ports_.push_back(free_port());
      start_redis(replica_ports_.back(), {"--replicaof", "127.0.0.1", std::to_string(master_port_)});
    }
    // The replicas hold the master's data before anyone may promote them.
    for (const auto port : replica_ports_) {
      if (!within(std::chrono::seconds(15), [&] {
            // INFO answers with one bulk string, so the whole section is in front().
            const auto info = command(port, {"INFO", "replication"});
            return info && !info->empty() && info->front().find("master_link_status:up") != std::string::npos;
          }))
        throw std::runtime_error(fmt::format("the replica on port {} did not sync", port));
    }
    for (int i = 0; i < 3; ++i) {
      sentinel_ports_.push_back(free_port());
      // Two of the three Sentinels must agree that the master is down.
      start_sentinel(sentinel_ports_.back(), master_port_, 2);
    }
    // A failover needs each Sentinel to know the replicas and the others.
    for (const auto port : sentinel_ports_) {
      if (!within(std::chrono::seconds(30), [&] {
            const auto state = command(port, {"SENTINEL", "master", name_});
            return state && field(*state, "num-slaves") == "2" && field(*state, "num-other-sentinels") == "2";
          }))
        throw std::runtime_error(fmt::format("the Sentinel on port {} did not learn of the others; see {}", port,
                                             dir_));
    }
  } catch (...) {
    // The destructor does not run when the constructor throws, so the children already started are
    // stopped here. The folder stays, as the error message points to the logs in it.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop_child(*it);
    throw;
  }
}

RedisSentinels::~RedisSentinels() {
  if (subscription_ >= 0) ::close(subscription_);
  // The Sentinels first, so that none reconfigures what is stopping.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop_child(*it);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string RedisSentinels::sentinels_setting() const {
  std::string out;
  for (const auto port : sentinel_ports_) out += fmt::format("{}127.0.0.1:{}", out.empty() ? "" : ",", port);
  return out;
}

pid_t RedisSentinels::start_redis(std::uint16_t port, const std::vector<std::string>& extra) {
  // Persistence is off: an empty --save disables snapshots. The servers share one folder, so the
  // dump and log names carry the port.
  std::vector<std::string> args = {"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                   "--save", "", "--appendonly", "no", "--dir", dir_,
                                   "--dbfilename", fmt::format("dump-{}.rdb", port),
                                   "--logfile", fmt::format("{}/redis-{}.log", dir_, port)};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto pid = start_child(std::move(args), fmt::format("{}/redis-{}.out", dir_, port), [port] {
    const auto pong = command(port, {"PING"});
    // An error reply is also a single piece, so the text must match before the server counts as
    // ready.
    return pong && pong->size() == 1 && pong->front() == "PONG";
  });
  // Start order matters here, because stopping walks this list backwards.
  pids_.push_back(pid);
  return pid;
}

pid_t RedisSentinels::start_sentinel(std::uint16_t port, std::uint16_t monitored, int quorum) {
  const auto home = fmt::format("{}/sentinel-{}", dir_, port);
  std::filesystem::create_directories(home);
  // Sentinel rewrites its configuration file: it must be its own.
  const auto config = home + "/sentinel.conf";
  {
    // The inner block closes the file, so its content is written out before the Sentinel starts
    // and reads it.
    std::ofstream out(config);
    out << "port " << port << "\nbind 127.0.0.1\nprotected-mode no\ndaemonize no\n"
        << "dir " << home << "\nlogfile " << home << "/sentinel.log\n"
        << "sentinel monitor " << name_ << " 127.0.0.1 " << monitored << " " << quorum << "\n"
        << "sentinel down-after-milliseconds " << name_ << " 1000\n"
        << "sentinel failover-timeout " << name_ << " 5000\n"
        << "sentinel parallel-syncs " << name_ << " 1\n";
  }
  const auto pid = start_child({"redis-sentinel", config}, home + "/sentinel.out", [port] {
    const auto pong = command(port, {"PING"});
    return pong && pong->size() == 1 && pong->front() == "PONG";
  });
  pids_.push_back(pid);
  return pid;
}

// This Sentinel watches the first replica under the same name as the real master. Its port is not
// added to sentinel_ports_, so sentinels_setting() leaves it out, but it is stopped with the rest
// through pids_.
std::uint16_t RedisSentinels::start_misled_sentinel() {
  const auto port = free_port();
  start_sentinel(port, replica_ports_.at(0), 2);
  return port;
}

// Subscribes before killing, because Redis does not keep published messages for later subscribers.
void RedisSentinels::kill_master() {
  subscription_ = connect_loopback(sentinel_ports_.at(0));
  if (subscription_ < 0 || !send_all(subscription_, request({"SUBSCRIBE", "+switch-master"})))
    throw std::runtime_error("cannot subscribe to the Sentinel");
  Reader reader{subscription_, Clock::now() + std::chrono::seconds(5), {}};
  std::vector<std::string> confirmation;
  // Waiting for the confirmation proves that the subscription is in force before the master dies.
  if (!reader.reply(confirmation) || confirmation.empty() || confirmation.front() != "subscribe")
    throw std::runtime_error("the Sentinel did not confirm the subscription");
  ::kill(master_pid_, SIGKILL);
  int status = 0;
  ::waitpid(master_pid_, &status, 0);
  // The process has been reaped and its id may be reused, so the destructor must not try to stop
  // it.
  std::erase(pids_, master_pid_);
  master_pid_ = -1;
}

// Needs kill_master() first, otherwise there is no subscription and no value. A time-out leaves
// the subscription open; success closes it, so a second call returns nothing.
std::optional<std::uint16_t> RedisSentinels::wait_for_switch(std::chrono::milliseconds timeout) {
  if (subscription_ < 0) return std::nullopt;
  Reader reader{subscription_, Clock::now() + timeout, {}};
  for (;;) {
    std::vector<std::string> message;
    if (!reader.reply(message)) return std::nullopt;
    // "message", the channel, "<name> <old ip> <old port> <new ip> <new port>"
    if (message.size() != 3 || message[0] != "message") continue;
    const auto& payload = message[2];
    // The added space keeps the name "main" from matching a payload for "main2".
    if (!payload.starts_with(name_ + " ")) continue;
    const auto last_space = payload.rfind(' ');
    const auto port = static_cast<std::uint16_t>(std::stoul(payload.substr(last_space + 1)));
    master_port_ = port;
    ::close(subscription_);
    subscription_ = -1;
    return port;
  }
}

}  // namespace wrenspeak::testkit
