/*
 * Spawns a command, gathers what it writes and reports how it ended. The argument and environment
 * arrays are built first, then the child starts with its output on two pipes, and a poll loop
 * empties both until end of file or the deadline. Only after that is the child reaped and its wait
 * status turned into a CommandResult.
 */
#include "support/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace wrenspeak::testkit {

namespace {

// Both ends are close-on-exec, so the child keeps only the copies made on descriptors 1 and 2. A
// failed pipe2 leaves both at -1, which run_command checks.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // The -1 keeps the destructor from closing the same number twice, when it might already belong
  // to another descriptor.
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

std::vector<std::string> environment_entries(const CommandOptions& options) {
  std::vector<std::string> entries;
  if (!options.environment) {
    for (char** e = environ; *e; ++e) entries.emplace_back(*e);
    return entries;
  }
  auto environment = *options.environment;
  if (!environment.count("PATH")) environment["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
  // The test command finds processes left behind by this id.
  if (const char* id = std::getenv("WRENSPEAK_TEST_RUN_ID"); id && !environment.count("WRENSPEAK_TEST_RUN_ID"))
    environment["WRENSPEAK_TEST_RUN_ID"] = id;
  for (const auto& [key, value] : environment) entries.push_back(key + "=" + value);
  return entries;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& args, const CommandOptions& options) {
  CommandResult result;
  if (args.empty()) return result;
  Pipe out, err;
  if (out.read < 0 || err.read < 0) return result;

  auto argv_strings = args;
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  // argv and envp only point into argv_strings and entries, so both must stay alive and unchanged
  // until the spawn returns.
  auto entries = environment_entries(options);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  if (!options.working_directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its own pid; the kill(-pid)
  // below relies on that.
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Only the command holds the write ends now: end of file means it is done.
  out.close_write();
  err.close_write();
  if (rc != 0) {
    result.err = "cannot start " + args[0];
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  bool timed_out = false;
  // Both pipes are read in turn: a command blocked on a full stderr pipe would never finish while
  // only stdout was being read.
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that ran out of time goes back to the top, where the deadline check ends the loop.
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      const auto n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      sinks[i]->append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The child is not reaped yet, so its pid cannot have been reused for another group.
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) {
    result.err += "\n(timed out)";
    result.status = -1;
  } else if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A command ended by SIGKILL (9) reports 137, but one killed for overrunning took the branch
    // above and reports -1.
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace wrenspeak::testkit
