#pragma once
// Small UTF-8 helpers shared by the start-up code.

#include <cstddef>
#include <string_view>

namespace wrenspeak::startup {

// Strict check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// Number of characters (code points) in valid UTF-8 text.
std::size_t utf8_length(std::string_view text) noexcept;

}  // namespace wrenspeak::startup
