#pragma once
// A TCP server named by host and port, as the Sentinels name Redis servers
// and as REDIS_SENTINELS lists the Sentinels.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenspeak::cluster {

struct HostPort {
  std::string host;  // a name or an address (IPv6 without brackets)
  std::uint16_t port = 0;

  // "host:port", or "[v6]:port".
  std::string describe() const;
  bool operator==(const HostPort&) const = default;
};

// A comma-separated list of host[:port] (an IPv6 address in brackets; a
// missing port is `default_port`; blanks around the commas are ignored). On
// failure nothing, with the reason in `error`.
std::optional<std::vector<HostPort>> parse_host_ports(std::string_view list, std::uint16_t default_port,
                                                      std::string* error);

}  // namespace wrenspeak::cluster
