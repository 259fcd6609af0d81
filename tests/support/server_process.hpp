#pragma once
// Runs the real wrenspeak-server binary with a chosen environment and
// captures what it writes to standard error.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace wrenspeak::testkit {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

class ServerProcess {
 public:
  // Starts the binary with exactly `environment` (plus PATH) in a fresh,
  // empty working directory unless `working_directory` is given.
  ServerProcess(std::map<std::string, std::string> environment,
                std::string working_directory = {}, std::vector<std::string> wrapper = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until a line containing `text` has been written.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = 10s);
  std::string output() const;
  // What was written from byte `offset` on: follows a long log as it grows
  // without copying all of it each time.
  std::string output_from(std::size_t offset) const;
  // Waits for the process to exit and returns its status (nothing on timeout).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
  bool running();
  // Kills the process and everything it started (its process group).
  void kill();
  void signal(int number);
  pid_t pid() const { return pid_; }

  // The first line of a sanitizer report in the output so far, if any. A
  // sanitized server writes its reports to standard error, which is captured
  // here, so a fault inside the server fails the test that provoked it.
  std::optional<std::string> sanitizer_report() const;

 private:
  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  // The working directory made for it, if none was given: removed with it.
  std::string own_directory_;
  // JWT_SECRET and the database password, when long enough to be told apart
  // from ordinary text: checked against the whole output at the end.
  std::vector<std::string> secrets_;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::string output_;
  bool eof_ = false;
  std::thread reader_;
};

// The first line of `output` that starts a sanitizer report (AddressSanitizer,
// LeakSanitizer, ThreadSanitizer or UndefinedBehaviorSanitizer), if any.
std::optional<std::string> find_sanitizer_report(std::string_view output);

// A started server on a free port with the given database and secret, Info
// logging on; waits until it accepts connections.
struct RunningServer {
  std::uint16_t port = 0;
  std::unique_ptr<ServerProcess> process;
};
RunningServer start_server(const std::string& database_url, const std::string& secret,
                           std::map<std::string, std::string> extra = {},
                           std::vector<std::string> wrapper = {});

}  // namespace wrenspeak::testkit
