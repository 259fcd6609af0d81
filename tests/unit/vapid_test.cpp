// VAPID: keys from either PEM form, the Authorization header and its JWT
// checked with OpenSSL as a push service would, the audience and expiry, and
// key files.

#include "crypto/vapid.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto/base64url.hpp"

namespace wrenspeak::crypto {
namespace {

// Checks VapidKey, vapid_audience and write_new_vapid_key from outside, with OpenSSL called
// directly to make keys and to verify signatures. A test gets a key from generate, from a PEM or
// from a file and asks it for an Authorization value. split_header cuts that value into the token
// and k and decodes the JSON, and verifies rebuilds a public key from k alone to check the token.
// The time is passed in as the fixed constant now, so expiries can be compared exactly.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The traditional form is SEC1, labelled EC PRIVATE KEY, and the other is PKCS#8, labelled PRIVATE
// KEY. The null cipher arguments leave both unencrypted.
std::string write_pem(EVP_PKEY* key, bool traditional) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (traditional)
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  else
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // This pointer refers to the BIO's own buffer, so the string has to be copied out before
  // BIO_free.
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

VapidKey load(std::string_view pem) {
  std::string error;
  auto key = VapidKey::from_pem(pem, error);
  if (!key) ADD_FAILURE() << error;
  return std::move(*key);
}

// Verifies an ES256 JWT with only the public key of the header's k=, the
// signature turned back from r||s into DER.
bool verifies(std::string_view jwt, std::string_view public_key) {
  // The signature covers everything before the last dot, so the header and claims are checked as
  // the encoded text that was sent, without decoding them.
  const auto last_dot = jwt.rfind('.');
  const auto point = base64url_decode(public_key);
  const auto rs = base64url_decode(jwt.substr(last_dot + 1));
  // ES256 signatures are r and s at a fixed 32 bytes each. The size check also keeps the two
  // 32-byte reads below inside the buffer.
  if (!point || !rs || rs->size() != 64) return false;
  char group[] = "prime256v1";
  // The params hold pointers and copy nothing, so group and point have to outlive
  // EVP_PKEY_fromdata. The casts are there because the constructors take non-const pointers.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point->data()), point->size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_fromdata_init(pctx);
  EVP_PKEY_fromdata(pctx, &raw, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(pctx);
  Pkey key(raw);
  if (!key) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  const auto* bytes = reinterpret_cast<const unsigned char*>(rs->data());
  // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free releases them and they must
  // not be freed on their own.
  ECDSA_SIG_set0(sig, BN_bin2bn(bytes, 32, nullptr), BN_bin2bn(bytes + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, hence the OPENSSL_free below. The DER
  // length varies with the values of r and s, so der_size has to be passed on.
  const int der_size = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const std::string_view input = jwt.substr(0, last_dot);
  // Only a result of 1 is a match. A mismatch and an internal error both come out as false.
  const bool ok = EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_size),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// jwt and k stay in their encoded form because verifies needs the exact signed text; header and
// claims are the decoded copies for comparing.
struct Parts {
  std::string jwt, k;
  boost::json::value header, claims;
};

Parts split_header(const std::string& value) {
  Parts parts;
  const std::string prefix = "vapid t=";
  const auto comma = value.find(", k=");
  EXPECT_EQ(value.substr(0, prefix.size()), prefix) << value;
  EXPECT_NE(comma, std::string::npos) << value;
  // EXPECT_NE records a failure but carries on, so this return keeps npos out of the offsets
  // below. The caller then gets empty strings and null JSON values.
  if (comma == std::string::npos) return parts;
  // For "vapid t=AAA, k=BBB" the prefix is 8 characters and the comma is at 11, so jwt is the 3
  // characters from 8, and k starts at 11 + 4 = 15.
  parts.jwt = value.substr(prefix.size(), comma - prefix.size());
  parts.k = value.substr(comma + 4);
  const auto first = parts.jwt.find('.'), second = parts.jwt.find('.', first + 1);
  // A third dot would mean more than the three segments of a signed JWT.
  EXPECT_EQ(parts.jwt.find('.', second + 1), std::string::npos);
  // A segment that is not base64url is parsed as the JSON text null, so the tests' checks on its
  // contents fail.
  parts.header = boost::json::parse(base64url_decode(parts.jwt.substr(0, first)).value_or("null"));
  parts.claims = boost::json::parse(base64url_decode(parts.jwt.substr(first + 1, second - first - 1)).value_or("null"));
  return parts;
}

constexpr std::int64_t now = 1'800'000'000;

TEST(Vapid, Pkcs8AndSec1PemsGiveTheSameUncompressedPublicKey) {
  Pkey generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  // Both PEMs come from one key, so any difference in the loaded public keys would come from how
  // the format is read.
  const std::string pkcs8 = write_pem(generated.get(), false), sec1 = write_pem(generated.get(), true);
  ASSERT_NE(pkcs8.find("BEGIN PRIVATE KEY"), std::string::npos);
  ASSERT_NE(sec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  unsigned char point[65];
  std::size_t size = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(generated.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &size), 1);
  const std::string expected = base64url_encode(std::string_view(reinterpret_cast<char*>(point), size));
  EXPECT_EQ(load(pkcs8).public_key(), expected);
  EXPECT_EQ(load(sec1).public_key(), expected);
  // The 65-byte point is 21 groups of three bytes plus two left over, which gives 84 + 3 = 87
  // characters without padding. The top six bits of 0x04 are 000001, index 1 in the alphabet,
  // hence the B.
  EXPECT_EQ(expected.size(), 87u);
  EXPECT_EQ(expected[0], 'B');  // 0x04, uncompressed
}

TEST(Vapid, AuthorizationCarriesAnEs256JwtThatTheKeyVerifies) {
  std::string error;
  auto key = VapidKey::generate(error);
  ASSERT_TRUE(key) << error;
  const auto value = key->authorization("https://push.example.net:8443/wpush/v2/gAAAA?x=1", "mailto:ops@example.org",
                                        now, error, 3600);
  ASSERT_FALSE(value.empty()) << error;
  const auto parts = split_header(value);
  EXPECT_EQ(parts.k, key->public_key());
  // Parsed values are compared instead of text, so the order of the members does not matter.
  EXPECT_EQ(parts.header, boost::json::parse(R"({"typ":"JWT","alg":"ES256"})"));
  EXPECT_EQ(parts.claims, boost::json::parse(
                              R"({"aud":"https://push.example.net:8443","exp":1800003600,"sub":"mailto:ops@example.org"})"));
  EXPECT_TRUE(verifies(parts.jwt, parts.k));

  // The check is real: another key's signature, or changed claims, fail.
  auto other = VapidKey::generate(error);
  ASSERT_TRUE(other);
  EXPECT_FALSE(verifies(parts.jwt, other->public_key()));
  const auto first = parts.jwt.find('.'), second = parts.jwt.rfind('.');
  // Header and signature are kept and just the claims are replaced, so a signature check that
  // ignored the claims would let this pass. The substring from second brings its dot along.
  const std::string forged = parts.jwt.substr(0, first + 1) +
                             base64url_encode(R"({"aud":"https://push.example.net:8443","exp":1900000000,"sub":"mailto:ops@example.org"})") +
                             parts.jwt.substr(second);
  EXPECT_FALSE(verifies(forged, parts.k));
}

TEST(Vapid, SubjectIsEscapedInTheClaims) {
  std::string error;
  auto key = VapidKey::generate(error);
  ASSERT_TRUE(key);
  // Put in unescaped, the quote would end the JSON string early and the backslash would start an
  // escape. Reading the claim back through a parser has to return the subject unchanged.
  const std::string subject = "mailto:\"quoted\"\\@example.org";
  const auto parts = split_header(key->authorization("https://a.example/", subject, now, error));
  EXPECT_EQ(parts.claims.at("sub").as_string(), subject);
  EXPECT_TRUE(verifies(parts.jwt, parts.k));
}

TEST(Vapid, ExpiryIsNowPlusTheLifetimeCappedAtADay) {
  std::string error;
  auto key = VapidKey::generate(error);
  ASSERT_TRUE(key);
  // Expected values use the literal 86400 and not the constant, so a changed limit shows up here.
  // Seven days, 604800 seconds, is cut to now + 86400 = 1800086400, and a negative lifetime gives
  // now, not a time in the past.
  const struct {
    std::int64_t lifetime, expected_exp;
  } cases[] = {
      {60, now + 60},
      {vapid_max_lifetime_seconds, now + 86400},
      {vapid_max_lifetime_seconds + 1, now + 86400},
      {7 * 86400, now + 86400},
      {-5, now},
  };
  for (const auto& c : cases) {
    const auto parts = split_header(key->authorization("https://a.example/p", "mailto:x@y", now, error, c.lifetime));
    EXPECT_EQ(parts.claims.at("exp").as_int64(), c.expected_exp) << c.lifetime;
  }
  // No lifetime is passed, so this checks the default, and only that it lies after now and within
  // a day.
  const auto parts = split_header(key->authorization("https://a.example/p", "mailto:x@y", now, error));
  const auto exp = parts.claims.at("exp").as_int64();
  EXPECT_GT(exp, now);
  EXPECT_LE(exp, now + 86400);
}

// Scheme and host come out in lower case, user info, path, query and fragment are dropped, and a
// port is kept unless it is the scheme's default, 443 or 80. IPv6 brackets stay. Other schemes or
// a missing host give no audience.
TEST(Vapid, AudienceIsTheOriginOfTheEndpoint) {
  const struct {
    const char* endpoint;
    std::optional<std::string> audience;
  } cases[] = {
      {"https://fcm.googleapis.com/fcm/send/abc:def", "https://fcm.googleapis.com"},
      {"https://updates.push.services.mozilla.com/wpush/v2/gAAA", "https://updates.push.services.mozilla.com"},
      {"https://push.example.net:8443/x", "https://push.example.net:8443"},
      {"https://push.example.net:443/x", "https://push.example.net"},
      {"HTTPS://Push.Example.NET/x", "https://push.example.net"},
      {"http://127.0.0.1:9100/push/1", "http://127.0.0.1:9100"},
      {"http://[::1]:80/push", "http://[::1]"},
      {"https://user@push.example.net/x?y#z", "https://push.example.net"},
      {"ftp://push.example.net/x", std::nullopt},
      {"https:/no-host", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vapid_audience(c.endpoint), c.audience) << c.endpoint;

  std::string error;
  auto key = VapidKey::generate(error);
  ASSERT_TRUE(key);
  // Emptied so that a message found below can only come from authorization.
  error.clear();
  EXPECT_EQ(key->authorization("ftp://push.example.net/x", "mailto:x@y", now, error), "");
  EXPECT_FALSE(error.empty());
}

TEST(Vapid, BadPemIsAnError) {
  // These two are well-formed private keys of the wrong kind, so they get past PEM parsing and
  // have to be refused for their curve or type.
  Pkey p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
  Pkey ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  Pkey p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  // Source of the damaged cases. Its BEGIN line takes 28 characters with the newline, so offset 40
  // falls in the base64 body, where "!" is not a legal character.
  const std::string good = write_pem(p256.get(), false);
  const struct {
    const char* what;
    std::string pem;
  } cases[] = {
      {"empty", ""},
      {"not PEM", "hello\n"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"body damaged", good.substr(0, 40) + "!!!!" + good.substr(44)},
      {"P-384 key", write_pem(p384.get(), false)},
      {"Ed25519 key", write_pem(ed25519.get(), false)},
      {"public key only", "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEJXGyvs3942BVGq8e0PTNNmwRzr5VX4m8t7GGpTM5FzFo7OLr4BhZe9MEebhuPI+OztV3ylkYfpJGmQ22ggCLDg==\n-----END PUBLIC KEY-----\n"},
  };
  for (const auto& c : cases) {
    // Declared anew for each case, so one case's message cannot satisfy the check of the next.
    std::string error;
    EXPECT_FALSE(VapidKey::from_pem(c.pem, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  std::string error;
  EXPECT_FALSE(VapidKey::from_file("/nonexistent/vapid.pem", error));
  EXPECT_NE(error.find("/nonexistent/vapid.pem"), std::string::npos) << error;
}

TEST(Vapid, NewKeyFileIsPrivateLoadsAndIsNeverOverwritten) {
  // The process id keeps test processes running at the same time apart. Clearing the directory
  // first matters because the first write needs a path that does not exist yet.
  const auto dir = std::filesystem::temp_directory_path() / ("vapid_test_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  const std::string path = (dir / "vapid.pem").string();
  std::string error;
  ASSERT_TRUE(write_new_vapid_key(path, error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto key = VapidKey::from_file(path, error);
  ASSERT_TRUE(key) << error;

  EXPECT_FALSE(write_new_vapid_key(path, error));
  EXPECT_FALSE(error.empty());
  // Reading the file again shows that the refused write left the first key in place.
  auto again = VapidKey::from_file(path, error);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), key->public_key());
  // A missing parent directory is an error; it is not created on the way.
  EXPECT_FALSE(write_new_vapid_key((dir / "missing" / "vapid.pem").string(), error));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wrenspeak::crypto
