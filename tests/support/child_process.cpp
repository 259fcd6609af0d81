/*
 * Spawns a helper with posix_spawnp, polls it until the caller's check passes, and ends it with a
 * signal followed by waitpid. A returned PID is the caller's to hand to stop_child; the throws
 * here come after the child failed to start or was reaped.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace wrenspeak::testkit {

pid_t start_child(std::vector<std::string> args, const std::string& log,
                  const std::function<bool()>& ready) {
  const std::string name = args.at(0);
  const std::string output = log.empty() ? "/dev/null" : log;
  // The pointers lead into args, a by-value copy that outlives the spawn; the null ends the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open above: stderr then shares that file and its offset, so neither stream
  // overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + name);
  const std::string see = log.empty() ? "" : "; see " + log;
  for (int i = 0; i < 500; ++i) {
    if (ready()) return pid;
    int status = 0;
    // waitpid gives 0 while the child runs; its PID means it has exited and is now reaped, so no
    // kill follows.
    if (::waitpid(pid, &status, WNOHANG) == pid)
      throw std::runtime_error(name + " exited at start-up" + see);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  throw std::runtime_error(name + " was not ready within five seconds" + see);
}

void stop_child(pid_t pid) {
  // kill would take 0 as the whole process group and -1 as every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace wrenspeak::testkit
