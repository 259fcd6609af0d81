#pragma once
// base64url (RFC 4648 section 5) without pad characters, as used by JSON Web
// Tokens. Decoding is strict: one text decodes to at most one byte string and
// every byte string has exactly one accepted text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wrenspeak::crypto {

// Number of characters that encode `bytes` bytes (no padding).
constexpr std::size_t base64url_encoded_size(std::size_t bytes) {
  return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

// Writes base64url_encoded_size(size) characters to `out`.
void base64url_encode(const unsigned char* data, std::size_t size, char* out);
std::string base64url_encode(std::string_view bytes);

// Refuses any byte outside the alphabet ("=" included), a length that leaves a
// single character in the last group, and a last character whose unused low
// bits are not zero. On refusal `out` holds unspecified bytes.
bool base64url_decode(std::string_view text, std::string& out);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace wrenspeak::crypto
