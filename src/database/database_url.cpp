#include "database/database_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace wrenspeak::database {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Charset and collation names end up inside the set-up statement, so only
// plain identifiers are accepted.
bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_';
  });
}

std::optional<SslMode> parse_ssl_mode(std::string_view value) {
  const auto v = lower(value);
  if (v == "disabled") return SslMode::disabled;
  if (v == "preferred") return SslMode::preferred;
  if (v == "required") return SslMode::required;
  if (v == "verify-ca") return SslMode::verify_ca;
  if (v == "verify-identity") return SslMode::verify_identity;
  return std::nullopt;
}

bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

bool apply_option(ConnectOptions& o, std::string_view key, std::string value, std::string* error) {
  const auto k = lower(key);
  if (k == "ssl-mode" || k == "sslmode") {
    auto mode = parse_ssl_mode(value);
    if (!mode) return fail(error, "unknown ssl-mode '" + value + "'");
    o.ssl_mode = *mode;
  } else if (k == "ssl-ca") {
    o.ssl_ca = std::move(value);
  } else if (k == "ssl-cert") {
    o.ssl_cert = std::move(value);
  } else if (k == "ssl-key") {
    o.ssl_key = std::move(value);
  } else if (k == "charset") {
    if (!is_identifier(value)) return fail(error, "invalid charset '" + value + "'");
    o.charset = std::move(value);
  } else if (k == "collation") {
    if (!is_identifier(value)) return fail(error, "invalid collation '" + value + "'");
    o.collation = std::move(value);
  } else if (k == "socket") {
    o.socket = std::move(value);
  } else if (k == "statement-cache-capacity") {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc{} || end != value.data() + value.size())
      return fail(error, "invalid statement-cache-capacity '" + value + "'");
    o.statement_cache_capacity = n;
  } else {
    return fail(error, "unknown option '" + std::string(key) + "'");
  }
  return true;
}

}  // namespace

std::optional<ConnectOptions> parse_database_url(std::string_view text, std::string* error) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    fail(error, "malformed database URL");
    return std::nullopt;
  }
  const boost::urls::url_view& url = *parsed;
  const auto scheme = lower(url.scheme());
  if (scheme != "mysql" && scheme != "mariadb") {
    fail(error, "database URL scheme must be mysql://");
    return std::nullopt;
  }
  ConnectOptions o;
  if (url.has_userinfo()) {
    if (!url.user().empty()) o.user = url.user();
    o.password = url.password();
  }
  if (!url.host().empty()) {
    // Brackets of an IPv6 literal are not part of the address.
    o.host = url.host_type() == boost::urls::host_type::ipv6 ? std::string(url.host_address())
                                                               : std::string(url.host());
  }
  if (url.has_port()) {
    const auto port = url.port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
      fail(error, "invalid port in database URL");
      return std::nullopt;
    }
    o.port = static_cast<std::uint16_t>(value);
  }
  std::string path = url.path();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.find('/') != std::string::npos) {
    fail(error, "database URL path must name one database");
    return std::nullopt;
  }
  o.database = std::move(path);
  for (const auto& param : url.params()) {
    if (!apply_option(o, param.key, param.value, error)) return std::nullopt;
  }
  return o;
}

}  // namespace wrenspeak::database
