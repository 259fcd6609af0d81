#include "startup/settings.hpp"

#include "startup/env_file.hpp"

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

std::string listen_address(const Settings& settings) {
  return settings.ws_host + ":" + settings.ws_port;
}

}  // namespace wrenspeak::startup
