#pragma once
// The HS256 signature of a token: HMAC-SHA-256 of the signing input,
// base64url-encoded without padding.

#include <array>
#include <string_view>

namespace wrenspeak::crypto {

inline constexpr std::size_t hs256_signature_size = 43;  // 32 bytes in base64url
using Hs256Signature = std::array<char, hs256_signature_size>;

// False only if the HMAC computation itself fails.
bool hs256_signature(std::string_view signing_input, std::string_view secret, Hs256Signature& out);

}  // namespace wrenspeak::crypto
