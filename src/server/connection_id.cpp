/*
 * Draws connection ids from the kernel's random source and writes them as UUID text, with the
 * first byte of each half kept as its most significant.
 */
#include "server/connection_id.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace wrenspeak::server {

namespace {

constexpr char hex[] = "0123456789abcdef";

// Bytes count from the most significant: first_byte 4 with bytes 2 shifts by 24 and then 16, and
// appends four digits.
void append_hex(std::string& out, std::uint64_t value, int first_byte, int bytes) {
  for (int i = first_byte; i < first_byte + bytes; ++i) {
    const auto byte = static_cast<unsigned>((value >> (56 - 8 * i)) & 0xff);
    out += hex[byte >> 4];
    out += hex[byte & 0x0f];
  }
}

}  // namespace

std::string ConnectionId::text() const {
  std::string out;
  out.reserve(36);
  append_hex(out, high, 0, 4);
  out += '-';
  append_hex(out, high, 4, 2);
  out += '-';
  append_hex(out, high, 6, 2);
  out += '-';
  append_hex(out, low, 0, 2);
  out += '-';
  append_hex(out, low, 2, 6);
  return out;
}

std::string short_id(const ConnectionId& id) {
  std::string out;
  append_hex(out, id.high, 0, 4);
  return out;
}

std::optional<ConnectionId> make_connection_id(std::string* error) {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what is filled.
  while (filled < bytes.size()) {
    const auto n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = std::strerror(errno);
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  ConnectionId id;
  // Each pass shifts the earlier bytes up, so bytes[0] and bytes[8] end on top, where append_hex
  // expects them.
  for (int i = 0; i < 8; ++i) {
    id.high = (id.high << 8) | bytes[i];
    id.low = (id.low << 8) | bytes[8 + i];
  }
  return id;
}

}  // namespace wrenspeak::server
