#pragma once
// The devices of the device scenarios, registered over the protocol as a
// client registers one ("auth", then "device_register" with its keys), and
// the requests that speak as them afterwards: a device's "auth", its keys.

#include <cstdint>
#include <string>
#include <vector>

#include "scenarios.hpp"

namespace wrenspeak::bench {

struct DeviceCredentials {
  std::int64_t user = 0;
  std::int64_t device_id = 0;
  std::string secret;
};

// One device to register: its user, and how many one-time prekeys it
// uploads with itself (at most 100; a signed prekey always, so that it is
// current and messages carry a copy for it).
struct DeviceWanted {
  std::int64_t user = 0;
  std::size_t one_time_keys = 10;
};

struct Registration {
  std::vector<DeviceCredentials> devices;  // in the order asked; device_id 0 where it failed
  std::size_t failed = 0;
  std::size_t refused = 0;  // attempts refused "Failed to save device." and made again
  std::string first_error;
  double seconds = 0;
};

// Registers every device, each on a connection of its own, at most
// `at_once` under way, each tried up to `attempts` times while the answer
// is "Failed to save device.".
Registration register_devices(const Target& target, const std::vector<DeviceWanted>& wanted, std::size_t at_once,
                              std::size_t attempts = 1);

// The "auth" of a connection as the device (`salt` seconds more makes
// another token).
std::string device_auth_request(const DeviceCredentials& device, const std::string& jwt_secret,
                                std::int64_t salt = 0);

// A key as the directory holds it: base64 text of a real key's length
// (44 characters for a public key, 88 for a signature), naming what it is.
std::string key_text(const std::string& name, std::size_t length = 44);

// The members of a one-time prekey list: {"key_id":first,"public_key":…},…
// for `count` keys from `first_id` on, of the device `tag`.
std::string one_time_keys_json(std::int64_t first_id, std::size_t count, const std::string& tag);

}  // namespace wrenspeak::bench
