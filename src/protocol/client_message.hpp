#pragma once
// The one record every client request decodes into, and its decoder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wrenspeak::protocol {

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
  std::optional<std::int64_t> user_id;   // "contact_add", "contact_remove"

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
