/*
 * Answers a command line that has arguments and gives the exit status; without arguments it
 * returns nothing, and the caller goes on to start the server.
 */
#include "startup/command_line.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "startup/usage.hpp"

namespace wrenspeak::startup {

namespace {

// Flushing here brings out write errors that buffering would hide until exit.
int print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // "--help > /dev/full" must not pass for a success.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

// Control characters would break the error's single line.
std::string printable(std::string_view argument) {
  std::string out(argument);
  for (auto& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

}  // namespace

std::optional<int> answer_command_line(int argc, const char* const* argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view first = argv[1];
  if (argc == 2 && first == "--help") return print(usage_text());
  if (argc == 2 && first == "--version")
    return print(std::string("wrenspeak-server ") + WRENSPEAK_VERSION + "\n");
  // `argv[2]` exists here, since either option alone has already returned: "--help x" reports "x",
  // while "x --help" reports "x" as the first argument.
  const std::string_view wrong = first == "--help" || first == "--version" ? argv[2] : first;
  std::fprintf(stderr, "wrenspeak-server: unexpected argument '%s' (try --help)\n",
               printable(wrong).c_str());
  return 2;
}

}  // namespace wrenspeak::startup
