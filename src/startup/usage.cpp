#include "startup/usage.hpp"

#include <fmt/format.h>

#include <iterator>

#include "startup/setting_catalogue.hpp"

namespace wrenspeak::startup {

std::string usage_text() {
  std::string text =
      "Usage: wrenspeak-server [--help | --version]\n"
      "\n"
      "Relays end-to-end encrypted one-to-one chat messages between WebSocket\n"
      "clients, stores each in MariaDB or MySQL, and serves until SIGTERM or\n"
      "SIGINT. It takes no other argument: its settings come from the environment,\n"
      "after the first .env file found in the working directory or a parent has\n"
      "been merged into it (variables already set win).\n"
      "\n"
      "Options:\n"
      "  --help     print this help and exit\n"
      "  --version  print the version and exit\n"
      "\n"
      "Environment:\n";
  auto out = std::back_inserter(text);
  for (const auto& setting : setting_catalogue()) {
    if (setting.default_value == "required")
      fmt::format_to(out, "  {} (required)\n", setting.name);
    else
      fmt::format_to(out, "  {} (default: {})\n", setting.name, setting.default_value);
    fmt::format_to(out, "      {}\n", setting.meaning);
  }
  text +=
      "\n"
      "Exit status:\n"
      "  0    a graceful shutdown, also one that ran out of time\n"
      "  1    the listener failed while serving\n"
      "  2    an argument other than --help or --version\n"
      "  101  start-up failed; one line on standard error says why\n"
      "  130  a second SIGINT ended it at once (143: a second SIGTERM)\n";
  return text;
}

}  // namespace wrenspeak::startup
