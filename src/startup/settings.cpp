#include "startup/settings.hpp"

#include "startup/env_file.hpp"

#include <charconv>
#include <cstdint>
#include <string>

namespace wrenspeak::startup {

std::optional<Settings> read_settings(std::string* missing) {
  // Present values are used as given: an empty host or port stays empty and
  // fails later, when the listener resolves it.
  Settings settings;
  settings.ws_host = environment_value("WS_HOST").value_or("127.0.0.1");
  settings.ws_port = environment_value("WS_PORT").value_or("9001");

  // An empty secret would be an HMAC key anyone can sign with, and an empty
  // database URL can never connect: both are treated as not given.
  const auto required = [&](const char* name, std::string& out) {
    auto value = environment_value(name);
    if (!value || value->empty()) {
      if (missing) *missing = name;
      return false;
    }
    out = std::move(*value);
    return true;
  };
  if (!required("DATABASE_URL", settings.database_url)) return std::nullopt;
  if (!required("JWT_SECRET", settings.jwt_secret)) return std::nullopt;
  return settings;
}

std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
  // Digits, optionally a point and more digits; at most a day.
  std::int64_t whole = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    whole = whole * 10 + (text[i] - '0');
    if (whole > 86'400) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  std::int64_t millis = whole * 1000;
  if (i < text.size() && text[i] == '.') {
    std::int64_t scale = 100;
    const auto fraction_start = ++i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, scale /= 10)
      millis += (text[i] - '0') * scale;
    if (i == fraction_start) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  return std::chrono::milliseconds(millis);
}

std::optional<std::chrono::milliseconds> shutdown_timeout(std::string* error) {
  const auto value = environment_value("SHUTDOWN_TIMEOUT");
  if (!value) return std::chrono::milliseconds(10'000);
  auto parsed = parse_seconds(*value);
  if (!parsed && error) *error = "SHUTDOWN_TIMEOUT must be a number of seconds";
  return parsed;
}

std::optional<std::chrono::milliseconds> seconds_setting(const char* name, std::chrono::milliseconds fallback,
                                                         std::string* error) {
  const auto value = environment_value(name);
  if (!value) return fallback;
  auto parsed = parse_seconds(*value);
  if (!parsed && error) *error = std::string(name) + " must be a number of seconds";
  return parsed;
}

std::optional<std::uint64_t> count_setting(const char* name, std::uint64_t fallback, std::uint64_t min,
                                           std::string* error) {
  const auto value = environment_value(name);
  if (!value) return fallback;
  std::uint64_t n = 0;
  const auto* end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, n);
  if (value->empty() || ec != std::errc{} || ptr != end || n < min) {
    if (error) *error = std::string(name) + " must be a whole number from " + std::to_string(min) + " up";
    return std::nullopt;
  }
  return n;
}

std::optional<double> rate_setting(const char* name, double fallback, std::string* error) {
  const auto value = environment_value(name);
  if (!value) return fallback;
  double n = 0;
  const auto* end = value->data() + value->size();
  const auto [ptr, ec] = std::from_chars(value->data(), end, n, std::chars_format::fixed);
  if (value->empty() || value->front() < '0' || value->front() > '9' || ec != std::errc{} || ptr != end ||
      !(n >= 0 && n <= 1e12)) {
    if (error) *error = std::string(name) + " must be a number from 0 up";
    return std::nullopt;
  }
  return n;
}

std::string listen_address(const Settings& settings) {
  return settings.ws_host + ":" + settings.ws_port;
}

}  // namespace wrenspeak::startup
