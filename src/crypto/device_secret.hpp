#pragma once
// A device's secret: 32 random bytes in base64url, shown to the device once;
// the server keeps only its SHA-256 (hex) and compares in constant time.

#include <optional>
#include <string>
#include <string_view>

namespace wrenspeak::crypto {

struct DeviceSecret {
  std::string secret;  // base64url, 43 characters
  std::string hash;    // hex SHA-256 of the secret's text
};

// Nothing when the system's random source fails.
std::optional<DeviceSecret> make_device_secret();
std::string device_secret_hash(std::string_view secret);
// Whether `secret` is the one whose hash is `hash`, in time that does not
// depend on where they differ.
bool device_secret_matches(std::string_view secret, std::string_view hash);

}  // namespace wrenspeak::crypto
