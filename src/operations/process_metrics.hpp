#pragma once
// The process's own figures as Prometheus' process collector names them,
// read from /proc at scrape time.

#include <optional>

namespace wrenspeak::operations {

struct ProcessFigures {
  double cpu_seconds = 0;           // user and system time so far
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double open_fds = 0;
  double max_fds = 0;               // the soft descriptor limit
  double start_time_seconds = 0;    // since the Unix epoch
};

// Nothing when /proc cannot be read.
std::optional<ProcessFigures> read_process_figures();

}  // namespace wrenspeak::operations
