// Web Push message encryption: ECDH on P-256, two HKDF-SHA-256 steps and
// AES-128-GCM over one record.

#include "crypto/web_push_payload.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <optional>

#include "crypto/base64url.hpp"
#include "crypto/openssl_handle.hpp"

namespace wrenspeak::crypto {
namespace {

constexpr std::size_t point_size = 65;  // 0x04 | x | y
constexpr std::size_t scalar_size = 32;
constexpr std::size_t auth_size = 16;
constexpr std::size_t salt_size = 16;
constexpr std::size_t key_size = 16;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

using namespace openssl;

// Key material is wiped when it goes out of scope.
struct Secret {
  std::string bytes;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Pkey key_from_params(OSSL_PARAM_BLD* bld, int selection) {
  Params params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) return nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
    return nullptr;
  return Pkey(key);
}

// A subscriber's public key: refused unless it is an uncompressed point on
// the curve (a point off it would leak the sender's key bits).
Pkey public_key(std::string_view point) {
  if (point.size() != point_size || point[0] != 0x04) return nullptr;
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return nullptr;
  Pkey key = key_from_params(bld.get(), EVP_PKEY_PUBLIC_KEY);
  if (!key) return nullptr;
  // On the curve and not the point at infinity is all a P-256 point needs
  // (its cofactor is 1): the full check's multiplication by the order
  // would double the cost of a push.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) return nullptr;
  return key;
}

// The key pair of a given private scalar; its public point is computed here
// since the header carries it.
Pkey private_key(std::string_view scalar, std::string& point) {
  if (scalar.size() != scalar_size) return nullptr;
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  Bignum d(BN_bin2bn(u(scalar), static_cast<int>(scalar.size()), nullptr));
  if (!group || !d || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0)
    return nullptr;
  Point q(EC_POINT_new(group.get()));
  if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1) return nullptr;
  point.assign(point_size, '\0');
  if (EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED,
                         reinterpret_cast<unsigned char*>(point.data()), point.size(), nullptr) != point_size)
    return nullptr;
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return nullptr;
  return key_from_params(bld.get(), EVP_PKEY_KEYPAIR);
}

std::optional<Secret> ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  std::size_t size = 0;
  // The peer was checked when it was read (public_key): checking it again
  // here would cost another multiplication.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &size) != 1)
    return std::nullopt;
  Secret out;
  out.bytes.assign(size, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.bytes.data()), &size) != 1 ||
      size != scalar_size)
    return std::nullopt;
  out.bytes.resize(size);
  return out;
}

std::optional<Secret> hkdf(std::string_view salt, std::string_view ikm, std::string_view info,
                           std::size_t size) {
  // Fetched once: a fetch looks the algorithm up by name under a lock.
  static const Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::nullopt;
  KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  Secret out;
  out.bytes.assign(size, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.bytes.data()), size, params) != 1)
    return std::nullopt;
  return out;
}

WebPushBody failure(std::string error) { return {{}, std::move(error)}; }

WebPushBody encrypt(std::string_view p256dh, std::string_view auth, std::string_view plaintext,
                    EVP_PKEY* sender, std::string_view sender_point, std::string_view salt) {
  std::string receiver_point;
  if (!base64url_decode(p256dh, receiver_point)) return failure("p256dh is not base64url");
  Pkey receiver = public_key(receiver_point);
  if (!receiver) return failure("p256dh is not an uncompressed P-256 public key");
  Secret auth_secret;
  if (!base64url_decode(auth, auth_secret.bytes)) return failure("auth is not base64url");
  if (auth_secret.bytes.size() != auth_size) return failure("auth is not 16 bytes");
  if (plaintext.size() > web_push_max_plaintext) return failure("the message is too long for one record");

  const auto shared = ecdh(sender, receiver.get());
  if (!shared) return failure("key agreement failed");
  std::string key_info = "WebPush: info";
  key_info.push_back('\0');
  key_info.append(receiver_point).append(sender_point);
  const auto ikm = hkdf(auth_secret.bytes, shared->bytes, key_info, 32);
  if (!ikm) return failure("key derivation failed");
  const auto cek = hkdf(salt, ikm->bytes, std::string_view("Content-Encoding: aes128gcm\0", 28), key_size);
  const auto nonce = hkdf(salt, ikm->bytes, std::string_view("Content-Encoding: nonce\0", 24), nonce_size);
  if (!cek || !nonce) return failure("key derivation failed");

  std::string body;
  body.reserve(salt_size + 4 + 1 + point_size + plaintext.size() + 1 + tag_size);
  body.append(salt);
  for (int shift = 24; shift >= 0; shift -= 8)
    body.push_back(static_cast<char>((web_push_record_size >> shift) & 0xff));
  body.push_back(static_cast<char>(point_size));
  body.append(sender_point);
  const std::size_t header_size = body.size();

  // The last (and only) record ends with the delimiter 0x02 and no padding.
  body.resize(header_size + plaintext.size() + 1 + tag_size);
  auto* out = reinterpret_cast<unsigned char*>(body.data()) + header_size;
  static const Cipher aes(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const unsigned char delimiter = 0x02;
  int n = 0, total = 0;
  bool ok = aes && ctx && EVP_EncryptInit_ex2(ctx.get(), aes.get(), u(cek->bytes), u(nonce->bytes), nullptr) == 1;
  ok = ok && EVP_EncryptUpdate(ctx.get(), out, &n, u(plaintext), static_cast<int>(plaintext.size())) == 1;
  total += n;
  ok = ok && EVP_EncryptUpdate(ctx.get(), out + total, &n, &delimiter, 1) == 1;
  total += n;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + total, &n) == 1;
  total += n;
  ok = ok && static_cast<std::size_t>(total) == plaintext.size() + 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tag_size, out + total) == 1;
  if (!ok) return failure("encryption failed");
  return {std::move(body), {}};
}

// A P-256 key generator of this thread, made once: making one looks the
// algorithm and the curve up by name.
EVP_PKEY_CTX* p256_generator() {
  thread_local const PkeyCtx generator = [] {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    char curve[] = "P-256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0),
                                 OSSL_PARAM_construct_end()};
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1)
      return PkeyCtx(nullptr);
    return ctx;
  }();
  return generator.get();
}

}  // namespace

WebPushBody encrypt_web_push(std::string_view p256dh, std::string_view auth, std::string_view plaintext) {
  EVP_PKEY* made = nullptr;
  auto* generator = p256_generator();
  if (!generator || EVP_PKEY_generate(generator, &made) != 1) return failure("key generation failed");
  Pkey sender(made);
  std::string point(point_size, '\0');
  std::size_t size = 0;
  if (EVP_PKEY_set_utf8_string_param(sender.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     "uncompressed") != 1 ||
      EVP_PKEY_get_octet_string_param(sender.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                      reinterpret_cast<unsigned char*>(point.data()), point.size(),
                                      &size) != 1 ||
      size != point_size)
    return failure("key generation failed");
  std::array<unsigned char, salt_size> salt{};
  if (RAND_bytes(salt.data(), salt.size()) != 1) return failure("no random salt");
  return encrypt(p256dh, auth, plaintext, sender.get(), point,
                 std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()));
}

WebPushBody encrypt_web_push(std::string_view p256dh, std::string_view auth, std::string_view plaintext,
                             std::string_view sender_private_key, std::string_view salt) {
  if (salt.size() != salt_size) return failure("salt is not 16 bytes");
  std::string point;
  Pkey sender = private_key(sender_private_key, point);
  if (!sender) return failure("sender key is not a P-256 private key");
  return encrypt(p256dh, auth, plaintext, sender.get(), point, salt);
}

}  // namespace wrenspeak::crypto
