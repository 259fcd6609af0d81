/*
 * Signs text with HMAC-SHA-256 and writes the result as base64url characters. Each thread keeps
 * its own signer, which remembers the hash states of the last key it used. Signing with that key
 * again only copies those states and hashes the data, while a different key makes the signer
 * prepare them anew. Any failure in OpenSSL comes back as false.
 */
#include "crypto/hs256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>

#include "crypto/base64url.hpp"

namespace wrenspeak::crypto {

// 32 bytes are ten whole groups and two bytes over: 40 + 3 = 43 characters.
static_assert(base64url_encoded_size(32) == hs256_signature_size);

namespace {

constexpr std::size_t block_size = 64;   // SHA-256's
constexpr std::size_t digest_size = 32;

// HMAC-SHA-256 (RFC 2104) with the key's two padded blocks hashed once per
// thread and key: OpenSSL's one-shot HMAC() looks its algorithms up by name
// on every call, which costs more than hashing a token does.
class PreparedHmac {
 public:
  // Any of these calls may return null; sign() tests for that, so construction itself reports
  // nothing.
  PreparedHmac()
      : sha256_(EVP_MD_fetch(nullptr, "SHA256", nullptr)),
        inner_(EVP_MD_CTX_new()),
        outer_(EVP_MD_CTX_new()),
        work_(EVP_MD_CTX_new()) {}
  ~PreparedHmac() {
    forget_key();
    EVP_MD_CTX_free(work_);
    EVP_MD_CTX_free(outer_);
    EVP_MD_CTX_free(inner_);
    EVP_MD_free(sha256_);
  }
  PreparedHmac(const PreparedHmac&) = delete;
  PreparedHmac& operator=(const PreparedHmac&) = delete;

  bool sign(std::string_view key, std::string_view data, unsigned char (&mac)[digest_size]) {
    if (!sha256_ || !inner_ || !outer_ || !work_) return false;
    // The flag is needed besides the comparison: before any preparation key_ is empty and would
    // match an empty key.
    if (!prepared_ || key != key_) {
      if (!prepare(key)) return false;
    }
    unsigned char inner_mac[digest_size];
    unsigned int size = 0;
    // Finalizing ends a context's use, so the work is done on copies and inner_ and outer_ stay
    // ready for the next call. The inner digest is hashed again from the outer state to give the
    // MAC.
    const bool ok = EVP_MD_CTX_copy_ex(work_, inner_) == 1 &&
                    EVP_DigestUpdate(work_, data.data(), data.size()) == 1 &&
                    EVP_DigestFinal_ex(work_, inner_mac, &size) == 1 && size == digest_size &&
                    EVP_MD_CTX_copy_ex(work_, outer_) == 1 &&
                    EVP_DigestUpdate(work_, inner_mac, digest_size) == 1 &&
                    EVP_DigestFinal_ex(work_, mac, &size) == 1 && size == digest_size;
    OPENSSL_cleanse(inner_mac, sizeof inner_mac);
    return ok;
  }

 private:
  bool prepare(std::string_view key) {
    // Forgetting comes first, so a failure further down leaves prepared_ false and the next sign()
    // starts over instead of using half-built states.
    forget_key();
    // Starts as zeros, which pad a short key: a 20-byte key is followed by 44 zeros, and a 65-byte
    // key becomes its 32-byte digest and 32 zeros.
    std::array<unsigned char, block_size> block{};
    unsigned int size = 0;
    bool ok = true;
    // A key longer than a block is hashed first.
    if (key.size() > block_size)
      ok = EVP_Digest(key.data(), key.size(), block.data(), &size, sha256_, nullptr) == 1;
    else
      std::copy(key.begin(), key.end(), block.begin());
    std::array<unsigned char, block_size> pad{};
    for (std::size_t i = 0; i < block_size; ++i) pad[i] = block[i] ^ 0x36;
    ok = ok && EVP_DigestInit_ex(inner_, sha256_, nullptr) == 1 &&
         EVP_DigestUpdate(inner_, pad.data(), pad.size()) == 1;
    for (std::size_t i = 0; i < block_size; ++i) pad[i] = block[i] ^ 0x5c;
    ok = ok && EVP_DigestInit_ex(outer_, sha256_, nullptr) == 1 &&
         EVP_DigestUpdate(outer_, pad.data(), pad.size()) == 1;
    OPENSSL_cleanse(block.data(), block.size());
    OPENSSL_cleanse(pad.data(), pad.size());
    if (!ok) return false;
    key_.assign(key);
    prepared_ = true;
    return true;
  }

  // The key is a secret: its copy is wiped, not just let go.
  void forget_key() {
    // Wiping must precede clear(), which sets the length to zero but need not erase the
    // characters.
    if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
    key_.clear();
    prepared_ = false;
  }

  EVP_MD* sha256_;
  EVP_MD_CTX* inner_;
  EVP_MD_CTX* outer_;
  EVP_MD_CTX* work_;
  std::string key_;
  bool prepared_ = false;
};

}  // namespace

bool hs256_signature(std::string_view signing_input, std::string_view secret, Hs256Signature& out) {
  // The contexts change during signing, so one per thread avoids a lock. Alternating between two
  // secrets on a thread prepares the key on every call.
  thread_local PreparedHmac hmac;
  unsigned char mac[digest_size];
  if (!hmac.sign(secret, signing_input, mac)) return false;
  base64url_encode(mac, digest_size, out.data());
  return true;
}

}  // namespace wrenspeak::crypto
