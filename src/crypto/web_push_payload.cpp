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

// The curve and a scratch context of this thread, made once: making the
// curve by name looks it up and sets up its tables.
const EC_GROUP* p256() {
  thread_local const Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  return group.get();
}
BN_CTX* scratch() {
  thread_local const BnCtx ctx(BN_CTX_secure_new());
  return ctx.get();
}

// A subscriber's public key: refused unless it is an uncompressed point on
// the curve (a point off it would leak the sender's key bits). Reading a
// point checks that it is on the curve, and that is all a P-256 point needs
// (its cofactor is 1).
Point public_point(std::string_view bytes) {
  const auto* group = p256();
  if (!group || bytes.size() != point_size || bytes[0] != 0x04) return nullptr;
  Point point(EC_POINT_new(group));
  if (!point || EC_POINT_oct2point(group, point.get(), u(bytes), bytes.size(), scratch()) != 1 ||
      EC_POINT_is_at_infinity(group, point.get()))
    return nullptr;
  return point;
}

// The sender's key pair: its private scalar and its public point as the
// header carries it.
struct SenderKey {
  Bignum d;
  std::string point;
};

// The pair of a scalar from 1 to the order less one; the multiplication by
// the generator uses the curve's precomputed table.
std::optional<SenderKey> sender_key(Bignum d) {
  const auto* group = p256();
  if (!group || !d || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) return std::nullopt;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  Point q(EC_POINT_new(group));
  if (!q || EC_POINT_mul(group, q.get(), d.get(), nullptr, nullptr, scratch()) != 1) return std::nullopt;
  SenderKey key{std::move(d), std::string(point_size, '\0')};
  auto* out = reinterpret_cast<unsigned char*>(key.point.data());
  if (EC_POINT_point2oct(group, q.get(), POINT_CONVERSION_UNCOMPRESSED, out, key.point.size(), scratch()) != point_size)
    return std::nullopt;
  return key;
}

// The shared secret: the x coordinate of d times the peer's point, the
// multiplication made in constant time for the secret scalar.
std::optional<Secret> ecdh(const BIGNUM* d, const EC_POINT* peer) {
  const auto* group = p256();
  Point shared(EC_POINT_new(group));
  Bignum x(BN_secure_new());
  if (!shared || !x || EC_POINT_mul(group, shared.get(), nullptr, peer, d, scratch()) != 1 ||
      EC_POINT_is_at_infinity(group, shared.get()) ||
      EC_POINT_get_affine_coordinates(group, shared.get(), x.get(), nullptr, scratch()) != 1)
    return std::nullopt;
  Secret out;
  out.bytes.assign(scalar_size, '\0');
  if (BN_bn2binpad(x.get(), reinterpret_cast<unsigned char*>(out.bytes.data()), scalar_size) != scalar_size)
    return std::nullopt;
  return out;
}

// HMAC-SHA-256 on a context of this thread, made once and keyed anew for
// each use: made for each, its set-up (the lookups by name) cost more than
// the hashing.
std::optional<Secret> hmac(std::string_view key, std::string_view data, std::string_view more = {}) {
  thread_local const MacCtx ctx = []() {
    const Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    MacCtx made(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (made && EVP_MAC_CTX_set_params(made.get(), params) != 1) made.reset();
    return made;
  }();
  Secret out;
  out.bytes.assign(32, '\0');
  std::size_t size = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), u(key), key.size(), nullptr) != 1 ||
      EVP_MAC_update(ctx.get(), u(data), data.size()) != 1 || EVP_MAC_update(ctx.get(), u(more), more.size()) != 1 ||
      EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.bytes.data()), &size, out.bytes.size()) != 1 ||
      size != out.bytes.size())
    return std::nullopt;
  return out;
}

// HKDF (RFC 5869) with SHA-256 in its two steps: the pseudorandom key of a
// salt and input keying material, and up to 32 bytes expanded from it.
std::optional<Secret> hkdf_extract(std::string_view salt, std::string_view ikm) { return hmac(salt, ikm); }

std::optional<Secret> hkdf_expand(const Secret& prk, std::string_view info, std::size_t size) {
  auto out = hmac(prk.bytes, info, std::string_view("\x01", 1));
  if (!out || size > out->bytes.size()) return std::nullopt;
  // What is cut off is wiped first: a shorter string keeps its bytes.
  OPENSSL_cleanse(out->bytes.data() + size, out->bytes.size() - size);
  out->bytes.resize(size);
  return out;
}

WebPushBody failure(std::string error) { return {{}, std::move(error)}; }

WebPushBody encrypt(std::string_view p256dh, std::string_view auth, std::string_view plaintext,
                    const SenderKey& sender, std::string_view salt) {
  std::string receiver_point;
  if (!base64url_decode(p256dh, receiver_point)) return failure("p256dh is not base64url");
  const Point receiver = public_point(receiver_point);
  if (!receiver) return failure("p256dh is not an uncompressed P-256 public key");
  const std::string_view sender_point = sender.point;
  Secret auth_secret;
  if (!base64url_decode(auth, auth_secret.bytes)) return failure("auth is not base64url");
  if (auth_secret.bytes.size() != auth_size) return failure("auth is not 16 bytes");
  if (plaintext.size() > web_push_max_plaintext) return failure("the message is too long for one record");

  const auto shared = ecdh(sender.d.get(), receiver.get());
  if (!shared) return failure("key agreement failed");
  std::string key_info = "WebPush: info";
  key_info.push_back('\0');
  key_info.append(receiver_point).append(sender_point);
  const auto auth_prk = hkdf_extract(auth_secret.bytes, shared->bytes);
  const auto ikm = auth_prk ? hkdf_expand(*auth_prk, key_info, 32) : std::nullopt;
  const auto prk = ikm ? hkdf_extract(salt, ikm->bytes) : std::nullopt;
  if (!prk) return failure("key derivation failed");
  const auto cek = hkdf_expand(*prk, std::string_view("Content-Encoding: aes128gcm\0", 28), key_size);
  const auto nonce = hkdf_expand(*prk, std::string_view("Content-Encoding: nonce\0", 24), nonce_size);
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

}  // namespace

WebPushBody encrypt_web_push(std::string_view p256dh, std::string_view auth, std::string_view plaintext) {
  const auto* group = p256();
  Bignum d(BN_secure_new());
  // Uniform from 0 to the order less one; 0 (a chance of 2^-256) is drawn again.
  do {
    if (!group || !d || BN_priv_rand_range_ex(d.get(), EC_GROUP_get0_order(group), 0, scratch()) != 1)
      return failure("key generation failed");
  } while (BN_is_zero(d.get()));
  const auto sender = sender_key(std::move(d));
  if (!sender) return failure("key generation failed");
  std::array<unsigned char, salt_size> salt{};
  if (RAND_bytes(salt.data(), salt.size()) != 1) return failure("no random salt");
  return encrypt(p256dh, auth, plaintext, *sender,
                 std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()));
}

WebPushBody encrypt_web_push(std::string_view p256dh, std::string_view auth, std::string_view plaintext,
                             std::string_view sender_private_key, std::string_view salt) {
  if (salt.size() != salt_size) return failure("salt is not 16 bytes");
  Bignum d(BN_secure_new());
  const bool read = sender_private_key.size() == scalar_size && d && BN_bin2bn(u(sender_private_key), scalar_size, d.get());
  const auto sender = read ? sender_key(std::move(d)) : std::nullopt;
  if (!sender) return failure("sender key is not a P-256 private key");
  return encrypt(p256dh, auth, plaintext, *sender, salt);
}

}  // namespace wrenspeak::crypto
