/*
 * Appends decimal integers and quoted, escaped strings to an output string. append_string
 * alternates between plain_prefix, which skips whole blocks with nothing to escape, and a
 * single-byte step that finds the exact place; plain stretches are copied in one go. The block
 * width affects speed, not the bytes written.
 */
#include "protocol/json_text.hpp"

#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wrenspeak::protocol::json_text {

void append_integer(std::string& out, std::int64_t value) {
  char digits[max_integer_length];
  // The buffer fits the longest int64, so the error code needs no check; to_chars adds no
  // terminator, hence the explicit end.
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

namespace {

// Length of the leading part of [p, end) that needs no escape, found sixteen
// (or eight) bytes at a time: ciphertexts are long and rarely need any escape.
std::size_t plain_prefix(const char* p, const char* end) {
  const char* const start = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned byte < 0x20 is min(byte, 0x20) != 0x20.
    const __m128i control = _mm_xor_si128(_mm_cmpeq_epi8(_mm_min_epu8(bytes, space), space), _mm_set1_epi8(-1));
    const __m128i hit = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote),
                                                           _mm_cmpeq_epi8(bytes, backslash)));
    // Stops before the whole block, not at the byte found, so the length is a multiple of 16 and
    // the hit may lie up to 15 bytes further on.
    if (_mm_movemask_epi8(hit) != 0) break;
  }
#else
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  const auto has_zero_byte = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    // Subtracting 0x20 sets the top bit of a byte that was smaller; ~word rules out bytes of 0x80
    // and above, so UTF-8 does not count as control.
    const bool control = ((word - ones * 0x20) & ~word & highs) != 0;
    if (control || has_zero_byte(word ^ (ones * '"')) || has_zero_byte(word ^ (ones * '\\'))) break;
  }
#endif
  return static_cast<std::size_t>(p - start);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  const char* p = run;
  while (p != end) {
    p += plain_prefix(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    // A plain byte ahead of the hit or in the short tail: step over it and scan again from there.
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    // Pending plain bytes must go out before the escape; run then moves past the escaped byte,
    // which would otherwise be written again raw.
    out.append(run, p);
    run = ++p;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\r': out.append("\\r", 2); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(run, end);
  out.push_back('"');
}

}  // namespace wrenspeak::protocol::json_text
