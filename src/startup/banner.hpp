#pragma once
// The start-up banner, written as six Info records.

#include <array>
#include <string>
#include <string_view>

namespace wrenspeak::startup {

// Six lines, 40 characters wide each; an address longer than 21 characters is
// written whole and makes the fifth line longer.
std::array<std::string, 6> banner_lines(std::string_view listen_address);

}  // namespace wrenspeak::startup
