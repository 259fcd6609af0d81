/*
 * Turns the text of the two settings into a SentinelConfig, checking the list before the name, so
 * when both are wrong the reason given is the list's.
 */
#include "cluster/sentinel_config.hpp"

#include <algorithm>
#include <cctype>

namespace wrenspeak::cluster {

std::optional<SentinelConfig> parse_sentinel_config(std::string_view list, std::string_view name,
                                                    std::string* error) {
  // Callers may pass a null `error`: the reason is then dropped and the empty result alone tells
  // of the failure.
  const auto fail = [&](std::string why) -> std::optional<SentinelConfig> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  std::string why;
  auto sentinels = parse_host_ports(list, default_sentinel_port, &why);
  if (!sentinels) return fail("REDIS_SENTINELS is a list of host:port separated by commas: " + why);
  // Tested apart because the scan below finds nothing wrong in an empty name.
  if (name.empty()) return fail("REDIS_MASTER_NAME is required with REDIS_SENTINELS");
  // The Sentinels' announcements separate their fields with spaces.
  if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c) || std::iscntrl(c); }))
    return fail("REDIS_MASTER_NAME is one word, without spaces");
  return SentinelConfig{std::move(*sentinels), std::string(name)};
}

}  // namespace wrenspeak::cluster
