#pragma once
// Builders for the messages about devices and their keys: compact objects,
// members in ascending byte order of their names, as every server message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenspeak::protocol {

// {"device_id":..,"type":"auth_success","user_id":..,"username":..}
std::string auth_success_device(std::int64_t user_id, std::string_view username, std::int64_t device_id);

// {"device_id":..,"device_secret":..,"type":"device_registered"}
std::string device_registered(std::int64_t device_id, std::string_view secret);

// {"devices":[{"device_id":..,"identity_key":..[,"last_seen":..,"name":..]},..],
//  "type":"devices","user_id":..}: the name and last_seen for one's own only
struct DeviceEntry {
  std::int64_t device_id = 0;
  std::string_view identity_key;
  std::optional<std::string_view> last_seen;  // with the name, for one's own devices
  std::string_view name;
};
std::string device_list(std::int64_t user_id, const std::vector<DeviceEntry>& devices);

// {"device_id":..,"type":"device_removed"}
std::string device_removed(std::int64_t device_id);

// {"type":"devices_changed","user_id":..}
std::string devices_changed(std::int64_t user_id);

// {"one_time_prekeys":..,"type":"keys_uploaded"} and {"one_time_prekeys":..,"type":"keys_low"}
std::string keys_uploaded(std::int64_t kept);
std::string keys_low(std::int64_t kept);

// {"type":"push_key","vapid_public_key":..}
std::string push_key(std::string_view vapid_public_key);

// {"devices":[{"device_id":..,"identity_key":..,["one_time_prekey":{"key_id":..,"public_key":..},]
//  "signed_prekey":{"key_id":..,"public_key":..,"signature":..}},..],"type":"keys","user_id":..}
struct KeyBundle {
  std::int64_t device_id = 0;
  std::string_view identity_key;
  std::int64_t signed_prekey_id = 0;
  std::string_view signed_prekey;
  std::string_view signature;
  std::optional<std::int64_t> one_time_prekey_id;
  std::string_view one_time_prekey;
};
std::string key_bundles(std::int64_t user_id, const std::vector<KeyBundle>& devices);

// {["client_id":..,]"extra":[..],"missing":[..],"to":..,"type":"devices_mismatch"}
std::string devices_mismatch(std::int64_t to, const std::vector<std::int64_t>& missing,
                             const std::vector<std::int64_t>& extra, std::optional<std::string_view> client_id);

}  // namespace wrenspeak::protocol
