#include "crypto/hs256.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/base64url.hpp"

namespace wrenspeak::crypto {

static_assert(base64url_encoded_size(32) == hs256_signature_size);

bool hs256_signature(std::string_view signing_input, std::string_view secret, Hs256Signature& out) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  // An empty secret is a valid key; hand OpenSSL a real pointer for it all the same.
  static const unsigned char no_key = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&no_key) : secret.data();
  const auto* data = reinterpret_cast<const unsigned char*>(signing_input.data());
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), data, signing_input.size(), mac,
           &mac_size) == nullptr ||
      mac_size != 32) {
    return false;
  }
  base64url_encode(mac, mac_size, out.data());
  return true;
}

}  // namespace wrenspeak::crypto
