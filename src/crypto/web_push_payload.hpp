#pragma once
// The body of an encrypted Web Push message (RFC 8291): the plaintext
// encrypted for one subscription with the "aes128gcm" content coding
// (RFC 8188) as a single record, the sender's ephemeral public key in its
// header.

#include <cstddef>
#include <string>
#include <string_view>

namespace wrenspeak::crypto {

// The record size written in the header; the plaintext, its padding
// delimiter and the tag must fit in one record.
inline constexpr std::size_t web_push_record_size = 4096;
inline constexpr std::size_t web_push_max_plaintext = web_push_record_size - 1 - 16;

struct WebPushBody {
  std::string body;   // the request body, binary
  std::string error;  // empty on success
  explicit operator bool() const { return error.empty(); }
};

// `p256dh` and `auth` as the browser's PushSubscription gives them
// (base64url): the uncompressed P-256 public key and the 16-byte secret.
// The sender's key pair and the salt are new for every message.
WebPushBody encrypt_web_push(std::string_view p256dh, std::string_view auth,
                             std::string_view plaintext);

// The same with the sender's private key (32 bytes, big-endian) and the salt
// (16 bytes) given, so that a known answer can be reproduced.
WebPushBody encrypt_web_push(std::string_view p256dh, std::string_view auth,
                             std::string_view plaintext, std::string_view sender_private_key,
                             std::string_view salt);

}  // namespace wrenspeak::crypto
