#pragma once
// Process-wide logger: levelled records filtered per target, one write(2) per line.

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "logging/filter.hpp"

namespace wrenspeak::log {

namespace target {
inline constexpr std::string_view main = "wrenspeak_server";
inline constexpr std::string_view server = "wrenspeak_server::server";
inline constexpr std::string_view message_handler = "wrenspeak_server::message_handler";
inline constexpr std::string_view crypto = "wrenspeak_server::crypto";
inline constexpr std::string_view push = "wrenspeak_server::push";
// The database client's own records sit outside the service's targets.
inline constexpr std::string_view database = "wrenspeak_db";
}  // namespace target

// Names of the two environment variables the logger reads at start-up.
inline constexpr const char* filter_variable = "WRENSPEAK_LOG";
inline constexpr const char* style_variable = "WRENSPEAK_LOG_STYLE";

// Installs the filter and the colour choice from the environment. Called once,
// after the .env file has been merged. Writes one warning line per directive
// that does not parse.
void init_from_environment();

// Installs an explicit configuration (tests, tools).
void init(Filter filter, bool styled);

bool enabled(Level level, std::string_view target) noexcept;

// Writes one already formatted record; callers normally go through log().
void write(Level level, std::string_view target, std::string_view message) noexcept;

// Decides whether lines are styled, from the style variable and the usual
// colour conventions of the environment.
bool decide_style(const char* style, bool stderr_is_console, const char* no_color,
                  const char* clicolor_force, const char* clicolor, const char* term);

// The whole line for one record, line feed included.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when, bool styled);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) {
  // A rejected record costs one filter lookup and is never formatted.
  if (!enabled(level, target)) return;
  try {
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    // A record that cannot be formatted (out of memory, a throwing formatter)
    // is dropped; logging never takes the caller down.
  }
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::error, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::warn, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::info, target, f, std::forward<Args>(a)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
  log(Level::debug, target, f, std::forward<Args>(a)...);
}

}  // namespace wrenspeak::log
