#pragma once
// The log target of everything the cluster code writes.

#include <string_view>

namespace wrenspeak::cluster {

inline constexpr std::string_view log_target = "wrenspeak_server::cluster";

}  // namespace wrenspeak::cluster
