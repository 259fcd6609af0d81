// Three ways in: an arbitrary token; an arbitrary payload signed correctly, so
// the claims reader is reached; and tokens from sign_token with arbitrary
// claims. Checks: no crash, a token never verifies under a second secret, and
// whatever verifies agrees with a plain JSON reading of the payload.

#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "crypto/base64url.hpp"
#include "crypto/hs256.hpp"
#include "crypto/sign_token.hpp"
#include "crypto/verify_token.hpp"

namespace {

namespace crypto = wrenspeak::crypto;

constexpr std::string_view secret = "fuzz-secret";
constexpr std::string_view other_secret = "fuzz-secret2";
constexpr std::int64_t now = 1'700'000'000;

void fail(const char* what, std::string_view token) {
  std::fprintf(stderr, "invariant broken: %s\ntoken: %.*s\n", what, static_cast<int>(token.size()), token.data());
  std::abort();
}

void check_other_secret(std::string_view token) {
  if (crypto::verify_token(token, other_secret, now)) fail("verified under another secret", token);
}

std::string signed_over(std::string_view header, std::string_view payload_segment) {
  std::string token = std::string(header) + "." + std::string(payload_segment);
  crypto::Hs256Signature signature{};
  if (!crypto::hs256_signature(token, secret, signature)) fail("HMAC failed", token);
  return token + "." + std::string(signature.data(), signature.size());
}

// The user id a general JSON reader finds in the payload, or nothing.
std::optional<std::int64_t> reference_claims(std::string_view payload) {
  boost::json::parse_options options;
  options.max_depth = 128;
  boost::json::error_code ec;
  const auto value = boost::json::parse(payload, ec, {}, options);  // the last duplicate wins
  if (ec || !value.is_object()) return std::nullopt;
  const auto& object = value.get_object();
  const auto* exp = object.if_contains("exp");
  const auto* sub = object.if_contains("sub");
  if (!exp || !exp->is_int64() || exp->get_int64() < now) return std::nullopt;
  if (!sub || !sub->is_int64()) return std::nullopt;
  return sub->get_int64();
}

// HMAC zero-fills keys up to its 64-byte block, so trailing NULs do not make
// a short key a different key.
std::string_view hmac_key(std::string_view key) {
  if (key.size() > 64) return key;
  while (!key.empty() && key.back() == '\0') key.remove_suffix(1);
  return key;
}

std::int64_t read_int64(const std::uint8_t* data) {
  std::uint64_t bits;
  std::memcpy(&bits, data, sizeof bits);
  return static_cast<std::int64_t>(bits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0] % 3;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  if (mode == 0) {
    // Any token at all.
    if (crypto::verify_token(rest, secret, now)) check_other_secret(rest);
    return 0;
  }

  if (mode == 1) {
    // A correctly signed token around an arbitrary payload.
    const std::string token = signed_over("eyJhbGciOiJIUzI1NiJ9", crypto::base64url_encode(rest));
    const auto user = crypto::verify_token(token, secret, now);
    const auto expected = reference_claims(rest);
    // The reference reads -0 as the integer 0, which verification refuses.
    const bool has_negative_zero = rest.find("-0") != std::string_view::npos;
    if (user && user != expected) fail("verified claims a JSON reader does not see", token);
    if (!user && expected && !has_negative_zero) fail("refused claims a JSON reader accepts", token);
    check_other_secret(token);
    return 0;
  }

  // sign_token's own tokens.
  if (rest.size() < 16) return 0;
  const std::int64_t user = read_int64(data + 1);
  const std::int64_t exp = read_int64(data + 9);
  const std::string key(rest.substr(16));
  const std::string token = crypto::sign_token(user, exp, key);
  const auto result = crypto::verify_token(token, key, now);
  if (exp >= now ? result != user : result.has_value()) fail("sign_token and verify_token disagree", token);
  if (hmac_key(key) != other_secret && crypto::verify_token(token, other_secret, now)) {
    fail("verified under another secret", token);
  }
  return 0;
}
