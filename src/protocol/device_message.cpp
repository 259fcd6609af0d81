/*
 * Turns device and key data into finished JSON text without building a tree first. Each builder
 * reserves room through with_room and then appends literals, integers and escaped strings strictly
 * from left to right, so the order of the append calls is the order of the members. The names
 * stand inside the literals, and a new member has to go to its sorted place there. Nothing is kept
 * between calls.
 */
#include "protocol/device_message.hpp"

#include "protocol/json_text.hpp"

namespace wrenspeak::protocol {

using namespace json_text;

namespace {

// Writes the ids in the given order, without sorting or dropping duplicates: {7, 9} becomes [7,9],
// and an empty list becomes [].
void append_ids(std::string& out, const std::vector<std::int64_t>& ids) {
  out.push_back('[');
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    append_integer(out, ids[i]);
  }
  out.push_back(']');
}

}  // namespace

std::string auth_success_device(std::int64_t user_id, std::string_view username, std::int64_t device_id) {
  // The literals and the two quotation marks around the name take 61 bytes, so 64 covers them; the
  // two ids are counted apart at 20 bytes each.
  std::string out = with_room(64, username.size(), 2);
  append(out, R"({"device_id":)");
  append_integer(out, device_id);
  append(out, R"(,"type":"auth_success","user_id":)");
  append_integer(out, user_id);
  append(out, R"(,"username":)");
  append_string(out, username);
  out.push_back('}');
  return out;
}

std::string device_registered(std::int64_t device_id, std::string_view secret) {
  std::string out = with_room(64, secret.size(), 1);
  append(out, R"({"device_id":)");
  append_integer(out, device_id);
  append(out, R"(,"device_secret":)");
  append_string(out, secret);
  append(out, R"(,"type":"device_registered"})");
  return out;
}

std::string push_key(std::string_view vapid_public_key) {
  std::string out = with_room(48, vapid_public_key.size(), 0);
  append(out, R"({"type":"push_key","vapid_public_key":)");
  append_string(out, vapid_public_key);
  out.push_back('}');
  return out;
}

std::string device_list(std::int64_t user_id, const std::vector<DeviceEntry>& devices) {
  // Names are counted even for entries that leave them out, which only reserves more than is
  // needed.
  std::size_t texts = 0;
  for (const auto& d : devices) texts += d.identity_key.size() + d.name.size() + (d.last_seen ? d.last_seen->size() : 0);
  // One id per device plus the user_id: two devices reserve 48 + 128 bytes for literals and 3 * 20
  // for integers, besides their texts.
  std::string out = with_room(48 + 64 * devices.size(), texts, 1 + devices.size());
  append(out, R"({"devices":[)");
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    if (i) out.push_back(',');
    append(out, R"({"device_id":)");
    append_integer(out, d.device_id);
    append(out, R"(,"identity_key":)");
    append_string(out, d.identity_key);
    // last_seen decides for both members: without it the name is left out too, even if it is set.
    if (d.last_seen) {
      append(out, R"(,"last_seen":)");
      append_string(out, *d.last_seen);
      append(out, R"(,"name":)");
      append_string(out, d.name);
    }
    out.push_back('}');
  }
  append(out, R"(],"type":"devices","user_id":)");
  append_integer(out, user_id);
  out.push_back('}');
  return out;
}

std::string device_removed(std::int64_t device_id) {
  std::string out = with_room(48, 0, 1);
  append(out, R"({"device_id":)");
  append_integer(out, device_id);
  append(out, R"(,"type":"device_removed"})");
  return out;
}

std::string devices_changed(std::int64_t user_id) {
  std::string out = with_room(48, 0, 1);
  append(out, R"({"type":"devices_changed","user_id":)");
  append_integer(out, user_id);
  out.push_back('}');
  return out;
}

std::string keys_uploaded(std::int64_t kept) {
  std::string out = with_room(48, 0, 1);
  append(out, R"({"one_time_prekeys":)");
  append_integer(out, kept);
  append(out, R"(,"type":"keys_uploaded"})");
  return out;
}

std::string keys_low(std::int64_t kept) {
  std::string out = with_room(48, 0, 1);
  append(out, R"({"one_time_prekeys":)");
  append_integer(out, kept);
  append(out, R"(,"type":"keys_low"})");
  return out;
}

std::string key_bundles(std::int64_t user_id, const std::vector<KeyBundle>& devices) {
  std::size_t texts = 0;
  for (const auto& d : devices)
    texts += d.identity_key.size() + d.signed_prekey.size() + d.signature.size() + d.one_time_prekey.size();
  // Up to three integers per device, its own id and two key ids, plus the user_id; the one-time id
  // is counted even where it is absent.
  std::string out = with_room(48 + 160 * devices.size(), texts, 1 + 3 * devices.size());
  append(out, R"({"devices":[)");
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto& d = devices[i];
    if (i) out.push_back(',');
    append(out, R"({"device_id":)");
    append_integer(out, d.device_id);
    append(out, R"(,"identity_key":)");
    append_string(out, d.identity_key);
    // The id, not the key text, decides whether the nested object appears; without it the bundle
    // goes straight on to signed_prekey.
    if (d.one_time_prekey_id) {
      append(out, R"(,"one_time_prekey":{"key_id":)");
      append_integer(out, *d.one_time_prekey_id);
      append(out, R"(,"public_key":)");
      append_string(out, d.one_time_prekey);
      out.push_back('}');
    }
    append(out, R"(,"signed_prekey":{"key_id":)");
    append_integer(out, d.signed_prekey_id);
    append(out, R"(,"public_key":)");
    append_string(out, d.signed_prekey);
    append(out, R"(,"signature":)");
    append_string(out, d.signature);
    append(out, R"(}})");
  }
  append(out, R"(],"type":"keys","user_id":)");
  append_integer(out, user_id);
  out.push_back('}');
  return out;
}

std::string devices_mismatch(std::int64_t to, const std::vector<std::int64_t>& missing,
                             const std::vector<std::int64_t>& extra, std::optional<std::string_view> client_id) {
  std::string out = with_room(64 + (client_id ? client_id->size() : 0), 0, 1 + missing.size() + extra.size());
  // The brace is written apart because either client_id or extra may come first; client_id brings
  // its own comma behind it.
  out.push_back('{');
  if (client_id) {
    append(out, R"("client_id":)");
    append_string(out, *client_id);
    out.push_back(',');
  }
  append(out, R"("extra":)");
  // extra goes before missing, the reverse of the parameters: to 5 with missing {3} and no extra
  // or client_id gives {"extra":[],"missing":[3],"to":5,"type":"devices_mismatch"}.
  append_ids(out, extra);
  append(out, R"(,"missing":)");
  append_ids(out, missing);
  append(out, R"(,"to":)");
  append_integer(out, to);
  append(out, R"(,"type":"devices_mismatch"})");
  return out;
}

}  // namespace wrenspeak::protocol
