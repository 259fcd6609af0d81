/*
 * Runs a private Prometheus child that scrapes one local port, puts PromQL queries to it over
 * HTTP, and runs promtool on text held in memory. start() lays out a temporary directory for
 * configuration, storage and log, spawns the binary on it and polls until it is ready. The object
 * owns both child and directory, and its destructor ends the first before deleting the second. A
 * start that fails halfway goes through the same destructor, so nothing needs undoing by hand.
 */
#include "support/prometheus_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

extern char** environ;

namespace wrenspeak::testkit {

namespace json = boost::json;

std::unique_ptr<PrometheusProcess> PrometheusProcess::start(std::uint16_t target_port,
                                                           std::string* error) {
  auto fail = [&](std::string why) {
    if (error) *error = std::move(why);
    return nullptr;
  };
  if (::access(prometheus_binary, X_OK) != 0)
    return fail(std::string(prometheus_binary) + " is not installed (scripts/setup.sh --test)");
  std::unique_ptr<PrometheusProcess> p(new PrometheusProcess);
  char pattern[] = "/tmp/wrenspeak-prometheus-XXXXXX";
  if (!::mkdtemp(pattern)) return fail("mkdtemp failed");
  p->dir_ = pattern;
  p->port_ = free_port();
  {
    std::ofstream config(p->dir_ + "/prometheus.yml");
    config << "global:\n"
              "  scrape_interval: 1s\n"
              "  evaluation_interval: 1s\n"
              "scrape_configs:\n"
              "  - job_name: wrenspeak\n"
              "    static_configs:\n"
              "      - targets: ['127.0.0.1:"
           << target_port << "']\n";
  }
  // These strings need names: argv keeps bare pointers into them, which must stay valid until
  // posix_spawn has returned.
  const std::string config_arg = "--config.file=" + p->dir_ + "/prometheus.yml";
  const std::string storage_arg = "--storage.tsdb.path=" + p->dir_ + "/data";
  const std::string listen_arg = "--web.listen-address=127.0.0.1:" + std::to_string(p->port_);
  const std::string log_path = p->dir_ + "/prometheus.log";
  std::vector<const char*> argv = {prometheus_binary, config_arg.c_str(), storage_arg.c_str(),
                                   listen_arg.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so stdout is already the log here and stderr
  // joins it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int rc = ::posix_spawn(&p->pid_, prometheus_binary, &actions, nullptr,
                               const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // After a failed spawn the pid is unspecified; -1 keeps the destructor from signalling some
    // other process.
    p->pid_ = -1;
    return fail("cannot start prometheus");
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto r = http_get(p->port_, "/-/ready", 2s); r && r->status == 200) return p;
    int status = 0;
    // WNOHANG returns 0 while the child runs and its pid once it has exited. That call also reaps
    // it, so the number must be forgotten.
    if (::waitpid(p->pid_, &status, WNOHANG) == p->pid_) {
      p->pid_ = -1;
      return fail("prometheus exited:\n" + p->log());
    }
    std::this_thread::sleep_for(100ms);
  }
  // The message takes in the log before `p` is destroyed, which removes the log file.
  return fail("prometheus did not become ready:\n" + p->log());
}

PrometheusProcess::~PrometheusProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    // Polls every 20 ms for the exit. After 20 s SIGKILL follows, and the blocking wait then reaps
    // the child.
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  // With an error code, remove_all reports a failed deletion instead of throwing out of a
  // destructor. dir_ is empty when mkdtemp failed.
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string PrometheusProcess::log() const {
  std::ifstream in(dir_ + "/prometheus.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<double> PrometheusProcess::query(std::string_view promql) const {
  const auto r = http_get(port_, "/api/v1/query?query=" + url_encode(promql));
  if (!r || r->status != 200) return std::nullopt;
  try {
    const auto doc = json::parse(r->body);
    const auto& result = doc.at("data").at("result").as_array();
    if (result.empty()) return std::nullopt;
    // A sample is a pair of timestamp and text, so [1700000000.5, "42"] yields 42. A result of
    // another shape throws and ends as nothing.
    return std::stod(std::string(result.at(0).at("value").as_array().at(1).as_string()));
  } catch (...) {
    return std::nullopt;
  }
}

// popen gives a pipe in one direction only, so the input travels through a temporary file. The
// shell splits `arguments`, so quoting is up to the caller. The status stays -1 when the file or
// the pipe cannot be made, or when a signal ended the command.
ToolResult run_promtool(const std::string& arguments, std::string_view input) {
  ToolResult result;
  char pattern[] = "/tmp/wrenspeak-promtool-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) return result;
  ::close(fd);
  {
    // The inner scope closes the stream, which flushes the input before the shell opens the file.
    std::ofstream in(pattern, std::ios::binary);
    in << input;
  }
  const std::string command =
      std::string(promtool_binary) + " " + arguments + " < " + pattern + " 2>&1";
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    while (const auto n = std::fread(chunk, 1, sizeof chunk, pipe)) result.output.append(chunk, n);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::remove(pattern);
  return result;
}

}  // namespace wrenspeak::testkit
