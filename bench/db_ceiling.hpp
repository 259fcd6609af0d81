#pragma once
// The database's own limit for the statements a chat request runs: the same
// prepared statements as the server, issued straight through Connector/C on
// as many connections as the server's pool, each as fast as it can.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "proc_stats.hpp"

namespace wrenspeak::bench {

enum class CeilingWork {
  message,  // INSERT the message, then mark it delivered (a direct message)
  auth,     // look up the username, then mark the user online (an "auth")
};

struct CeilingOptions {
  std::string database_url;  // as the server's DATABASE_URL
  CeilingWork work = CeilingWork::message;
  unsigned connections = 10;
  std::chrono::milliseconds duration{5000};
  std::size_t body_size = 128;
  std::size_t nonce_size = 16;
  std::int64_t first_user = 1;  // users first_user .. first_user + users - 1 take part
  std::int64_t users = 100;
  // Ping the connection before each statement, as the server's pool does
  // before it lends a connection: the limit for the pool as it is built.
  bool ping_first = false;
};

struct CeilingResult {
  std::uint64_t operations = 0;  // statement pairs completed in the window
  std::vector<std::int64_t> latencies_ns;
  Usage usage;                   // the load generator's CPU is this tool's client CPU
  std::string error;             // empty on success
};

CeilingResult run_db_ceiling(const CeilingOptions& options, pid_t database_pid);

}  // namespace wrenspeak::bench
