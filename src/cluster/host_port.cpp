/*
 * Turns a comma-separated list of servers into HostPort values and formats one back to text.
 * parse_host_ports cuts the list at its commas, splits each entry into host and port text and
 * leaves the digits to parse_port. The first bad entry rejects the whole list, and the reason
 * names its position.
 */
#include "cluster/host_port.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace wrenspeak::cluster {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Writes `out` only on success. Leading zeros pass, so "0080" gives 80, while a sign or a blank
// fails the digit check.
bool parse_port(std::string_view text, std::uint16_t& out) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
    return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 70000 fits in `unsigned` and fails the range test; a number too long for `unsigned` is
  // reported through `ec`.
  if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

std::string HostPort::describe() const {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

std::optional<std::vector<HostPort>> parse_host_ports(std::string_view list, std::uint16_t default_port,
                                                      std::string* error) {
  const auto fail = [&](std::string why) -> std::optional<std::vector<HostPort>> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  std::vector<HostPort> out;
  for (;;) {
    const auto comma = list.find(',');
    const auto item = trim(list.substr(0, comma));
    // Counted from 1 for the error text: in "a,,b" one entry is already stored, so the empty one
    // is entry 2.
    const auto position = out.size() + 1;
    // An empty list fails here as entry 1, and a trailing comma fails as an empty last entry.
    if (item.empty()) return fail(fmt::format("entry {} of the list is empty", position));
    HostPort hp{std::string(), default_port};
    std::string_view port;
    if (item.front() == '[') {
      const auto close = item.find(']');
      if (close == std::string_view::npos) return fail(fmt::format("entry {} has an unclosed [", position));
      // For "[::1]:26379" the bracket closes at index 4, so the host is the 3 characters "::1" and
      // the rest is ":26379".
      hp.host = item.substr(1, close - 1);
      const auto rest = item.substr(close + 1);
      if (!rest.empty()) {
        if (rest.front() != ':') return fail(fmt::format("entry {} has text after ]", position));
        port = rest.substr(1);
        if (port.empty()) return fail(fmt::format("entry {} has an invalid port", position));
      }
    } else {
      const auto colon = item.find(':');
      if (colon != std::string_view::npos && item.find(':', colon + 1) != std::string_view::npos)
        return fail(fmt::format("entry {}: an IPv6 address goes in brackets ([::1]:26379)", position));
      hp.host = item.substr(0, colon);
      if (colon != std::string_view::npos) {
        port = item.substr(colon + 1);
        if (port.empty()) return fail(fmt::format("entry {} has an invalid port", position));
      }
    }
    // Catches ":6379" and "[]:6379", whose host is empty, and a path left on the name, as in
    // "db/0".
    if (hp.host.empty() ||
        std::any_of(hp.host.begin(), hp.host.end(), [](unsigned char c) { return std::isspace(c) || c == '/'; }))
      return fail(fmt::format("entry {} has no valid host", position));
    // Empty port text means that none was given, since "a:" has already failed above; `hp.port`
    // then keeps the default.
    if (!port.empty() && !parse_port(port, hp.port)) return fail(fmt::format("entry {} has an invalid port", position));
    out.push_back(std::move(hp));
    // Must come before the prefix is removed: npos + 1 wraps to 0, so the last entry would be
    // parsed again forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace wrenspeak::cluster
