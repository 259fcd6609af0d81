/*
 * Runs a redis-server child on its own port and directory and sends it commands over short-lived
 * sockets. The constructor chooses port and directory once and start() reuses them, so url() stays
 * valid across stop() and start(). A positive pid_ means there is a child, and starting, pausing,
 * resuming and destruction all depend on it.
 */
#include "support/redis_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "support/child_process.hpp"
#include "support/raw_socket.hpp"
#include "support/server_process.hpp"

namespace wrenspeak::testkit {

namespace {

// One PING over a plain socket: true when the server answers (a server with
// a password answers -NOAUTH).
bool answers(std::uint16_t port) {
  const int fd = connect_loopback(port, std::chrono::seconds(1));
  if (fd < 0) return false;
  bool ok = false;
  if (::write(fd, "PING\r\n", 6) == 6) {
    char reply[8] = {};
    // Five bytes are enough to tell the replies apart, so -NOAUTH is compared as "-NOAU". Another
    // error reply does not count as an answer.
    ok = ::read(fd, reply, 7) >= 5 &&
         (std::string_view(reply, 5) == "+PONG" || std::string_view(reply, 5) == "-NOAU");
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string shared_redis_url() {
  const char* url = std::getenv("WRENSPEAK_TEST_REDIS_URL");
  return url ? url : "";
}

RedisServer::RedisServer(std::vector<std::string> extra) : extra_(std::move(extra)) {
  char pattern[] = "/tmp/wrenspeak-redis-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  port_ = free_port();
  start();
}

RedisServer::~RedisServer() {
  // A paused process does not act on SIGTERM until it is continued, so SIGCONT has to come before
  // stop().
  if (pid_ > 0) {
    ::kill(pid_, SIGCONT);
    stop();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string RedisServer::url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

void RedisServer::start() {
  // A second start would overwrite the pid of the running child, and nobody could stop it any
  // more.
  if (pid_ > 0) return;
  std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_), "--bind",
                                   "127.0.0.1", "--save", "", "--appendonly", "no", "--dir",
                                   dir_, "--logfile", dir_ + "/redis.log"};
  // Kept as a member so that a restart gets the same options, such as the password.
  args.insert(args.end(), extra_.begin(), extra_.end());
  pid_ = start_child(std::move(args), dir_ + "/redis-stdout.log",
                     [port = port_] { return answers(port); });
}

void RedisServer::stop() {
  stop_child(pid_);
  pid_ = -1;
}

// Sends the arguments as an array of counted strings: {"PING"} becomes "*1\r\n$4\r\nPING\r\n".
// Since lengths are given, an argument may hold spaces or line breaks.
std::string RedisServer::command(const std::vector<std::string>& args) const {
  // Appended piece by piece: g++ 12 at -O3 misreads a chain of + as an
  // overlapping copy (-Wrestrict).
  std::string request = fmt::format("*{}\r\n", args.size());
  for (const auto& a : args) {
    request += fmt::format("${}\r\n", a.size());
    request.append(a);
    request.append("\r\n");
  }
  // The five seconds limit each read, so a paused server leads to an empty reply and not to a
  // hang.
  const int fd = connect_loopback(port_, std::chrono::seconds(5));
  if (fd < 0) return {};
  std::string reply;
  if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    // Reading single bytes stops exactly after the first line, leaving the text of a bulk reply in
    // the socket.
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    if (!reply.empty() && reply.back() == '\r') reply.pop_back();
    // A bulk string: its text instead of its length.
    if (reply.size() > 1 && reply[0] == '$' && reply[1] != '-') {
      const auto length = std::stoul(reply.substr(1));
      // For "$5" this reads 7 bytes, the text and its line end, and then cuts the last two. A
      // missing value, "$-1", is returned as it stands.
      std::string text(length + 2, '\0');
      std::size_t got = 0;
      while (got < text.size()) {
        const auto n = ::read(fd, text.data() + got, text.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      text.resize(got >= 2 ? got - 2 : 0);
      reply = std::move(text);
    }
  }
  ::close(fd);
  return reply;
}

void RedisServer::pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace wrenspeak::testkit
