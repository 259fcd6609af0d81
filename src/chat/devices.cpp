// A user's devices and the key directory: "device_register" makes the
// connection a new device, "devices" lists a user's, "device_remove" ends
// one of one's own, "keys_upload" stores a device's public keys and
// "keys_claim" hands out a bundle per device of a user, each one-time prekey
// once. Keys are opaque text: the server never holds a key it could use.
//
// Cost: each request one transaction of a few statements; a list is at most
// MAX_DEVICES rows; an upload at most 100 one-time prekeys (a device keeps
// at most 200); a claim one statement per device of the user, and one user
// may claim another's keys KEYS_CLAIMS_PER_HOUR times an hour (20), so that
// a stranger cannot drain a user's one-time prekeys.

#include <algorithm>

#include "chat/handle_message.hpp"
#include "crypto/device_secret.hpp"
#include "database/batches.hpp"
#include "database/devices.hpp"
#include "logging/log.hpp"
#include "protocol/device_message.hpp"
#include "protocol/error_text.hpp"
#include "protocol/timestamp.hpp"

namespace wrenspeak::chat {

using server::OutboundMessage;
namespace error_text = protocol::error_text;

namespace {

// A device with fewer unclaimed one-time prekeys than this is told to upload more.
constexpr std::int64_t keys_low_below = 10;
// One-time prekeys one upload may carry.
constexpr std::size_t max_keys_per_upload = 100;

// 1 to 64 characters (code points of UTF-8, which the decoder checked).
bool is_device_name(const std::optional<std::string>& name) {
  if (!name) return false;
  // Continuation bytes of UTF-8 have the top bits 10, so counting the other bytes counts
  // characters. "é" is 0xC3 0xA9: 0xC3 & 0xC0 gives 0xC0 and counts, 0xA9 & 0xC0 gives 0x80 and
  // does not, which makes one character.
  const auto characters = std::count_if(name->begin(), name->end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  // The limit is on characters, not bytes: 64 characters of four bytes each, 256 bytes in all,
  // still pass, and an empty name counts 0 and fails.
  return characters >= 1 && characters <= 64;
}

// The signature must fit the kind of key: a signed prekey needs one, and a one-time prekey that
// carries one is refused.
bool is_key(const std::optional<protocol::PublicKey>& key, bool signed_one) {
  // True means that the id, the key text and, for a signed prekey, the signature are all present.
  // keys_of dereferences them on the strength of this.
  return key && key->key_id && is_key_text(key->public_key) &&
         (signed_one ? is_key_text(key->signature) : !key->signature);
}

// The keys members of a request, checked: nothing when they are malformed.
struct Keys {
  // Empty when the request carried no signed prekey, which is not an error.
  std::optional<database::UploadedKey> signed_prekey;
  std::vector<database::UploadedKey> one_time;
};
// All or nothing: one bad key refuses the whole request, so no part of it reaches the database. A
// request with neither member gives a Keys with both parts empty, not nullopt.
std::optional<Keys> keys_of(const ClientMessage& message) {
  // Tested before the members themselves, as a malformed member that the decoder left empty would
  // otherwise pass for one that was not sent.
  if (message.malformed & (ClientMessage::signed_prekey_malformed | ClientMessage::one_time_prekeys_malformed))
    return std::nullopt;
  Keys keys;
  if (message.signed_prekey) {
    if (!is_key(message.signed_prekey, true)) return std::nullopt;
    const auto& k = *message.signed_prekey;
    keys.signed_prekey = database::UploadedKey{*k.key_id, *k.public_key, *k.signature};
  }
  if (message.one_time_prekeys) {
    // The size is tested before any key is looked at or copied: 100 keys go on, 101 are refused
    // together.
    if (message.one_time_prekeys->size() > max_keys_per_upload) return std::nullopt;
    for (const auto& k : *message.one_time_prekeys) {
      if (!is_key(k, false)) return std::nullopt;
      keys.one_time.push_back({*k.key_id, *k.public_key, {}});
    }
  }
  return keys;
}

// Malformed members count as present. A registration with broken keys is then answered with
// invalid_key instead of making a device without them.
bool has_keys(const ClientMessage& message) {
  return message.signed_prekey || message.one_time_prekeys ||
         (message.malformed & (ClientMessage::signed_prekey_malformed | ClientMessage::one_time_prekeys_malformed));
}

// Stores the keys of a device; false when answered with an error.
boost::asio::awaitable<bool> store_keys(std::int64_t user, std::int64_t device, Keys keys,
                                        server::ConnectionId connection_id, Context& chat,
                                        database::KeysStored& stored) {
  auto& registry = chat.app.registry;
  // The key texts are moved out here, so keys must not be read after this. It is a parameter by
  // value, which keeps it in this coroutine's own frame while the query runs.
  auto result = co_await database::keys_upload(*chat.app.pool, user, device, std::move(keys.signed_prekey),
                                               std::move(keys.one_time));
  if (!result.ok()) {
    log::warn(log::target::message_handler, "Failed to save the keys of device {} of user {}: {}", device, user,
              result.error.message);
    registry.send_error(connection_id, error_text::save_device_failed);
    co_return false;
  }
  // A conflict arrives in a result that is ok(), so it needs a test of its own. The client is told
  // that its key is invalid, not that saving failed.
  if (result.value->conflict) {
    registry.send_error(connection_id, error_text::invalid_key);
    co_return false;
  }
  // Written only on success: callers may read stored only after a true return.
  stored = *result.value;
  co_return true;
}

}  // namespace

// The requester, when it may use devices; else answered.
std::optional<std::int64_t> device_user(server::ConnectionId connection_id, Context& chat) {
  // An empty return means that the error has already been sent, so callers just end without a
  // second answer. Authentication is tested before the schema, so an unauthenticated connection is
  // told to authenticate whatever the database supports.
  auto& registry = chat.app.registry;
  const auto user = registry.user_of(connection_id);
  if (!user) {
    registry.send_error(connection_id, error_text::authentication_required);
    return std::nullopt;
  }
  if (!chat.app.pool->batches().schema().devices) {
    registry.send_error(connection_id, error_text::devices_unsupported);
    return std::nullopt;
  }
  return user;
}

bool is_key_text(const std::optional<std::string>& text) {
  // The size is in bytes, which here equals characters, since the test below admits ASCII only.
  // Length and alphabet are all that is tested; the text is not decoded.
  if (!text || text->empty() || text->size() > 256) return false;
  return std::all_of(text->begin(), text->end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '-' || c == '_' || c == '=';
  });
}

// Name, identity key and prekeys are all checked before the first write, so a malformed request
// leaves no device behind. After that come the device's row, its keys, the change of the
// connection, the reply and the announcement, in that order.
boost::asio::awaitable<void> handle_device_register(const ClientMessage& message,
                                                    server::ConnectionId connection_id, Context& chat) {
  auto& state = chat.app;
  auto& registry = state.registry;
  const auto user = device_user(connection_id, chat);
  if (!user) co_return;
  if (!is_device_name(message.name) || (message.malformed & ClientMessage::device_members_malformed)) {
    registry.send_error(connection_id, error_text::invalid_device_name);
    co_return;
  }
  if (!is_key_text(message.identity_key)) {
    registry.send_error(connection_id, error_text::invalid_identity_key);
    co_return;
  }
  std::optional<Keys> keys;
  // Prekeys are optional at registration. When none were sent, keys stays empty and the storing
  // step below is skipped; they can follow by "keys_upload".
  if (has_keys(message)) {
    keys = keys_of(message);
    if (!keys) {
      registry.send_error(connection_id, error_text::invalid_key);
      co_return;
    }
  }
  // The database gets the hash alone. The secret itself goes out once, in the reply at the end of
  // this handler, so the client has to keep it.
  const auto secret = crypto::make_device_secret();
  // Starts out as a failure, so that a missing secret takes the same path as a failed insert:
  // logged, then answered with save_device_failed.
  database::Result<std::optional<std::int64_t>> registered{std::nullopt, {0, "no random bytes"}};
  if (secret)
    registered = co_await database::device_register(*state.pool, *user, *message.name, *message.identity_key,
                                                    secret->hash, chat.options.max_devices);
  if (!registered.ok()) {
    log::warn(log::target::message_handler, "Failed to save a device of user {}: {}", *user,
              registered.error.message);
    registry.send_error(connection_id, error_text::save_device_failed);
    co_return;
  }
  // The result has two levels: a failed query was dealt with above, while a query that worked but
  // gave no id means that the user already has max_devices devices.
  if (!*registered.value) {
    registry.send_error(connection_id, error_text::too_many_devices);
    co_return;
  }
  const std::int64_t device = **registered.value;
  if (keys) {
    database::KeysStored stored;
    if (!co_await store_keys(*user, device, std::move(*keys), connection_id, chat, stored)) co_return;
  }
  // The registry and the router learn of the device before the reply is queued, so a client that
  // has its answer can go on to "keys_upload", which needs device_of to find the device.
  registry.become_device(connection_id, *user, device);
  co_await chat.router->became_device(connection_id, *user, device);
  registry.reply(connection_id, OutboundMessage::text(protocol::device_registered(device, secret->secret)));
  log::info(log::target::message_handler, "User {} registered device {}.", *user, device);
  co_await chat.router->devices_changed(*user, connection_id);
}

boost::asio::awaitable<void> handle_devices(const ClientMessage& message, server::ConnectionId connection_id,
                                            Context& chat) {
  auto& registry = chat.app.registry;
  const auto user = device_user(connection_id, chat);
  if (!user) co_return;
  // Without a user_id the requester gets its own list. Any other id is served too, as clients need
  // the devices of those they write to.
  const std::int64_t of = message.user_id.value_or(*user);
  const auto devices = co_await database::devices_of(*chat.app.pool, of);
  if (!devices.ok()) {
    log::warn(log::target::message_handler, "Failed to load devices: {}", devices.error.message);
    registry.send_error(connection_id, error_text::load_devices_failed);
    co_return;
  }
  // A user sees the names of its own devices and when each was last seen.
  std::vector<std::string> seen;
  // Room for every device at once, so that push_back never moves strings already stored, to which
  // an entry's last_seen may refer. For the same reason seen has to live until device_list has
  // built its text.
  seen.reserve(devices.value->size());
  std::vector<protocol::DeviceEntry> entries;
  for (const auto& d : *devices.value) {
    protocol::DeviceEntry e{d.device_id, d.identity_key, std::nullopt, d.name};
    // last_seen is filled in for the requester's own list only; an own device without a time gets
    // an empty string.
    if (of == *user) {
      seen.push_back(d.last_seen ? protocol::format_timestamp(*d.last_seen) : std::string());
      e.last_seen = seen.back();
    }
    entries.push_back(e);
  }
  registry.reply(connection_id, OutboundMessage::text(protocol::device_list(of, entries)));
}

boost::asio::awaitable<void> handle_device_remove(const ClientMessage& message, server::ConnectionId connection_id,
                                                  Context& chat) {
  auto& registry = chat.app.registry;
  const auto user = device_user(connection_id, chat);
  if (!user) co_return;
  if (!message.device_id) {
    registry.send_error(connection_id, error_text::invalid_device);
    co_return;
  }
  // The user goes into the query along with the device id. The last argument tells it whether this
  // database has push endpoints.
  const auto removed = co_await database::device_remove(*chat.app.pool, *user, *message.device_id,
                                                         chat.app.pool->batches().schema().push_endpoints);
  if (!removed.ok()) {
    log::warn(log::target::message_handler, "Failed to remove device {} of user {}: {}", *message.device_id, *user,
              removed.error.message);
    registry.send_error(connection_id, error_text::save_device_failed);
    co_return;
  }
  // The query worked but removed nothing. The answer is the same as for a request that names no
  // device.
  if (!*removed.value) {
    registry.send_error(connection_id, error_text::invalid_device);
    co_return;
  }
  // The answer is queued before the router hears of the removal, because the device removed may be
  // the one this very connection uses.
  registry.reply(connection_id, OutboundMessage::text(protocol::device_removed(*message.device_id)));
  log::info(log::target::message_handler, "User {} removed device {}.", *user, *message.device_id);
  co_await chat.router->device_removed(*user, *message.device_id);
  co_await chat.router->devices_changed(*user, connection_id);
}

boost::asio::awaitable<void> handle_keys_upload(const ClientMessage& message, server::ConnectionId connection_id,
                                                Context& chat) {
  auto& registry = chat.app.registry;
  const auto user = device_user(connection_id, chat);
  if (!user) co_return;
  // The device is taken from the connection, never from the message, so a connection can store
  // keys for its own device only. One that is authenticated as a user but not as a device is
  // refused.
  const auto device = registry.device_of(connection_id);
  if (!device) {
    registry.send_error(connection_id, error_text::invalid_device_credentials);
    co_return;
  }
  auto keys = keys_of(message);
  if (!keys) {
    registry.send_error(connection_id, error_text::invalid_key);
    co_return;
  }
  database::KeysStored stored;
  if (!co_await store_keys(*user, *device, std::move(*keys), connection_id, chat, stored)) co_return;
  registry.reply(connection_id, OutboundMessage::text(protocol::keys_uploaded(stored.kept)));
  // Able to take copies now: those who write to the user must know.
  if (stored.became_current) co_await chat.router->devices_changed(*user, connection_id);
}

boost::asio::awaitable<void> handle_keys_claim(const ClientMessage& message, server::ConnectionId connection_id,
                                               Context& chat) {
  auto& registry = chat.app.registry;
  const auto user = device_user(connection_id, chat);
  if (!user) co_return;
  if (!message.user_id) {
    registry.send_error(connection_id, error_text::invalid_user_id);
    co_return;
  }
  const std::int64_t of = *message.user_id;
  // Without an allowance object claims are unlimited. Otherwise they are counted per pair: what
  // user 1 claims of user 2 does not use up its claims of user 3. The turn is taken before the
  // query, and a query that fails does not give it back here.
  if (chat.keys_claims && !co_await chat.keys_claims->take(*user, of)) {
    registry.send_error(connection_id, error_text::too_many_requests);
    co_return;
  }
  const auto claimed = co_await database::keys_claim(*chat.app.pool, of);
  if (!claimed.ok()) {
    log::warn(log::target::message_handler, "Failed to claim the keys of user {}: {}", of, claimed.error.message);
    registry.send_error(connection_id, error_text::load_devices_failed);
    co_return;
  }
  std::vector<protocol::KeyBundle> bundles;
  for (const auto& c : *claimed.value)
    bundles.push_back({c.device_id, c.identity_key, c.signed_prekey_id, c.signed_prekey, c.signature,
                       c.one_time_prekey_id, c.one_time_prekey});
  registry.reply(connection_id, OutboundMessage::text(protocol::key_bundles(of, bundles)));
  // The notice goes to the owner's device, not to the claimer, and only where this claim took a
  // one-time prekey. A claim that leaves 10 is silent, one that leaves 9 sends KeysLow{9}, and so
  // does each later one until the device uploads more. A device that had none left gets no notice.
  for (const auto& c : *claimed.value)
    if (c.one_time_prekey_id && c.kept < keys_low_below) chat.router->deliver(of, c.device_id, routing::KeysLow{c.kept});
}

boost::asio::awaitable<void> device_authenticated(std::int64_t user, std::int64_t device,
                                                  server::ConnectionId connection_id, Context& chat) {
  // The outcome is not looked at. The connection is authenticated by now, so no failure in this
  // function sends an error; at worst the notice is left out.
  co_await database::device_seen(*chat.app.pool, user, device);
  const auto devices = co_await database::devices_of(*chat.app.pool, user);
  if (!devices.ok()) co_return;
  const auto it = std::find_if(devices.value->begin(), devices.value->end(),
                               [&](const database::Device& d) { return d.device_id == device; });
  // No notice for a device that has gone from the list since, or that is not current.
  if (it == devices.value->end() || !it->current) co_return;
  const auto kept = co_await database::keys_kept(*chat.app.pool, user, device);
  // Sent to this connection alone. Unlike the notice after a claim, it also goes out when no
  // one-time prekey is left at all.
  if (kept.ok() && *kept.value < keys_low_below)
    chat.app.registry.reply(connection_id, OutboundMessage::text(protocol::keys_low(*kept.value)));
}

}  // namespace wrenspeak::chat
