// Web Push encryption: the known answer of RFC 8291's Appendix A, fresh
// keys per message that a subscriber can still decrypt, and refused inputs.

#include "crypto/web_push_payload.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>

#include <memory>
#include <optional>
#include <string>

#include "crypto/base64url.hpp"

namespace wrenspeak::crypto {
namespace {

// RFC 8291, Appendix A.
constexpr std::string_view example_plaintext = "When I grow up, I want to be a watermelon";
// The receiver's key pair: encrypt_web_push is given this uncompressed P-256 point, while
// ua_private is used by decrypt_as_subscriber alone.
constexpr std::string_view ua_public =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr std::string_view ua_private = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
// This scalar and example_salt replace the values encrypt_web_push otherwise picks afresh, which
// makes its output repeatable. as_public is never passed in; it is just compared with the key
// found in the body.
constexpr std::string_view as_private = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr std::string_view as_public =
    "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8";
constexpr std::string_view example_salt = "DGv6ra1nlYgDCS1FRnbzlw";
constexpr std::string_view example_auth = "BTBZMqHH6r4Tts7J_aSIgg";
// Decodes to 144 bytes: 86 of header, 41 of encrypted text, one delimiter and a 16-byte tag.
constexpr std::string_view example_body =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";

// A constant that does not decode is recorded as a test failure and becomes an empty string, and
// the test carries on.
std::string raw(std::string_view b64) {
  auto bytes = base64url_decode(b64);
  EXPECT_TRUE(bytes) << b64;
  return bytes.value_or("");
}

// HKDF output of up to 32 bytes needs one HMAC to extract and one to expand, so this helper covers
// both steps. The expand calls append the block counter 0x01 themselves.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char mac[32];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &size);
  return std::string(reinterpret_cast<char*>(mac), size);
}

// What the subscriber does, written out from the RFCs with one-shot HMACs
// rather than the module's HKDF: the body's header, ECDH with the receiver's
// private key, both derivations, AES-GCM open and the delimiter checked.
std::optional<std::string> decrypt_as_subscriber(std::string_view body) {
  // Header layout: 16 bytes of salt, 4 of record size, 1 of key length and 65 of sender key. At
  // least 17 more must follow, a delimiter and the tag, so an empty message takes 103 bytes. The
  // fixed offsets 21 and 86 below rely on this check.
  if (body.size() < 16 + 4 + 1 + 65 + 17) return std::nullopt;
  const std::string salt(body.substr(0, 16));
  // The record size 0x00001000 is 4096 in big-endian order, and 0x41 is the key length, 65. The
  // explicit length 5 is needed because the literal starts with a zero byte.
  if (body.substr(16, 5) != std::string_view("\x00\x00\x10\x00\x41", 5)) return std::nullopt;
  const std::string sender(body.substr(21, 65));
  const std::string_view record = body.substr(86);

  const std::string receiver_point = raw(ua_public);
  const std::string scalar = raw(ua_private);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The private key parameter is an integer, not an octet string, so the big-endian scalar goes
  // through a BIGNUM. The builder copies nothing until OSSL_PARAM_BLD_to_param, so d and
  // receiver_point have to live until then.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> d(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), 32, nullptr), BN_free);
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, receiver_point.data(), 65);
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  // Shared import step: the selection tells OpenSSL whether p describes a full key pair, as for
  // own, or just a public point, as for peer.
  auto from = [&](OSSL_PARAM* p, int selection) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &key, selection, p);
    return std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>(key, EVP_PKEY_free);
  };
  auto own = from(params.get(), EVP_PKEY_KEYPAIR);
  char group[] = "prime256v1";
  OSSL_PARAM peer_params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(sender.data()), 65),
      OSSL_PARAM_construct_end()};
  auto peer = from(peer_params, EVP_PKEY_PUBLIC_KEY);
  if (!own || !peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> dctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr), EVP_PKEY_CTX_free);
  // ECDH on P-256 yields the x coordinate of the shared point, 32 bytes. size goes in as the room
  // available and comes back as the length written.
  std::string shared(32, '\0');
  std::size_t size = 32;
  if (EVP_PKEY_derive_init(dctx.get()) != 1 || EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(dctx.get(), reinterpret_cast<unsigned char*>(shared.data()), &size) != 1)
    return std::nullopt;

  // The auth secret acts as the HKDF salt over the ECDH result, so the key agreement alone is not
  // enough to derive the message keys.
  const std::string prk_key = hmac(raw(example_auth), shared);
  // The length 14 counts the closing zero byte, which is part of the info string; a plain literal
  // would stop after 13 characters.
  std::string key_info("WebPush: info\0", 14);
  // The receiver's point comes before the sender's. Swapping them gives a different key, and
  // decryption fails.
  const std::string ikm = hmac(prk_key, key_info + receiver_point + sender + "\x01");
  const std::string prk = hmac(salt, ikm);
  // Lengths 29 and 25 include the zero byte and the counter after the 27 and 23 visible
  // characters. The HMAC output is cut to the 16-byte key and 12-byte nonce that AES-128-GCM
  // takes. The nonce is used as it is, because the first record has sequence number 0 and XOR with
  // 0 changes nothing.
  const std::string cek = hmac(prk, std::string("Content-Encoding: aes128gcm\0\x01", 29)).substr(0, 16);
  const std::string nonce = hmac(prk, std::string("Content-Encoding: nonce\0\x01", 25)).substr(0, 12);

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string plain(record.size(), '\0');
  int n = 0, total = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(record.data());
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The last 16 bytes of the record are the GCM tag, and all before them is ciphertext.
  std::string tag(record.substr(record.size() - 16));
  if (EVP_DecryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(cek.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_DecryptUpdate(c.get(), out, &n, in, static_cast<int>(record.size() - 16)) != 1)
    return std::nullopt;
  total = n;
  // The tag has to be set before the final call, which is where it is checked. Until that call
  // succeeds, the decrypted bytes are not authenticated.
  if (EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(c.get(), out + total, &n) != 1)
    return std::nullopt;
  total += n;
  plain.resize(total);
  // 0x02 marks the last record. It has to be the very last byte, so a body with padding zeros
  // after it would also be turned down here.
  if (plain.empty() || plain.back() != '\x02') return std::nullopt;
  plain.pop_back();
  return plain;
}

TEST(WebPushPayload, ReproducesTheRfcExampleByteForByte) {
  const auto result = encrypt_web_push(ua_public, example_auth, example_plaintext, raw(as_private),
                                       raw(example_salt));
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(base64url_encode(result.body), example_body);
  // Just the private scalar was passed in, so this shows that the public point in the header is
  // derived from it.
  EXPECT_EQ(result.body.substr(21, 65), raw(as_public));
  EXPECT_EQ(decrypt_as_subscriber(result.body), example_plaintext);
}

TEST(WebPushPayload, FreshKeysAndSaltPerMessageThatTheSubscriberDecrypts) {
  // Covers both ends of the allowed length, the empty message and the longest one, as well as a
  // single byte.
  for (const std::string& plaintext :
       {std::string(), std::string("x"), std::string(web_push_max_plaintext, 'q')}) {
    const auto first = encrypt_web_push(ua_public, example_auth, plaintext);
    // The inputs are the same as for first, so the differences checked below have to come from the
    // salt and sender key chosen per call.
    const auto second = encrypt_web_push(ua_public, example_auth, plaintext);
    ASSERT_TRUE(first) << first.error;
    ASSERT_TRUE(second) << second.error;
    EXPECT_EQ(first.body.size(), 86 + plaintext.size() + 17);
    EXPECT_NE(first.body.substr(0, 16), second.body.substr(0, 16));    // salt
    EXPECT_NE(first.body.substr(21, 65), second.body.substr(21, 65));  // ephemeral key
    EXPECT_EQ(decrypt_as_subscriber(first.body), plaintext);
    EXPECT_EQ(decrypt_as_subscriber(second.body), plaintext);
  }
}

TEST(WebPushPayload, RefusesBadInputsWithAnError) {
  // Flipping the lowest bit of the last byte changes y while x stays, and an x has at most two
  // matching y values. Length and prefix stay right, so only a curve check can catch it.
  std::string off_curve = raw(ua_public);
  off_curve[64] = static_cast<char>(off_curve[64] ^ 1);
  // The x coordinate is a real one, so this 33-byte form names a point on the curve. It has to be
  // refused for its form.
  std::string compressed = raw(ua_public).substr(0, 33);
  compressed[0] = 0x02;
  std::string not_uncompressed = raw(ua_public);
  not_uncompressed[0] = 0x05;
  const std::string order(  // n of P-256: not a valid private scalar
      "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff"
      "\xbc\xe6\xfa\xad\xa7\x17\x9e\x84\xf3\xb9\xca\xc2\xfc\x63\x25\x51", 32);
  // p256dh and auth are base64url text, while sender and salt are raw bytes, matching the
  // parameters of encrypt_web_push.
  struct Case {
    const char* what;
    std::string p256dh, auth, plaintext, sender, salt;
  };
  const std::string ok_key(ua_public), ok_auth(example_auth), sender = raw(as_private), salt = raw(example_salt);
  // Each row spoils one input and keeps the others valid, so a refusal can be traced to the input
  // that what names.
  const Case cases[] = {
      {"p256dh not base64url", "BCVx+r7N", ok_auth, "hi", sender, salt},
      {"p256dh empty", "", ok_auth, "hi", sender, salt},
      {"p256dh one byte short", base64url_encode(raw(ua_public).substr(0, 64)), ok_auth, "hi", sender, salt},
      {"p256dh compressed", base64url_encode(compressed), ok_auth, "hi", sender, salt},
      {"p256dh wrong prefix", base64url_encode(not_uncompressed), ok_auth, "hi", sender, salt},
      {"p256dh off the curve", base64url_encode(off_curve), ok_auth, "hi", sender, salt},
      {"p256dh all zero", base64url_encode(std::string("\x04", 1) + std::string(64, '\0')), ok_auth, "hi", sender, salt},
      {"auth 15 bytes", ok_key, base64url_encode(raw(example_auth).substr(0, 15)), "hi", sender, salt},
      {"auth 17 bytes", ok_key, base64url_encode(raw(example_auth) + "x"), "hi", sender, salt},
      {"auth not base64url", ok_key, "BTBZMqHH6r4Tts7J/aSIgg", "hi", sender, salt},
      {"plaintext one byte too long", ok_key, ok_auth, std::string(web_push_max_plaintext + 1, 'a'), sender, salt},
      {"sender key 31 bytes", ok_key, ok_auth, "hi", sender.substr(1), salt},
      {"sender key zero", ok_key, ok_auth, "hi", std::string(32, '\0'), salt},
      {"sender key the group order", ok_key, ok_auth, "hi", order, salt},
      {"salt 15 bytes", ok_key, ok_auth, "hi", sender, salt.substr(1)},
  };
  for (const auto& c : cases) {
    const auto result = encrypt_web_push(c.p256dh, c.auth, c.plaintext, c.sender, c.salt);
    EXPECT_FALSE(result) << c.what;
    EXPECT_FALSE(result.error.empty()) << c.what;
    EXPECT_TRUE(result.body.empty()) << c.what;
  }
  // Repeats the off-curve key without a given sender key and salt, so the call that picks its own
  // refuses it too.
  EXPECT_FALSE(encrypt_web_push(base64url_encode(off_curve), example_auth, "hi"));
}

}  // namespace
}  // namespace wrenspeak::crypto
