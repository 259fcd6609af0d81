/*
 * Converts between bytes and base64url text by moving three bytes at a time through a 24-bit group
 * of four 6-bit values. Whole groups go through the main loop, and the one or two bytes left over
 * are handled after it. Decoding looks characters up in a table built at compile time and checks
 * each group before writing its bytes. The string overloads size the buffer and hand the work to
 * the others.
 */
#include "crypto/base64url.hpp"

#include <array>
#include <cstdint>

namespace wrenspeak::crypto {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t invalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  // Zero is the value of 'A', so unused entries need a marker of their own. The loop below stops
  // at 64 to leave out the array's terminating zero.
  for (auto& entry : table) entry = invalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto decode_table = make_decode_table();

}  // namespace

// The caller provides the room, and no terminating zero is written.
void base64url_encode(const unsigned char* data, std::size_t size, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    *out++ = alphabet[group >> 18];
    *out++ = alphabet[(group >> 12) & 63];
    *out++ = alphabet[(group >> 6) & 63];
    *out++ = alphabet[group & 63];
  }
  if (size - i == 1) {
    const std::uint32_t group = std::uint32_t{data[i]} << 16;
    *out++ = alphabet[group >> 18];
    *out++ = alphabet[(group >> 12) & 63];
  } else if (size - i == 2) {
    const std::uint32_t group = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    *out++ = alphabet[group >> 18];
    *out++ = alphabet[(group >> 12) & 63];
    *out++ = alphabet[(group >> 6) & 63];
  }
}

std::string base64url_encode(std::string_view bytes) {
  std::string out(base64url_encoded_size(bytes.size()), '\0');
  base64url_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

bool base64url_decode(std::string_view text, std::string& out) {
  const std::size_t tail = text.size() % 4;
  if (tail == 1) return false;
  // A tail of 2 or 3 characters carries 1 or 2 bytes: 6 characters give 1 * 3 + 1 = 4 bytes.
  // `text` must not view `out`, which is resized and overwritten while `text` is read.
  out.resize(text.size() / 4 * 3 + (tail == 0 ? 0 : tail - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  const std::size_t whole = text.size() - tail;
  for (std::size_t i = 0; i < whole; i += 4) {
    const std::uint32_t a = decode_table[in[i]], b = decode_table[in[i + 1]],
                        c = decode_table[in[i + 2]], d = decode_table[in[i + 3]];
    // Valid values stay below 64, so one test of the top two bits over the combined values catches
    // a bad character in any position.
    if (((a | b | c | d) & 0xc0) != 0) return false;  // an invalid byte maps to 0xff
    const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
    *o++ = static_cast<char>(group >> 16);
    *o++ = static_cast<char>((group >> 8) & 0xff);
    *o++ = static_cast<char>(group & 0xff);
  }
  if (tail == 2) {
    const std::uint32_t a = decode_table[in[whole]], b = decode_table[in[whole + 1]];
    // "QQ" gives 16 and 16, hence byte 65; "QR" would give the same byte, but its 17 leaves a low
    // bit set and is refused.
    if (((a | b) & 0xc0) != 0 || (b & 0x0f) != 0) return false;  // 4 unused bits must be zero
    *o++ = static_cast<char>((a << 2) | (b >> 4));
  } else if (tail == 3) {
    const std::uint32_t a = decode_table[in[whole]], b = decode_table[in[whole + 1]],
                        c = decode_table[in[whole + 2]];
    if (((a | b | c) & 0xc0) != 0 || (c & 0x03) != 0) return false;  // 2 unused bits must be zero
    // Three characters hold 18 bits, of which the upper 16 are the two bytes: "QUI" gives 65 and
    // 66.
    const std::uint32_t group = (a << 12) | (b << 6) | c;
    *o++ = static_cast<char>(group >> 10);
    *o++ = static_cast<char>((group >> 2) & 0xff);
  }
  return true;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  if (!base64url_decode(text, out)) return std::nullopt;
  return out;
}

}  // namespace wrenspeak::crypto
