#pragma once
// The four settings the service reads from its environment at start-up.

#include <optional>
#include <string>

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

// Host and port joined with a colon, nothing added or removed.
std::string listen_address(const Settings& settings);

}  // namespace wrenspeak::startup
