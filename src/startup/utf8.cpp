/*
 * Validates UTF-8 strictly and counts its characters, both in one pass without allocating.
 */
#include "startup/utf8.hpp"

namespace wrenspeak::startup {

bool is_valid_utf8(std::string_view text) noexcept {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The allowed range of the second byte excludes overlong forms,
    // surrogates and code points past U+10FFFF.
    std::size_t length = 0;
    // The default range for a second byte; some leads narrow it. E0 80 80 fails as overlong, and
    // ED A0 80 fails as the surrogate U+D800.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3;
      high = 0x9F;
    } else if (lead == 0xF0) {
      length = 4;
      low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      high = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5 to FF cannot start a character.
      return false;
    }
    // Refuses a character cut off by the end of the text, before its bytes are read.
    if (n - i < length) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// Counts the bytes that are not continuation bytes, so the three-byte "║" counts once. The result
// is code points, not display columns.
std::size_t utf8_length(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace wrenspeak::startup
