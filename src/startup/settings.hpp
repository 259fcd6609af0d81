#pragma once
// The four settings the service reads from its environment at start-up.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wrenspeak::startup {

struct Settings {
  std::string ws_host;
  std::string ws_port;
  std::string database_url;
  std::string jwt_secret;
};

// Reads WS_HOST (default "127.0.0.1"), WS_PORT (default "9001"), DATABASE_URL
// and JWT_SECRET, in that order. A variable that is unset or not valid UTF-8 is
// missing; an empty DATABASE_URL or JWT_SECRET counts as missing too. On a
// missing required variable returns nullopt and stores its name in `missing`.
std::optional<Settings> read_settings(std::string* missing);

// SHUTDOWN_TIMEOUT: how long a graceful shutdown may take, in seconds (a
// decimal number, fractions allowed); 10 when unset. Nothing, with the reason
// in `error`, when the value is not such a number.
std::optional<std::chrono::milliseconds> shutdown_timeout(std::string* error);
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text);

// An optional setting, read and checked; each gives `fallback` when the
// variable is unset, and nothing, with the reason in `error` (naming the
// variable), when its value is not of the form asked for.
// A number of seconds as parse_seconds reads it.
std::optional<std::chrono::milliseconds> seconds_setting(const char* name, std::chrono::milliseconds fallback,
                                                         std::string* error);
// A whole number from `min` up.
std::optional<std::uint64_t> count_setting(const char* name, std::uint64_t fallback, std::uint64_t min,
                                           std::string* error);
// A decimal number from 0 up (digits, optionally a point and more digits).
std::optional<double> rate_setting(const char* name, double fallback, std::string* error);

// Host and port joined with a colon, nothing added or removed.
std::string listen_address(const Settings& settings);

}  // namespace wrenspeak::startup
