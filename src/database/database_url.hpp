#pragma once
// The DATABASE_URL form: mysql://user:password@host:port/database?options

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wrenspeak::database {

enum class SslMode { disabled, preferred, required, verify_ca, verify_identity };

struct ConnectOptions {
  std::string host = "localhost";
  std::uint16_t port = 3306;
  std::string user = "root";
  std::string password;
  std::string database;  // empty: none selected
  std::string socket;    // unix socket path; empty: TCP
  SslMode ssl_mode = SslMode::preferred;
  std::string ssl_ca;
  std::string ssl_cert;
  std::string ssl_key;
  std::string charset = "utf8mb4";
  std::string collation;  // empty: utf8mb4_unicode_ci for utf8mb4, else the charset's default
  std::size_t statement_cache_capacity = 100;
};

// Parses the URL; on failure returns nullopt and a description in `error`
// that never contains the password.
std::optional<ConnectOptions> parse_database_url(std::string_view url, std::string* error);

}  // namespace wrenspeak::database
