#pragma once
// What a running server holds, read from /proc: memory and open connections.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace wrenspeak::testkit {

// The resident set of the process in KiB (VmRSS), or nothing when it is gone.
std::optional<std::int64_t> resident_kib(pid_t pid);

// How many TCP connections on local port `port` the process still holds open
// (its listening socket not counted). A connection the server has finished
// with is closed, so this falls back once its clients are gone.
std::optional<std::size_t> open_connections(pid_t pid, std::uint16_t port);

}  // namespace wrenspeak::testkit
