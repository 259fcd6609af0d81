#pragma once
// The REDIS_URL forms: redis://[[user]:password@]host[:port][/db] and
// unix:/path (also unix:///path).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wrenspeak::cluster {

struct RedisEndpoint {
  std::string host;        // TCP: a host name or an address (IPv6 without brackets)
  std::uint16_t port = 6379;
  std::string unix_path;   // set: a Unix socket instead of TCP
  std::string username;    // empty: AUTH with the password alone
  std::string password;    // empty: no AUTH
  int database = 0;

  bool is_unix() const { return !unix_path.empty(); }
  // Where it points, for log lines: "host:port", "[v6]:port" or "unix:/path",
  // with "/db" when a database other than 0 is chosen. Never the password.
  std::string describe() const;
};

// Parses the URL; on failure returns nullopt and a description in `error`
// that never contains the password (nor the URL itself).
std::optional<RedisEndpoint> parse_redis_url(std::string_view url, std::string* error);

}  // namespace wrenspeak::cluster
