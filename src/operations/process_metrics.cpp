#include "operations/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace wrenspeak::operations {

namespace {

// Seconds since the epoch at which the machine booted ("btime" in /proc/stat).
std::optional<double> boot_time() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  }
  return std::nullopt;
}

std::size_t count_open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::size_t n = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

}  // namespace

std::optional<ProcessFigures> read_process_figures() {
  try {
    std::ifstream in("/proc/self/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    // Field 3 (state) is the first here; utime and stime are 14 and 15,
    // starttime 22, vsize 23, rss 24.
    std::string field;
    double utime = 0, stime = 0, start_ticks = 0, vsize = 0, rss_pages = 0;
    for (int number = 3; number <= 24 && fields >> field; ++number) {
      switch (number) {
        case 14: utime = std::stod(field); break;
        case 15: stime = std::stod(field); break;
        case 22: start_ticks = std::stod(field); break;
        case 23: vsize = std::stod(field); break;
        case 24: rss_pages = std::stod(field); break;
        default: break;
      }
    }
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    ProcessFigures f;
    f.cpu_seconds = (utime + stime) / ticks;
    f.resident_bytes = rss_pages * page;
    f.virtual_bytes = vsize;
    f.open_fds = static_cast<double>(count_open_fds());
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
      f.max_fds = static_cast<double>(limit.rlim_cur);
    if (const auto boot = boot_time()) f.start_time_seconds = *boot + start_ticks / ticks;
    return f;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace wrenspeak::operations
