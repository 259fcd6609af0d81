/*
 * Measures CPU time and memory of processes and of the whole machine from /proc and getrusage, and
 * raises the descriptor limit. The CPU figures are running totals, so one snapshot says little
 * alone: take_snapshot is called before and after a run, and usage_between subtracts the two.
 * Readers of a single process return nullopt when its file can't be read, which a snapshot turns
 * into zero CPU.
 */
#include "proc_stats.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace wrenspeak::bench {

namespace {

double ticks_per_second() {
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return ticks;
}

}  // namespace

std::optional<double> process_cpu_seconds(pid_t pid) {
  const auto t = process_cpu(pid);
  if (!t) return std::nullopt;
  return t->total();
}

std::optional<CpuTime> process_cpu(pid_t pid) {
  // Pid 0 stands for no process; take_snapshot passes it when the server list is empty.
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it: "42 (a b) S 1" leaves "S 1", so the state comes
  // first.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Field 3 (state) is the first after the name; utime and stime are 14 and 15.
  for (int i = 3; i < 14; ++i) fields >> field;
  unsigned long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return std::nullopt;
  // Both are in clock ticks: at 100 ticks per second, 250 ticks are 2.5 seconds.
  return CpuTime{static_cast<double>(utime) / ticks_per_second(),
                 static_cast<double>(stime) / ticks_per_second()};
}

CpuTime own_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

double own_cpu_seconds() { return own_cpu().total(); }

namespace {

// A "Name:   123 kB" line of /proc/PID/status, in bytes.
std::optional<std::uint64_t> status_bytes(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matches only at the start of the line; the callers' names include the colon, so what follows
    // is the number.
    if (line.rfind(name, 0) == 0) {
      std::istringstream value(line.substr(name.size()));
      std::uint64_t kib = 0;
      if (value >> kib) return kib * 1024;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> process_rss_bytes(pid_t pid) { return status_bytes(pid, "VmRSS:"); }

std::optional<std::uint64_t> process_peak_rss_bytes(pid_t pid) { return status_bytes(pid, "VmHWM:"); }

// Sums over all cores since boot. Waiting for I/O is kept apart from both busy and idle, and guest
// time is not added because the kernel already includes it in user and nice.
MachineCpu machine_cpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                     steal = 0;
  in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  const double t = ticks_per_second();
  return {static_cast<double>(user + nice + system + irq + softirq + steal) / t,
          static_cast<double>(iowait) / t, static_cast<double>(idle) / t};
}

Snapshot take_snapshot(pid_t server_pid, pid_t database_pid) {
  Snapshot s;
  s.at = Clock::now();
  s.server = process_cpu(server_pid).value_or(CpuTime{});
  s.database = process_cpu(database_pid).value_or(CpuTime{});
  s.generator = own_cpu();
  s.machine = machine_cpu();
  return s;
}

Snapshot take_snapshot(const std::vector<pid_t>& server_pids, pid_t database_pid) {
  auto s = take_snapshot(server_pids.empty() ? 0 : server_pids.front(), database_pid);
  // Starts at 1 because the call above already counted the first pid.
  for (std::size_t i = 1; i < server_pids.size(); ++i) {
    const auto more = process_cpu(server_pids[i]).value_or(CpuTime{});
    s.server.user += more.user;
    s.server.system += more.system;
  }
  return s;
}

Usage usage_between(const Snapshot& before, const Snapshot& after) {
  Usage u;
  u.wall = std::chrono::duration<double>(after.at - before.at).count();
  u.server = after.server.total() - before.server.total();
  u.database = after.database.total() - before.database.total();
  u.generator = after.generator.total() - before.generator.total();
  u.server_system = after.server.system - before.server.system;
  u.generator_system = after.generator.system - before.generator.system;
  u.counter = after.counter - before.counter;
  // Dividing by wall time gives an average number of cores: 12 busy seconds over 4 seconds are 3
  // cores. The process figures above stay in CPU seconds.
  if (u.wall > 0) {
    u.machine_busy = (after.machine.busy - before.machine.busy) / u.wall;
    u.machine_iowait = (after.machine.iowait - before.machine.iowait) / u.wall;
  }
  return u;
}

std::uint64_t raise_descriptor_limit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur >= wanted) return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = wanted;
  // The soft limit may not exceed the hard one, or setrlimit rejects the pair.
  if (raised.rlim_max < wanted) raised.rlim_max = wanted;
  // Raising the hard limit needs privilege; without it, go as far as the hard limit.
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    // Starts again from the limits read at first: wanting 100000 with a hard limit of 4096 ends at
    // 4096.
    raised = limit;
    raised.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Reads back what is in force, which can be below wanted, so callers must use the result; 0
  // means the limit could not be read at the start.
  return limit.rlim_cur;
}

}  // namespace wrenspeak::bench
