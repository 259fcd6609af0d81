// Feeds arbitrary text to the client message decoder and checks that whatever
// it accepts survives a round trip through both request forms unchanged (the
// array form carries the fields it has room for).

#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/client_message.hpp"

namespace {

using wrenspeak::protocol::ClientMessage;
using wrenspeak::protocol::decode_client_message;

// Aborting is what makes the fuzzer report the input and keep it. The length is given to the
// format because the text has no terminating zero.
void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "invariant broken: %s\ninput: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// Escapes every control character and nothing beyond what JSON requires; the
// decoder's strings are valid UTF-8 already.
void put_string(std::string& out, std::string_view s) {
  out += '"';
  // Unsigned, because the bytes of a multi-byte character could be negative as plain char and
  // would then pass for control characters.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Writes a comma before the name and nothing at all for an absent value, so members can be chained
// without knowing which came first. Something must stand before the comma, or put_object must
// strip it.
template <class T, class Put>
void member(std::string& out, const char* name, const std::optional<T>& value, Put put) {
  if (!value) return;
  out += ",\"";
  out += name;
  out += "\":";
  put(out, *value);
}

// An absent value still takes its place as null, since a field of the array form is known by its
// position alone.
template <class T, class Put>
void element(std::string& out, const std::optional<T>& value, Put put) {
  out += ',';
  if (value) {
    put(out, *value);
  } else {
    out += "null";
  }
}

void put_integer(std::string& out, std::int64_t v) { out += std::to_string(v); }
void put_bool(std::string& out, bool v) { out += v ? "true" : "false"; }
void put_text(std::string& out, const std::string& v) { put_string(out, v); }

// An object of the given optional members; the first one written needs no comma.
template <class Each>
void put_object(std::string& out, Each each) {
  // The members are gathered apart first, as only then is it known whether any was written; with
  // none the result is {}.
  std::string inner;
  each(inner);
  out += '{';
  if (!inner.empty()) out.append(inner, 1);  // its leading comma
  out += '}';
}

// Absent members are left out rather than written as null, so that they are absent again when
// decoded.
void put_copy(std::string& out, const wrenspeak::protocol::DeviceCopy& c) {
  put_object(out, [&](std::string& o) {
    member(o, "device_id", c.device_id, put_integer);
    member(o, "encrypted_body", c.encrypted_body, put_text);
    member(o, "nonce", c.nonce, put_text);
  });
}

void put_key(std::string& out, const wrenspeak::protocol::PublicKey& k) {
  put_object(out, [&](std::string& o) {
    member(o, "key_id", k.key_id, put_integer);
    member(o, "public_key", k.public_key, put_text);
    member(o, "signature", k.signature, put_text);
  });
}

// An empty list is written as [], which keeps it apart from a list that is absent.
template <class T, class Put>
void put_list(std::string& out, const std::vector<T>& items, Put put) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    put(out, items[i]);
  }
  out += ']';
}

// The type is written without condition, so every member after it can start with a comma. A field
// of the message left out here would fail the round trip as soon as an input sets it.
std::string as_object(const ClientMessage& m) {
  std::string out = "{\"type\":";
  put_string(out, m.type);
  member(out, "token", m.token, put_text);
  member(out, "to", m.to, put_integer);
  member(out, "encrypted_body", m.encrypted_body, put_text);
  member(out, "nonce", m.nonce, put_text);
  member(out, "message_type", m.message_type, put_text);
  member(out, "is_typing", m.is_typing, put_bool);
  member(out, "message_id", m.message_id, put_integer);
  member(out, "status", m.status, put_text);
  member(out, "client_id", m.client_id, put_text);
  member(out, "user_id", m.user_id, put_integer);
  member(out, "device_id", m.device_id, put_integer);
  member(out, "device_secret", m.device_secret, put_text);
  member(out, "name", m.name, put_text);
  member(out, "identity_key", m.identity_key, put_text);
  member(out, "copies", m.copies, [](std::string& o, const auto& v) { put_list(o, v, put_copy); });
  member(out, "signed_prekey", m.signed_prekey, put_key);
  member(out, "one_time_prekeys", m.one_time_prekeys, [](std::string& o, const auto& v) { put_list(o, v, put_key); });
  member(out, "kind", m.kind, put_text);
  member(out, "endpoint", m.endpoint, put_text);
  member(out, "p256dh", m.p256dh, put_text);
  member(out, "auth", m.auth, put_text);
  out += '}';
  return out;
}

// The order is the format. A "typing" message to 7 with is_typing true becomes
// ["typing",null,7,null,null,null,true,null,null].
std::string as_array(const ClientMessage& m) {
  std::string out = "[";
  put_string(out, m.type);
  element(out, m.token, put_text);
  element(out, m.to, put_integer);
  element(out, m.encrypted_body, put_text);
  element(out, m.nonce, put_text);
  element(out, m.message_type, put_text);
  element(out, m.is_typing, put_bool);
  element(out, m.message_id, put_integer);
  element(out, m.status, put_text);
  out += ']';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto decoded = decode_client_message(text, &error);
  if (!decoded) {
    // The decoder must say why it refuses; the refusal itself is an ordinary outcome and ends the
    // run for this input.
    if (error.empty()) fail("a refusal without a description", text);
    return 0;
  }

  // Whatever decodes is one well-formed JSON object or array.
  boost::json::parse_options options;
  // The same depth as the decoder's, so the two parsers do not disagree merely over how deep a
  // value may nest.
  options.max_depth = wrenspeak::protocol::max_client_message_depth;
  boost::json::error_code ec;
  const auto value = boost::json::parse(text, ec, {}, options);
  if (ec || !(value.is_object() || value.is_array())) fail("accepted text that is not one JSON container", text);

  // A nested member of the wrong shape is marked, not kept: what comes back
  // is the message without it.
  ClientMessage kept = *decoded;
  if (kept.malformed & ClientMessage::copies_malformed) kept.copies.reset();
  if (kept.malformed & ClientMessage::signed_prekey_malformed) kept.signed_prekey.reset();
  if (kept.malformed & ClientMessage::one_time_prekeys_malformed) kept.one_time_prekeys.reset();
  // One flag stands for all four device fields, so they are dropped together even if only one had
  // the wrong shape.
  if (kept.malformed & ClientMessage::device_members_malformed) {
    kept.device_id.reset();
    kept.device_secret.reset();
    kept.name.reset();
    kept.identity_key.reset();
  }
  if (kept.malformed & ClientMessage::push_members_malformed) {
    kept.kind.reset();
    kept.endpoint.reset();
    kept.p256dh.reset();
    kept.auth.reset();
  }
  // The text written from `kept` has no misshapen member left, so decoding it should mark nothing
  // either.
  kept.malformed = 0;
  const std::string object_form = as_object(kept);
  const auto from_object = decode_client_message(object_form);
  // Compares whole messages, not text: spacing, member order and escapes of the input may differ
  // from what is written here.
  if (!from_object || !(*from_object == kept)) fail("object form does not round-trip", object_form);

  // The array form holds the first nine fields; the later ones are named
  // members only.
  ClientMessage positional = kept;
  positional.client_id.reset();
  positional.user_id.reset();
  positional.device_id.reset();
  positional.device_secret.reset();
  positional.name.reset();
  positional.identity_key.reset();
  positional.copies.reset();
  positional.signed_prekey.reset();
  positional.one_time_prekeys.reset();
  positional.kind.reset();
  positional.endpoint.reset();
  positional.p256dh.reset();
  positional.auth.reset();
  const std::string array_form = as_array(positional);
  const auto from_array = decode_client_message(array_form);
  if (!from_array || !(*from_array == positional)) fail("array form does not round-trip", array_form);

  // Trailing white space changes nothing; anything else after the value is refused.
  const auto spaced = decode_client_message(std::string(text) + " \t\r\n");
  // Compared with the first result as decoded, flags for misshapen members included, since the
  // same text must be read the same way.
  if (!spaced || !(*spaced == *decoded)) fail("trailing white space changed the result", text);
  // The accepted text ends in a closing bracket or brace, perhaps with white space after it, so
  // the digit cannot become part of the value: {"type":"x"}0 must be refused.
  if (decode_client_message(std::string(text) + "0")) fail("trailing data accepted", text);
  return 0;
}
