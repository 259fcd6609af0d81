#pragma once
// A connection's identity: a random version-4 UUID, kept as its 16 bytes.
// Maps key on the bytes; the text form is made only for log lines.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace wrenspeak::server {

struct ConnectionId {
  std::uint64_t high = 0;  // bytes 0-7, most significant first
  std::uint64_t low = 0;   // bytes 8-15

  // The 36-character lower-case text form, groups 8-4-4-4-12.
  std::string text() const;
  friend bool operator==(const ConnectionId&, const ConnectionId&) = default;
};

struct ConnectionIdHash {
  // Random bits hash themselves.
  std::size_t operator()(const ConnectionId& id) const noexcept {
    return static_cast<std::size_t>(id.low ^ (id.high >> 7));
  }
};

// A fresh id from the operating system's random source; nothing when that
// source fails.
std::optional<ConnectionId> make_connection_id(std::string* error = nullptr);

// How log lines name a connection: the first 8 characters of its text form.
std::string short_id(const ConnectionId& id);

}  // namespace wrenspeak::server
