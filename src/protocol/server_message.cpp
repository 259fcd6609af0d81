/*
 * Writes general server messages as JSON text, one function per message shape and with no state
 * between calls. Each function reserves room for its literals, texts and integers, then appends
 * the members in their final order; strings passed in go through append_string, while fixed values
 * such as the type are part of the literals. An estimate that is too small costs a reallocation,
 * not a wrong result, but it should grow when members are added.
 */
#include "protocol/server_message.hpp"

#include "protocol/json_text.hpp"

namespace wrenspeak::protocol {

using namespace json_text;

std::string auth_success(std::int64_t user_id, std::string_view username) {
  // The literals with the name's quotation marks fill these 48 bytes exactly: 33 up to the id, 12
  // for the username member, 2 marks and the closing brace.
  std::string out = with_room(48, username.size(), 1);
  append(out, R"({"type":"auth_success","user_id":)");
  append_integer(out, user_id);
  append(out, R"(,"username":)");
  append_string(out, username);
  out.push_back('}');
  return out;
}

// The text may hold quotation marks or control characters, since append_string escapes them; a
// type echoed by unknown_type relies on this.
std::string error_message(std::string_view text) {
  std::string out = with_room(32, text.size(), 0);
  append(out, R"({"message":)");
  append_string(out, text);
  append(out, R"(,"type":"error"})");
  return out;
}

// The status is part of the literal, and the bytes equal those of presence_named with "online".
std::string presence_online(std::int64_t user_id, std::string_view username) {
  std::string out = with_room(64, username.size(), 1);
  append(out, R"({"status":"online","type":"presence","user_id":)");
  append_integer(out, user_id);
  append(out, R"(,"username":)");
  append_string(out, username);
  out.push_back('}');
  return out;
}

std::string presence(std::int64_t user_id, std::string_view status) {
  std::string out = with_room(48, status.size(), 1);
  append(out, R"({"status":)");
  append_string(out, status);
  append(out, R"(,"type":"presence","user_id":)");
  append_integer(out, user_id);
  out.push_back('}');
  return out;
}

std::string presence_named(std::int64_t user_id, std::string_view status, std::string_view username) {
  std::string out = with_room(64, status.size() + username.size(), 1);
  append(out, R"({"status":)");
  append_string(out, status);
  append(out, R"(,"type":"presence","user_id":)");
  append_integer(out, user_id);
  append(out, R"(,"username":)");
  append_string(out, username);
  out.push_back('}');
  return out;
}

std::string contact_added(std::int64_t user_id) {
  std::string out = with_room(40, 0, 1);
  append(out, R"({"type":"contact_added","user_id":)");
  append_integer(out, user_id);
  out.push_back('}');
  return out;
}

std::string contact_removed(std::int64_t user_id) {
  std::string out = with_room(40, 0, 1);
  append(out, R"({"type":"contact_removed","user_id":)");
  append_integer(out, user_id);
  out.push_back('}');
  return out;
}

std::string roster(const std::vector<RosterEntry>& contacts) {
  std::size_t texts = 0;
  for (const auto& c : contacts) texts += c.username.size() + c.status.size();
  // Each contact needs at most 39 literal bytes, comma and quotation marks included, and the frame
  // 31. Three contacts thus reserve 32 + 120 for literals and 60 for ids, besides their texts.
  std::string out = with_room(32 + 40 * contacts.size(), texts, contacts.size());
  append(out, R"({"contacts":[)");
  for (std::size_t i = 0; i < contacts.size(); ++i) {
    // The comma goes before each contact but the first, so an empty list gives
    // {"contacts":[],"type":"roster"}.
    if (i) out.push_back(',');
    append(out, R"({"status":)");
    append_string(out, contacts[i].status);
    append(out, R"(,"user_id":)");
    append_integer(out, contacts[i].user_id);
    append(out, R"(,"username":)");
    append_string(out, contacts[i].username);
    out.push_back('}');
  }
  append(out, R"(],"type":"roster"})");
  return out;
}

std::string message_sent(std::int64_t message_id, std::int64_t to) {
  std::string out = with_room(48, 0, 2);
  append(out, R"({"message_id":)");
  append_integer(out, message_id);
  append(out, R"(,"to":)");
  append_integer(out, to);
  append(out, R"(,"type":"message_sent"})");
  return out;
}

std::string direct_message(std::int64_t from, std::int64_t message_id,
                           std::string_view encrypted_body, std::string_view nonce,
                           std::string_view message_type, std::string_view timestamp,
                           std::optional<std::string_view> client_id) {
  // The literals and quotation marks take 119 bytes when client_id is present, so 128 serves both
  // forms.
  std::string out = with_room(
      128, encrypted_body.size() + nonce.size() + message_type.size() + timestamp.size() +
               (client_id ? client_id->size() : 0),
      2);
  // client_id sorts before encrypted_body and so takes over the opening brace; both branches end
  // right where the body's value begins. Presence alone decides: an empty client_id is still
  // written, as "".
  if (client_id) {
    append(out, R"({"client_id":)");
    append_string(out, *client_id);
    append(out, R"(,"encrypted_body":)");
  } else {
    append(out, R"({"encrypted_body":)");
  }
  append_string(out, encrypted_body);
  append(out, R"(,"from":)");
  append_integer(out, from);
  append(out, R"(,"message_id":)");
  append_integer(out, message_id);
  append(out, R"(,"message_type":)");
  append_string(out, message_type);
  append(out, R"(,"nonce":)");
  append_string(out, nonce);
  append(out, R"(,"timestamp":)");
  append_string(out, timestamp);
  append(out, R"(,"type":"message"})");
  return out;
}

std::string typing(std::int64_t from, bool is_typing) {
  std::string out = with_room(48, 0, 1);
  append(out, R"({"from":)");
  append_integer(out, from);
  // JSON booleans are bare words without quotation marks, so the value is simply part of the
  // literal that ends the object.
  if (is_typing) {
    append(out, R"(,"is_typing":true,"type":"typing"})");
  } else {
    append(out, R"(,"is_typing":false,"type":"typing"})");
  }
  return out;
}

std::string read_receipt(std::int64_t message_id, std::int64_t read_by) {
  std::string out = with_room(48, 0, 2);
  append(out, R"({"message_id":)");
  append_integer(out, message_id);
  append(out, R"(,"read_by":)");
  append_integer(out, read_by);
  append(out, R"(,"type":"read_receipt"})");
  return out;
}

std::string sync_done(std::int64_t last_id, bool more) {
  std::string out = with_room(48, 0, 1);
  append(out, R"({"last_id":)");
  append_integer(out, last_id);
  // For last_id 42 and more false the result is {"last_id":42,"more":false,"type":"sync_done"}.
  if (more) {
    append(out, R"(,"more":true,"type":"sync_done"})");
  } else {
    append(out, R"(,"more":false,"type":"sync_done"})");
  }
  return out;
}

}  // namespace wrenspeak::protocol
