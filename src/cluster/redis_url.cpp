/*
 * Turns the text of a Redis URL into a RedisEndpoint, or into nullopt with a fixed message that
 * quotes no part of the input. The scheme decides the route: unix: goes to a separate parser that
 * accepts a path alone, while redis: is checked part by part here. Each part is validated before
 * the endpoint is returned, so a caller gets a complete endpoint or none. Parts left out of the
 * URL keep the defaults of RedisEndpoint.
 */
#include "cluster/redis_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sys/un.h>

namespace wrenspeak::cluster {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Digits are checked first because from_chars would accept a minus sign for a signed T. A number
// too large for T comes back as an error in ec: "70000" fails for a 16-bit port before max is
// compared. `out` is written only on success.
template <class T>
bool parse_number(std::string_view text, T max, T& out) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isdigit(c);
      }))
    return false;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return false;
  out = value;
  return true;
}

// Lets a caller report and return in one statement, since nullopt converts to the optional result.
// `error` may be null when the caller wants no description.
std::nullopt_t fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return std::nullopt;
}

std::optional<RedisEndpoint> parse_unix(const boost::urls::url_view& url, std::string* error) {
  if (url.has_userinfo() || !url.host().empty() || url.has_port())
    return fail(error, "a unix: Redis URL takes a path only (unix:/path/to/redis.sock)");
  if (url.has_query() || url.has_fragment())
    return fail(error, "a unix: Redis URL takes no options");
  RedisEndpoint endpoint;
  endpoint.unix_path = url.path();
  if (endpoint.unix_path.empty() || endpoint.unix_path.front() != '/')
    return fail(error, "the socket path of a unix: Redis URL must be absolute");
  // Refuses a path that exactly fills sun_path too, so that a terminating zero still fits: with a
  // 108-byte array the longest accepted path has 107 bytes.
  if (endpoint.unix_path.size() >= sizeof(sockaddr_un{}.sun_path))
    return fail(error, "the socket path of a unix: Redis URL is too long");
  return endpoint;
}

}  // namespace

std::string RedisEndpoint::describe() const {
  // A colon inside the host can only be part of an IPv6 address, so brackets keep it apart from
  // the port: "::1" gives "[::1]:6379".
  std::string text = is_unix() ? "unix:" + unix_path
                     : host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                            : fmt::format("{}:{}", host, port);
  if (database != 0) text += fmt::format("/{}", database);
  return text;
}

std::optional<RedisEndpoint> parse_redis_url(std::string_view text, std::string* error) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(error, "malformed Redis URL");
  const boost::urls::url_view& url = *parsed;
  const auto scheme = lower(url.scheme());
  if (scheme == "unix") return parse_unix(url, error);
  if (scheme == "rediss") return fail(error, "TLS to Redis (rediss://) is not supported");
  if (scheme != "redis") return fail(error, "a Redis URL starts with redis:// or unix:");
  if (!url.has_authority()) return fail(error, "a redis:// URL needs a host");
  if (url.has_query() || url.has_fragment()) return fail(error, "a redis:// URL takes no options");

  RedisEndpoint endpoint;
  if (url.has_userinfo()) {
    endpoint.username = url.user();
    endpoint.password = url.password();
    if (endpoint.password.empty())
      return fail(error, "the user part of a redis:// URL needs a password (redis://:password@host)");
  }
  // For IPv6, host() keeps the brackets and host_address() leaves them out, which is the form the
  // endpoint stores.
  endpoint.host = url.host_type() == boost::urls::host_type::ipv6 ? std::string(url.host_address())
                                                                   : std::string(url.host());
  if (endpoint.host.empty()) return fail(error, "a redis:// URL needs a host");
  if (url.host_type() == boost::urls::host_type::ipvfuture)
    return fail(error, "unsupported host address in the Redis URL");
  if (url.has_port()) {
    std::uint16_t port = 0;
    if (!parse_number<std::uint16_t>(url.port(), 65535, port) || port == 0)
      return fail(error, "invalid port in the Redis URL");
    endpoint.port = port;
  }
  // The path is read undecoded, so only literal digits pass. "/3" selects database 3, "/" or no
  // path keeps 0, and "/1/2" is refused at the second slash.
  std::string_view path = url.encoded_path();
  if (!path.empty()) path.remove_prefix(1);  // the leading '/'
  if (!path.empty() && !parse_number<int>(path, 0x7fffffff, endpoint.database))
    return fail(error, "the path of a Redis URL is a database number (redis://host:port/0)");
  return endpoint;
}

}  // namespace wrenspeak::cluster
