#pragma once
// The time of a message as clients read it.

#include <chrono>
#include <string>

namespace wrenspeak::protocol {

// RFC 3339 in UTC with the offset "+00:00": no fraction on a whole second,
// otherwise 3, 6 or 9 digits, the fewest that hold the nanoseconds exactly.
std::string format_timestamp(std::chrono::system_clock::time_point when);

}  // namespace wrenspeak::protocol
