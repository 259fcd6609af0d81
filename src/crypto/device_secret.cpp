/*
 * Makes device secrets and checks them against a stored hash. The hash covers the base64url text,
 * not the raw bytes, so a presented secret is hashed as it arrives.
 */
#include "crypto/device_secret.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/base64url.hpp"

namespace wrenspeak::crypto {

std::string device_secret_hash(std::string_view secret) {
  static constexpr char hex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(secret.data(), secret.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  out.reserve(2 * length);
  for (unsigned i = 0; i < length; ++i) {
    // High half first: 0xaf becomes "af".
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xf]);
  }
  return out;
}

std::optional<DeviceSecret> make_device_secret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  DeviceSecret s;
  s.secret = base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // A plain memset of a buffer not read again could be optimised away.
  OPENSSL_cleanse(bytes, sizeof bytes);
  s.hash = device_secret_hash(s.secret);
  return s;
}

bool device_secret_matches(std::string_view secret, std::string_view hash) {
  const auto computed = device_secret_hash(secret);
  // The sizes must agree first, because CRYPTO_memcmp reads hash.size() bytes from both sides.
  return computed.size() == hash.size() && CRYPTO_memcmp(computed.data(), hash.data(), hash.size()) == 0;
}

}  // namespace wrenspeak::crypto
