#pragma once
// Where the Sentinels are and which master of theirs is this server's Redis:
// REDIS_SENTINELS and REDIS_MASTER_NAME.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/host_port.hpp"

namespace wrenspeak::cluster {

inline constexpr std::uint16_t default_sentinel_port = 26379;

struct SentinelConfig {
  std::vector<HostPort> sentinels;  // in the order given
  std::string master_name;
};

// `list` is host[:port] entries separated by commas (port 26379 by
// default); the name is one word. Nothing, with the reason naming the
// setting in `error`, when either is not of that form.
std::optional<SentinelConfig> parse_sentinel_config(std::string_view list, std::string_view name,
                                                    std::string* error);

}  // namespace wrenspeak::cluster
