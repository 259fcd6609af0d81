/*
 * Holds fixed wording for error replies as compile-time views, and builds the text that depends on
 * the request. The texts are plain, not JSON: error_message can put them into a reply and does the
 * escaping there. The constants refer to string literals, so a view of one stays valid for the
 * whole run, while unknown_type returns a string of its own that must outlive any view taken of
 * it.
 */
#pragma once
// The texts of the error replies ({"message":..,"type":"error"}), each one a
// client may match on.

#include <string>
#include <string_view>

namespace wrenspeak::protocol::error_text {

// These constants hold printable ASCII with no double quotation mark or backslash, so
// append_string copies them unchanged between the quotation marks.
inline constexpr std::string_view invalid_format = "Invalid message format.";
inline constexpr std::string_view token_required = "Token is required for authentication.";
inline constexpr std::string_view invalid_token = "Invalid or expired token.";
inline constexpr std::string_view user_not_found = "User not found.";
inline constexpr std::string_view authentication_required = "Authentication required.";
inline constexpr std::string_view recipient_required = "Recipient 'to' field is required.";
inline constexpr std::string_view body_required = "Message body is required.";
inline constexpr std::string_view nonce_required = "Message nonce is required.";
inline constexpr std::string_view save_failed = "Failed to save message.";
inline constexpr std::string_view load_failed = "Failed to load messages.";
inline constexpr std::string_view invalid_status = "Invalid status value.";
inline constexpr std::string_view too_many_requests = "Too many requests.";
inline constexpr std::string_view message_too_large = "Message too large.";
inline constexpr std::string_view invalid_client_id = "Invalid client_id.";
// Kept apart from invalid_client_id, so that a client can tell a refused value from a feature the
// server lacks.
inline constexpr std::string_view client_id_unsupported = "client_id is not supported by this server.";
inline constexpr std::string_view invalid_user_id = "Invalid user id.";
inline constexpr std::string_view too_many_contacts = "Too many contacts.";
inline constexpr std::string_view contacts_unsupported = "Contacts are not supported by this server.";
inline constexpr std::string_view load_contacts_failed = "Failed to load contacts.";
inline constexpr std::string_view save_contact_failed = "Failed to save contact.";
inline constexpr std::string_view devices_unsupported = "Devices are not supported by this server.";
inline constexpr std::string_view invalid_device_credentials = "Invalid device credentials.";
inline constexpr std::string_view too_many_devices = "Too many devices.";
inline constexpr std::string_view invalid_device_name = "Invalid device name.";
inline constexpr std::string_view invalid_identity_key = "Invalid identity key.";
inline constexpr std::string_view invalid_key = "Invalid key.";
inline constexpr std::string_view invalid_copies = "Invalid copies.";
inline constexpr std::string_view invalid_device = "Invalid device id.";
inline constexpr std::string_view save_device_failed = "Failed to save device.";
inline constexpr std::string_view load_devices_failed = "Failed to load devices.";
inline constexpr std::string_view invalid_push_endpoint = "Invalid push endpoint.";
inline constexpr std::string_view push_not_configured = "Push is not configured on this server.";

// "Unknown message type: " and the type as the client sent it.
inline std::string unknown_type(std::string_view type) {
  // An empty type leaves the text ending in the colon and space.
  std::string text = "Unknown message type: ";
  // The type goes in byte for byte, without escaping: a"b stays a"b in this text and becomes a\"b
  // only when error_message writes the reply.
  text.append(type);
  return text;
}

}  // namespace wrenspeak::protocol::error_text
