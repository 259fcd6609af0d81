#pragma once
// Runs a command to its end and captures what it writes: for tests that
// drive tools (dpkg, the project's scripts, a binary's --help).

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wrenspeak::testkit {

struct CommandResult {
  // The exit status; 128 + the signal for a command that a signal ended;
  // -1 when it could not start or did not finish in time.
  int status = -1;
  std::string out;
  std::string err;
};

struct CommandOptions {
  // Exactly this environment (plus PATH and the test run's id) instead of
  // the test's own.
  std::optional<std::map<std::string, std::string>> environment;
  std::string working_directory;  // empty: the test's own
  std::chrono::seconds timeout{300};
};

// args[0] is searched on PATH; standard input is /dev/null. The command runs
// in a process group of its own, which is killed when it overruns its time.
CommandResult run_command(const std::vector<std::string>& args, const CommandOptions& options = {});

}  // namespace wrenspeak::testkit
