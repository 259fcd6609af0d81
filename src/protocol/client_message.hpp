#pragma once
// The one record every client request decodes into, and its decoder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenspeak::protocol {

// One device's copy of a message ("copies" of a "message").
struct DeviceCopy {
  std::optional<std::int64_t> device_id;
  std::optional<std::string> encrypted_body;
  std::optional<std::string> nonce;
  bool operator==(const DeviceCopy&) const = default;
};

// A public key of the key directory: a signed prekey has a signature, a
// one-time prekey none. Opaque text to the server.
struct PublicKey {
  std::optional<std::int64_t> key_id;
  std::optional<std::string> public_key;
  std::optional<std::string> signature;
  bool operator==(const PublicKey&) const = default;
};

// Members in declaration order; the array form of a request lists the first
// nine in exactly this order (the later ones exist as named members only).
// Every member but `type` is optional for every kind: what a kind needs is
// checked by its handler, not here.
struct ClientMessage {
  std::string type;
  std::optional<std::string> token;
  std::optional<std::int64_t> to;
  std::optional<std::string> encrypted_body;
  std::optional<std::string> nonce;
  std::optional<std::string> message_type;
  std::optional<bool> is_typing;
  std::optional<std::int64_t> message_id;
  std::optional<std::string> status;
  std::optional<std::string> client_id;  // "message": the sender's id for it
  std::optional<std::int64_t> user_id;   // "contact_add", "contact_remove", "devices", "keys_claim"
  // Devices: "auth", "device_register", "device_remove".
  std::optional<std::int64_t> device_id;
  std::optional<std::string> device_secret;
  std::optional<std::string> name;
  std::optional<std::string> identity_key;
  // The device members and the nested ones are newer than the rest: a value
  // of the wrong type there (or, inside a nested one, a list of anything but
  // objects, an object member of the wrong type) sets a `malformed` bit
  // instead of failing the whole request, so that a client that never uses
  // them sees requests decoded as before (they were foreign members), and a
  // device request is answered by its handler.
  std::optional<std::vector<DeviceCopy>> copies;            // "message"
  std::optional<PublicKey> signed_prekey;                   // "keys_upload", "device_register"
  std::optional<std::vector<PublicKey>> one_time_prekeys;   // the same
  // "push_register" (with `token` for a gateway): newer too, so a value of
  // another type sets push_members_malformed.
  std::optional<std::string> kind;
  std::optional<std::string> endpoint;
  std::optional<std::string> p256dh;
  std::optional<std::string> auth;
  enum Malformed : unsigned {
    copies_malformed = 1,
    signed_prekey_malformed = 2,
    one_time_prekeys_malformed = 4,
    device_members_malformed = 8,  // device_id, device_secret, name or identity_key
    push_members_malformed = 16,   // kind, endpoint, p256dh or auth
  };
  unsigned malformed = 0;

  bool operator==(const ClientMessage&) const = default;
};

// Deepest nesting of arrays and objects a request may carry (the request's own
// object or array counts as one level); deeper text is refused as malformed.
// The JSON reader recurses once per level, so this bound is what keeps a
// hostile message from exhausting the stack of the thread that decodes it:
// at this depth the reader needs about 25 KiB of stack in an optimised build
// and under 150 KiB in an unoptimised sanitizer build. It is also the nesting
// limit common JSON readers apply by default.
inline constexpr std::size_t max_client_message_depth = 128;

// Decodes the text of one Text message. On failure returns nullopt and, if
// `error` is given, stores a description of the fault there (for the log only;
// it never reaches a client). Never throws.
std::optional<ClientMessage> decode_client_message(std::string_view text,
                                                   std::string* error = nullptr);

}  // namespace wrenspeak::protocol
