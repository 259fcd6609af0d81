#include "support/server_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include "database/database_url.hpp"

extern char** environ;

namespace wrenspeak::testkit {

namespace {

// The lowest port of the kernel's range for outgoing connections.
unsigned ephemeral_low() {
  unsigned low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

bool bindable(std::uint16_t port, std::uint16_t* bound = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  socklen_t length = sizeof address;
  if (ok && bound) ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (ok && bound) *bound = ntohs(address.sin_port);
  ::close(fd);
  return ok;
}

}  // namespace

std::uint16_t free_port() {
  // Below the range for outgoing connections: the source port of any
  // connection made meanwhile (a client, a server's database or Redis link)
  // could otherwise be the port picked here, before its server binds it.
  const unsigned low = ephemeral_low();
  if (low > 20000) {
    static std::mutex mutex;
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<unsigned> pick(15000, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::unique_lock lock(mutex);
      const auto port = static_cast<std::uint16_t>(pick(random));
      lock.unlock();
      if (bindable(port)) return port;
    }
  }
  std::uint16_t port = 0;
  bindable(0, &port);
  return port;
}

ServerProcess::ServerProcess(std::map<std::string, std::string> environment,
                             std::string working_directory, std::vector<std::string> wrapper) {
  if (working_directory.empty()) {
    char pattern[] = "/tmp/wrenspeak-server-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    working_directory = pattern;
    own_directory_ = working_directory;
  }
  if (!environment.count("PATH")) environment["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
  // Whatever a server writes, it never shows these (short ones would turn up
  // in ordinary words, so they are not checked).
  constexpr std::size_t distinctive = 8;
  if (auto it = environment.find("JWT_SECRET");
      it != environment.end() && it->second.size() >= distinctive)
    secrets_.push_back(it->second);
  if (auto it = environment.find("DATABASE_URL"); it != environment.end()) {
    if (auto options = database::parse_database_url(it->second, nullptr);
        options && options->password.size() >= distinctive)
      secrets_.push_back(options->password);
  }
  // A sanitized build's server must report and stop the way its tests do;
  // the test command's run id lets it find servers a test left behind.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
                           "WRENSPEAK_TEST_RUN_ID"}) {
    if (const char* value = std::getenv(name); value && !environment.count(name))
      environment[name] = value;
  }
  std::vector<std::string> entries;
  for (const auto& [key, value] : environment) entries.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  // A process group of its own: stopping it stops a wrapper's children too.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  // An optional wrapper command (for example prlimit) runs the binary.
  // WRENSPEAK_SERVER_BINARY points a comparison (bench/run.sh) at another build.
  const char* other_build = std::getenv("WRENSPEAK_SERVER_BINARY");
  wrapper.push_back(other_build && *other_build ? other_build : WRENSPEAK_SERVER_BINARY);
  std::vector<char*> argv;
  for (auto& a : wrapper) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string binary = wrapper.front();
  const int rc =
      ::posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    std::error_code ignored;
    ::close(pipe_fds[0]);
    if (!own_directory_.empty()) std::filesystem::remove_all(own_directory_, ignored);
    throw std::runtime_error("cannot start " + binary);
  }
  stderr_fd_ = pipe_fds[0];
  reader_ = std::thread([this] {
    char chunk[4096];
    for (;;) {
      const auto n = ::read(stderr_fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        eof_ = true;
        return;
      }
      output_.append(chunk, static_cast<std::size_t>(n));
    }
  });
}

ServerProcess::~ServerProcess() {
  kill();
  if (reader_.joinable()) reader_.join();
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
  if (!own_directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(own_directory_, ignored);
  }
  const auto text = output();
  for (const auto& secret : secrets_) {
    if (text.find(secret) == std::string::npos) continue;
    if (::testing::UnitTest::GetInstance()->current_test_info()) {
      ADD_FAILURE() << "the server's output shows a secret from its environment:\n" << text;
    } else {
      std::fprintf(stderr, "the server's output shows a secret from its environment\n");
    }
  }
  if (const auto report = sanitizer_report()) {
    if (::testing::UnitTest::GetInstance()->current_test_info()) {
      ADD_FAILURE() << "the server reported: " << *report << "\n" << text;
    } else {
      std::fprintf(stderr, "the server reported: %s\n%s\n", report->c_str(), text.c_str());
    }
  }
}

std::optional<std::string> find_sanitizer_report(std::string_view output) {
  // Report headers as the sanitizer runtimes print them. Log lines start with
  // '[', so a client's text quoted in the log cannot pass for a report.
  static constexpr std::array<std::string_view, 7> markers = {
      "ERROR: AddressSanitizer",  "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
      "ERROR: ThreadSanitizer",   "runtime error: ",      "SUMMARY: UndefinedBehaviorSanitizer",
      "ERROR: UndefinedBehaviorSanitizer"};
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    const auto line = output.substr(start, end - start);
    if (!line.starts_with('[')) {
      for (const auto marker : markers)
        if (line.find(marker) != std::string_view::npos) return std::string(line);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> ServerProcess::sanitizer_report() const {
  return find_sanitizer_report(output());
}

bool ServerProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (output_.find(text) != std::string::npos) return true;
      if (eof_) return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::string ServerProcess::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::string ServerProcess::output_from(std::size_t offset) const {
  std::lock_guard lock(mutex_);
  return offset < output_.size() ? output_.substr(offset) : std::string();
}

std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Let the reader collect everything written before the exit.
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool ServerProcess::running() { return !status_ && !wait_exit(0ms); }

void ServerProcess::kill() {
  // The whole process group, so that whatever a wrapper started goes too; only
  // while the leader is not yet reaped, so that its number cannot have been
  // reused by someone else's group.
  if (pid_ > 0 && running()) {
    ::kill(-pid_, SIGKILL);
    wait_exit(10s);
  }
}

void ServerProcess::signal(int number) {
  if (pid_ > 0 && running()) ::kill(pid_, number);
}

RunningServer start_server(const std::string& database_url, const std::string& secret,
                           std::map<std::string, std::string> extra,
                           std::vector<std::string> wrapper) {
  RunningServer server;
  server.port = free_port();
  std::map<std::string, std::string> environment{{"DATABASE_URL", database_url},
                                                 {"JWT_SECRET", secret},
                                                 {"WS_HOST", "127.0.0.1"},
                                                 {"WS_PORT", std::to_string(server.port)},
                                                 {"WRENSPEAK_LOG", "info"}};
  for (auto& [key, value] : extra) environment[key] = value;
  server.process = std::make_unique<ServerProcess>(std::move(environment), std::string{},
                                                   std::move(wrapper));
  if (!server.process->wait_for_output("Awaiting connections", 40s))
    throw std::runtime_error("server did not start:\n" + server.process->output());
  return server;
}

}  // namespace wrenspeak::testkit
