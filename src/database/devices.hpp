#pragma once
// Users' devices and the key directory, as stored (with the devices
// migrations): registering, proving and removing a device, its public keys,
// and one-time prekeys handed out once, ever. Keys are opaque text here.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.hpp"

namespace wrenspeak::database {

// Devices a user may have at once (not counting removed ones), and one-time
// prekeys a device keeps unclaimed.
inline constexpr std::size_t max_kept_prekeys = 200;

struct Device {
  std::int64_t device_id = 0;
  std::string name;
  std::string identity_key;
  std::optional<std::chrono::system_clock::time_point> last_seen;
  bool current = false;   // has a signed prekey: takes copies, is claimed
};

// A new device of the user, numbered after every device it ever had; nothing
// when it has `most` already.
boost::asio::awaitable<Result<std::optional<std::int64_t>>> device_register(Pool& pool, std::int64_t user,
                                                                           std::string_view name,
                                                                           std::string_view identity_key,
                                                                           std::string_view secret_hash,
                                                                           std::size_t most);
// The hex SHA-256 of the device's secret, while the device is not removed.
boost::asio::awaitable<Result<std::optional<std::string>>> device_secret_hash(Pool& pool, std::int64_t user,
                                                                             std::int64_t device);
// The device is connected now.
boost::asio::awaitable<void> device_seen(Pool& pool, std::int64_t user, std::int64_t device);
// The user's devices that are not removed, in id order.
boost::asio::awaitable<Result<std::vector<Device>>> devices_of(Pool& pool, std::int64_t user);
// Removes the device: its credentials stop working, its copies, keys and
// (with the push endpoints table) push endpoint are deleted. False when it
// was not there (or removed already).
boost::asio::awaitable<Result<bool>> device_remove(Pool& pool, std::int64_t user, std::int64_t device,
                                                   bool push_endpoints = false);

struct UploadedKey {
  std::int64_t key_id = 0;
  std::string_view public_key;
  std::string_view signature;  // the signed prekey's
};
struct KeysStored {
  bool conflict = false;     // a key_id sent again with another key: nothing stored
  std::int64_t kept = 0;     // the device's unclaimed one-time prekeys now
  bool became_current = false;  // its first signed prekey
};
// Replaces the device's signed prekey (if given) and adds one-time prekeys,
// up to max_kept_prekeys unclaimed.
boost::asio::awaitable<Result<KeysStored>> keys_upload(Pool& pool, std::int64_t user, std::int64_t device,
                                                      std::optional<UploadedKey> signed_prekey,
                                                      std::vector<UploadedKey> one_time);
// The device's unclaimed one-time prekeys.
boost::asio::awaitable<Result<std::int64_t>> keys_kept(Pool& pool, std::int64_t user, std::int64_t device);

struct ClaimedKeys {
  std::int64_t device_id = 0;
  std::string identity_key;
  std::int64_t signed_prekey_id = 0;
  std::string signed_prekey, signature;
  std::optional<std::int64_t> one_time_prekey_id;
  std::string one_time_prekey;
  std::int64_t kept = 0;  // unclaimed one-time prekeys left
};
// A bundle for each current device of the user, each with one of its
// one-time prekeys if it has any left: that one is claimed, and no other
// claim, here or on another process, gets it.
boost::asio::awaitable<Result<std::vector<ClaimedKeys>>> keys_claim(Pool& pool, std::int64_t user);

// One device's copy of a message, as stored.
struct StoredCopy {
  std::int64_t device_id = 0;
  std::string encrypted_body, nonce;
};
boost::asio::awaitable<Result<std::vector<StoredCopy>>> copies_of(Pool& pool, std::int64_t message_id);

// A device's push endpoint (with the push endpoints migration): a Web Push
// subscription (endpoint, p256dh, auth) or a gateway's token.
struct PushEndpoint {
  std::string kind;  // "webpush" or "gateway"
  std::string endpoint, p256dh, auth, token;
};
// Sets the device's endpoint, replacing the one it had. False when the
// device is not there (or removed).
boost::asio::awaitable<Result<bool>> push_register(Pool& pool, std::int64_t user, std::int64_t device,
                                                   const PushEndpoint& endpoint);
boost::asio::awaitable<Result<bool>> push_unregister(Pool& pool, std::int64_t user, std::int64_t device);
boost::asio::awaitable<Result<std::optional<PushEndpoint>>> push_endpoint_of(Pool& pool, std::int64_t user,
                                                                            std::int64_t device);
struct DevicePushEndpoint {
  std::int64_t user_id = 0;
  std::int64_t device_id = 0;
  PushEndpoint endpoint;
  // When the device last connected and when this was read, by the
  // database's clock (microseconds from its epoch): compared with each
  // other only, so that neither the server's clock nor the time the read
  // took decides whether a connection came before or after a push.
  std::optional<std::chrono::microseconds> connected_at;
  std::chrono::microseconds read_at{};
};
// Every endpoint of these users' devices, in user and device order; at
// most `max_push_endpoint_users` users a call (the rest are not read).
inline constexpr std::size_t max_push_endpoint_users = 64;
boost::asio::awaitable<Result<std::vector<DevicePushEndpoint>>> push_endpoints_of(Pool& pool,
                                                                                 std::vector<std::int64_t> users);
// Deletes the device's endpoint if it is still `endpoint` (a push service
// said it is gone); false when it was not.
boost::asio::awaitable<Result<bool>> push_endpoint_drop(Pool& pool, std::int64_t user, std::int64_t device,
                                                        const PushEndpoint& endpoint);

}  // namespace wrenspeak::database
