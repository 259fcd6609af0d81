/*
 * Turns log records into single text lines on stderr and holds the process-wide filter and colour
 * choice. Start-up reads the environment, reports directives that did not parse and publishes a
 * Config through an atomic pointer. From then on enabled() and write() reach that Config through
 * config(), which also serves records logged before installation. write() formats the line in
 * memory and hands it to write_all(), so a failure at either stage loses the record and not the
 * caller.
 */
#include "logging/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

namespace wrenspeak::log {
namespace {

struct Config {
  Filter filter;
  bool styled = false;
};

// Installed once at start-up and never freed, so readers need no lock.
std::atomic<const Config*> installed{nullptr};

// Until init() has run, callers get the default filter without styling. The acquire load pairs
// with the release store in init(), so a reader that sees the pointer also sees a fully built
// Config.
const Config& config() noexcept {
  static const Config fallback{parse_filter(""), false};
  const Config* c = installed.load(std::memory_order_acquire);
  return c ? *c : fallback;
}

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::error: return "\x1b[1;31m";
    case Level::warn: return "\x1b[33m";
    case Level::info: return "\x1b[32m";
    case Level::debug: return "\x1b[34m";
    case Level::trace: return "\x1b[36m";
    case Level::off: break;
  }
  return "";
}

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

// Loops because write(2) may accept only part of the line; the accepted bytes are cut off and the
// rest is sent again.
void write_all(std::string_view line) noexcept {
  while (!line.empty()) {
    const auto n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // stderr closed or full: the record is dropped
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// An empty variable counts as unset.
bool set(const char* value) { return value && *value; }

}  // namespace

void init(Filter filter, bool styled) {
  installed.store(new Config{std::move(filter), styled}, std::memory_order_release);
}

void init_from_environment() {
  const char* filter_text = std::getenv(filter_variable);
  std::vector<std::string> rejected;
  auto filter = parse_filter(filter_text ? filter_text : "", &rejected);
  const bool styled =
      decide_style(std::getenv(style_variable), ::isatty(STDERR_FILENO) == 1, std::getenv("NO_COLOR"),
                   std::getenv("CLICOLOR_FORCE"), std::getenv("CLICOLOR"), std::getenv("TERM"));
  // Goes straight to write_all(), since the new filter is not installed yet and must not hide
  // complaints about itself.
  for (const auto& directive : rejected)
    write_all(fmt::format("warning: {}: ignoring invalid logging directive '{}'\n", filter_variable,
                          directive));
  init(std::move(filter), styled);
}

// The first matching rule wins, so the order is the precedence: "always" beats NO_COLOR, and
// NO_COLOR beats CLICOLOR_FORCE. With CLICOLOR_FORCE=0 nothing is forced and the console check
// decides.
bool decide_style(const char* style, bool stderr_is_console, const char* no_color,
                  const char* clicolor_force, const char* clicolor, const char* term) {
  const std::string_view s = style ? style : "";
  if (s == "always") return true;
  if (s == "never") return false;
  if (set(no_color)) return false;
  if (set(clicolor_force) && std::string_view(clicolor_force) != "0") return true;
  if (!stderr_is_console) return false;
  if (clicolor && std::string_view(clicolor) == "0") return false;
  if (term && std::string_view(term) == "dumb") return false;
  return true;
}

bool enabled(Level level, std::string_view target) noexcept {
  return config().filter.admits(level, target);
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when, bool styled) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);

  std::string line;
  // The fixed parts take 31 bytes unstyled; colour codes and indents may exceed the reserve, and
  // the string then grows.
  line.reserve(message.size() + target.size() + 48);
  if (styled) line += dim;
  line += '[';
  if (styled) line += reset;
  // tm counts years from 1900 and months from 0: 124 and 0 print as 2024-01.
  fmt::format_to(std::back_inserter(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z ",
                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                 utc.tm_sec);
  if (styled) line += colour_of(level);
  fmt::format_to(std::back_inserter(line), "{:<5}", level_name(level));
  if (styled) line += reset;
  line += ' ';
  line += target;
  if (styled) line += dim;
  line += ']';
  if (styled) line += reset;
  line += ' ';
  // Continuation lines are indented so every record stays recognisable.
  for (const char c : message) {
    line += c;
    if (c == '\n') line += "    ";
  }
  line += '\n';
  return line;
}

// Does not consult the filter; log() asks enabled() first.
void write(Level level, std::string_view target, std::string_view message) noexcept {
  try {
    write_all(format_line(level, target, message, std::chrono::system_clock::now(),
                          config().styled));
  } catch (...) {
    // Out of memory while formatting: the record is dropped.
  }
}

}  // namespace wrenspeak::log
