#pragma once
// Writing the server's JSON by hand, byte for byte: integers in full
// decimal, strings escaped minimally, room reserved up front. Shared by the
// message builders; nothing else needs it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wrenspeak::protocol::json_text {

// Longest decimal int64: "-9223372036854775808".
inline constexpr std::size_t max_integer_length = 20;

void append_integer(std::string& out, std::int64_t value);

// Quotation mark and reverse solidus get a reverse solidus, the five control
// characters with a short form get it, the other controls get \u00xx; every
// other byte, "/" and UTF-8 sequences included, is copied as it is.
void append_string(std::string& out, std::string_view text);

// Room for the literal parts plus the given texts unescaped and some integers,
// and for the few bytes of framing a transport puts in front; escapes, which
// are rare, may still make the string grow once.
inline constexpr std::size_t framing_room = 16;
inline std::string with_room(std::size_t literal, std::size_t texts, std::size_t integers) {
  std::string out;
  out.reserve(literal + texts + integers * max_integer_length + framing_room);
  return out;
}

template <std::size_t N>
void append(std::string& out, const char (&literal)[N]) {
  out.append(literal, N - 1);
}

}  // namespace wrenspeak::protocol::json_text
