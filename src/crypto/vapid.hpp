#pragma once
// VAPID (RFC 8292): the application server's P-256 key, its public key as a
// browser's applicationServerKey takes it, and the signed JWT sent with each
// push request in the Authorization header.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace wrenspeak::crypto {

// A push service refuses a token that expires more than 24 hours ahead.
inline constexpr std::int64_t vapid_max_lifetime_seconds = 24 * 60 * 60;
inline constexpr std::int64_t vapid_default_lifetime_seconds = 12 * 60 * 60;

class VapidKey {
 public:
  // A PEM private key, PKCS#8 ("PRIVATE KEY") or SEC1 ("EC PRIVATE KEY"), on
  // the P-256 curve. On failure `error` says why.
  static std::optional<VapidKey> from_pem(std::string_view pem, std::string& error);
  static std::optional<VapidKey> from_file(const std::string& path, std::string& error);
  // A new random key.
  static std::optional<VapidKey> generate(std::string& error);

  VapidKey(VapidKey&&) noexcept;
  VapidKey& operator=(VapidKey&&) noexcept;
  ~VapidKey();

  // The uncompressed public point (65 bytes), base64url without padding.
  const std::string& public_key() const { return public_key_; }
  // The private key as PKCS#8 PEM.
  std::string pem() const;

  // An ES256 JWT for `audience` expiring at `expires` (seconds since the
  // epoch); empty only if signing fails.
  std::string jwt(std::string_view audience, std::string_view subject, std::int64_t expires) const;

  // The Authorization header value "vapid t=<jwt>, k=<public key>" for a push
  // to `endpoint`: the audience is the endpoint's origin, the expiry `now`
  // plus `lifetime_seconds`, which is capped at 24 hours. Empty with `error`
  // set when the endpoint is not an http(s) URL or signing fails.
  std::string authorization(std::string_view endpoint, std::string_view subject, std::int64_t now,
                            std::string& error,
                            std::int64_t lifetime_seconds = vapid_default_lifetime_seconds) const;

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  VapidKey(std::unique_ptr<EVP_PKEY, Free> key, std::string public_key);
  std::unique_ptr<EVP_PKEY, Free> key_;
  std::string public_key_;
};

// scheme://host[:port] of an http or https URL, lower case, the default port
// left out; nullopt for anything else.
std::optional<std::string> vapid_audience(std::string_view endpoint);

// Writes a new key to `path` as PKCS#8 PEM, mode 0600; refuses a path that
// exists. On failure `error` says why.
bool write_new_vapid_key(const std::string& path, std::string& error);

}  // namespace wrenspeak::crypto
