#pragma once
// What the kernel accounts for each process and for the machine, read from
// /proc. CPU time is the process's own accounting (user + system), which
// stays comparable on a shared machine where wall-clock rates do not.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wrenspeak::bench {

using Clock = std::chrono::steady_clock;

// CPU time of a process in seconds: user and system (the kernel working for
// it: system calls, the network stack).
struct CpuTime {
  double user = 0;
  double system = 0;
  double total() const { return user + system; }
};
// From utime and stime; nothing when the process is gone.
std::optional<CpuTime> process_cpu(pid_t pid);
std::optional<double> process_cpu_seconds(pid_t pid);
// This process's own CPU time (getrusage, microsecond resolution).
CpuTime own_cpu();
double own_cpu_seconds();
// VmRSS of a process in bytes.
std::optional<std::uint64_t> process_rss_bytes(pid_t pid);
// VmHWM: the highest RSS of a process since it started.
std::optional<std::uint64_t> process_peak_rss_bytes(pid_t pid);

// The first line of /proc/stat, in seconds of CPU time over all cores.
struct MachineCpu {
  double busy = 0;    // user, nice, system, irq, softirq, steal
  double iowait = 0;
  double idle = 0;
};
MachineCpu machine_cpu();

// A reading of everything a scenario reports as CPU use.
struct Snapshot {
  Clock::time_point at;
  CpuTime server;
  CpuTime database;
  CpuTime generator;
  MachineCpu machine;
  double counter = 0;  // a scenario's own running count (the cluster's: Redis commands)
};

// The difference between two snapshots.
struct Usage {
  double wall = 0;              // seconds
  double server = 0;            // CPU seconds of the measured server
  double database = 0;          // CPU seconds of mariadbd (0 when its pid is unknown)
  double generator = 0;         // CPU seconds of this load generator
  double server_system = 0;     // the parts of server and generator spent in the kernel
  double generator_system = 0;
  double machine_busy = 0;      // cores busy on average over the window
  double machine_iowait = 0;    // cores waiting for I/O on average
  double counter = 0;           // the difference of Snapshot::counter
};

Snapshot take_snapshot(pid_t server_pid, pid_t database_pid);
// With several server processes, their CPU summed.
Snapshot take_snapshot(const std::vector<pid_t>& server_pids, pid_t database_pid);
Usage usage_between(const Snapshot& before, const Snapshot& after);

// Raises this process's descriptor limit (soft and hard, as far as allowed)
// to at least `wanted`; children inherit it. Returns the soft limit reached.
std::uint64_t raise_descriptor_limit(std::uint64_t wanted);

}  // namespace wrenspeak::bench
