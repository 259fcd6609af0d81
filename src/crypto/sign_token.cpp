/*
 * Builds a compact HS256 token by joining a fixed encoded header, an encoded payload and a
 * signature over both with dots.
 */
#include "crypto/sign_token.hpp"

#include <charconv>

#include "crypto/base64url.hpp"
#include "crypto/hs256.hpp"

namespace wrenspeak::crypto {

std::string sign_token(std::int64_t user_id, std::int64_t exp, std::string_view secret) {
  // base64url of {"alg":"HS256","typ":"JWT"}
  std::string token = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.";

  // The longest payload is 55 characters: 15 of fixed text and two 64-bit numbers of up to 20
  // each.
  char payload[64];
  char* p = payload;
  const auto put = [&p](std::string_view s) {
    for (char c : s) *p++ = c;
  };
  put(R"({"sub":)");
  p = std::to_chars(p, payload + sizeof payload, user_id).ptr;
  put(R"(,"exp":)");
  p = std::to_chars(p, payload + sizeof payload, exp).ptr;
  put("}");
  token += base64url_encode(std::string_view(payload, static_cast<std::size_t>(p - payload)));

  Hs256Signature signature{};
  // The signature covers header.payload, so the second dot goes on afterwards.
  hs256_signature(token, secret, signature);  // cannot fail with SHA-256 available
  token += '.';
  token.append(signature.data(), signature.size());
  return token;
}

}  // namespace wrenspeak::crypto
