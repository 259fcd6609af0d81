#pragma once
// The server's command line: --help and --version answer before anything is
// read or started; no argument serves.

#include <optional>

namespace wrenspeak::startup {

// Prints the usage or the version on standard output, or a one-line error on
// standard error for any other argument, and returns the exit status (0, or 1
// when standard output cannot be written; 2 for a bad argument). Nothing when
// there is no argument and the server is to start.
std::optional<int> answer_command_line(int argc, const char* const* argv);

}  // namespace wrenspeak::startup
