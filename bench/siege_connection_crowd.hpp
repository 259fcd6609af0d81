#pragma once
// The connection crowd: one account opening a great many connections, each
// authenticated and reading. All but the newest MAX_CONNECTIONS_PER_USER
// are to be replaced (close 4409), and let go: the server holding none of
// their sockets at the end. It needs no conduct of its own: a connection
// that reads and answers pings is the plain attacker's default.

#include <boost/json/object.hpp>

#include <cstddef>
#include <vector>

#include "siege_ends.hpp"

namespace wrenspeak::bench::siege_detail {

// The class's figures into `c` (how many were replaced, how soon after
// they authenticated, whether the server still holds them), and whether it
// ended as meant.
bool judge_connection_crowd(boost::json::object& c, const std::vector<Outcome>& each, std::size_t per_user);

}  // namespace wrenspeak::bench::siege_detail
