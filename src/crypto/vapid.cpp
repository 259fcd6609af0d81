// VAPID keys and tokens: ES256 over P-256 with OpenSSL, the signature turned
// from DER into the fixed 64-byte r||s that JWS requires.

#include "crypto/vapid.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "crypto/base64url.hpp"
#include "crypto/openssl_handle.hpp"

namespace wrenspeak::crypto {
namespace {

using namespace openssl;

// base64url of {"typ":"JWT","alg":"ES256"}
constexpr std::string_view jwt_header = "eyJ0eXAiOiJKV1QiLCJhbGciOiJFUzI1NiJ9";

// Adds the quotes and escapes the text, so a quote or backslash in it cannot break the claims.
std::string json_string(std::string_view text) { return boost::json::serialize(boost::json::string(text)); }

}  // namespace

// Defined here because the header only forward-declares EVP_PKEY.
void VapidKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

VapidKey::VapidKey(std::unique_ptr<EVP_PKEY, Free> key, std::string public_key)
    : key_(std::move(key)), public_key_(std::move(public_key)) {}
// A key that was moved from holds no EVP_PKEY and must not be used for signing.
VapidKey::VapidKey(VapidKey&&) noexcept = default;
VapidKey& VapidKey::operator=(VapidKey&&) noexcept = default;
VapidKey::~VapidKey() = default;

// The other ways to get a key, from_file and generate, end here too, so each key built has passed
// the curve check and carries its encoded public point.
std::optional<VapidKey> VapidKey::from_pem(std::string_view pem, std::string& error) {
  // The BIO reads `pem` in place without copying, so the text must stay alive until the key is
  // parsed.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    error = "out of memory";
    return std::nullopt;
  }
  std::unique_ptr<EVP_PKEY, Free> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    error = "not a PEM private key";
    return std::nullopt;
  }
  if (EVP_PKEY_is_a(key.get(), "EC") != 1) {
    error = "not an EC key";
    return std::nullopt;
  }
  char group[64] = {};
  std::size_t size = 0;
  // OpenSSL reports P-256 under the name prime256v1, also for a key that generate asked for as
  // "P-256".
  if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &size) != 1 ||
      std::string_view(group) != "prime256v1") {
    error = "not a P-256 key";
    return std::nullopt;
  }
  // A SEC1 key may carry a compressed point or none; the header wants the
  // uncompressed one.
  unsigned char point[65];
  // The format has to be set before the point is read. An uncompressed point is one prefix byte
  // plus x and y of 32 bytes each, 65 in all, so any other size is refused.
  if (EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     "uncompressed") != 1 ||
      EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &size) != 1 ||
      size != sizeof point) {
    error = "the key has no public point";
    return std::nullopt;
  }
  // The encoder writes through a raw pointer, so the string gets its full length first: 65 bytes
  // make 65 / 3 * 4 + 3 = 87 characters.
  std::string public_key(base64url_encoded_size(sizeof point), '\0');
  base64url_encode(point, sizeof point, public_key.data());
  return VapidKey(std::move(key), std::move(public_key));
}

std::optional<VapidKey> VapidKey::from_file(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto key = from_pem(text.str(), error);
  if (!key) error = path + ": " + error;
  return key;
}

// The new key is written as PEM and read back, so that from_pem alone checks keys and derives the
// public point.
std::optional<VapidKey> VapidKey::generate(std::string& error) {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) {
    error = "key generation failed";
    return std::nullopt;
  }
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    error = "key generation failed";
    return std::nullopt;
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer and has no terminating zero, hence the explicit size;
  // `bio` must live until from_pem returns.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return from_pem(std::string_view(data, static_cast<std::size_t>(size)), error);
}

// No cipher is given, so the PEM is not encrypted. An empty string means that encoding failed.
std::string VapidKey::pem() const {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Signs "header.claims" and appends the signature as a third part. Each failure returns an empty
// string, which authorization reports as an error.
std::string VapidKey::jwt(std::string_view audience, std::string_view subject, std::int64_t expires) const {
  const std::string claims = "{\"aud\":" + json_string(audience) + ",\"exp\":" + std::to_string(expires) +
                             ",\"sub\":" + json_string(subject) + "}";
  std::string token(jwt_header);
  token += '.';
  token += base64url_encode(claims);

  MdCtx ctx(EVP_MD_CTX_new());
  std::size_t size = 0;
  // With a null output the sign call only reports the largest size the signature can take, which
  // sizes the buffer for the real call.
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size()) != 1)
    return {};
  std::string der(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &size,
                     reinterpret_cast<const unsigned char*>(token.data()), token.size()) != 1)
    return {};
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // DER length varies with the values of r and s, and the second call has set `size` to the real
  // length; `der` may be longer than that.
  EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)));
  if (!sig) return {};
  unsigned char rs[64];
  // r and s are padded on the left with zeros to 32 bytes, so a 31-byte r still leaves s at offset
  // 32. A number that does not fit gives -1 and fails.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs + 32, 32) != 32)
    return {};
  token += '.';
  const std::size_t at = token.size();
  // The 64 bytes take 64 / 3 * 4 + 2 = 86 characters. The resize may move the buffer, so data() is
  // read after it.
  token.resize(at + base64url_encoded_size(sizeof rs));
  base64url_encode(rs, sizeof rs, token.data() + at);
  return token;
}

std::string VapidKey::authorization(std::string_view endpoint, std::string_view subject, std::int64_t now,
                                    std::string& error, std::int64_t lifetime_seconds) const {
  const auto audience = vapid_audience(endpoint);
  if (!audience) {
    error = "the endpoint is not an http or https URL";
    return {};
  }
  // A lifetime of 90000 is cut to 86400, and a negative one becomes 0, so the token expires at
  // `now`.
  const std::int64_t lifetime = std::clamp<std::int64_t>(lifetime_seconds, 0, vapid_max_lifetime_seconds);
  const std::string token = jwt(*audience, subject, now + lifetime);
  if (token.empty()) {
    error = "signing failed";
    return {};
  }
  return "vapid t=" + token + ", k=" + public_key_;
}

std::optional<std::string> vapid_audience(std::string_view endpoint) {
  const auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) return std::nullopt;
  std::string scheme(parsed->scheme());
  // The lambda takes unsigned char because tolower is undefined for negative values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if ((scheme != "https" && scheme != "http") || !parsed->has_authority() || parsed->encoded_host().empty())
    return std::nullopt;
  std::string host(parsed->encoded_host());
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string origin = scheme + "://" + host;
  const std::string_view port = parsed->port();
  // A port is left out only with its own scheme, so http with 443 keeps it.
  const bool default_port = port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  if (!default_port) origin.append(":").append(port);
  return origin;
}

// The key is made and encoded before the file is created, so a failure there leaves nothing on
// disk.
bool write_new_vapid_key(const std::string& path, std::string& error) {
  auto key = VapidKey::generate(error);
  if (!key) return false;
  const std::string pem = key->pem();
  if (pem.empty()) {
    error = "cannot encode the key";
    return false;
  }
  // O_EXCL: an existing key (perhaps the one subscriptions were made with)
  // is never replaced.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  (void)::fchmod(fd, 0600);  // whatever the umask
  std::size_t written = 0;
  // write may take only part of the data, so each round goes on from `written`; an interrupted
  // call is simply repeated.
  while (written < pem.size()) {
    const ssize_t n = ::write(fd, pem.data() + written, pem.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before close and unlink, which may change errno. Removing the partial
      // file lets a later attempt pass O_EXCL.
      error = path + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  // Success is reported only after fsync, since write alone may leave the key in the system's
  // cache.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    error = path + ": " + std::strerror(errno);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace wrenspeak::crypto
