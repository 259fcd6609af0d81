#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wrenspeak::server {

// A random version-4 UUID in its 36-character lower-case text form, from the
// operating system's random source; nothing when that source fails.
std::optional<std::string> make_connection_id(std::string* error = nullptr);

// How log lines name a connection: its first 8 characters.
inline std::string_view short_id(std::string_view connection_id) {
  return connection_id.substr(0, 8);
}

}  // namespace wrenspeak::server
