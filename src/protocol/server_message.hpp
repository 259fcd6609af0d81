#pragma once
// Builders for every JSON message the server sends. Each returns the exact
// bytes of one Text frame: a compact object, members in ascending byte order of
// their names, strings escaped minimally, integers in full decimal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenspeak::protocol {

// {"type":"auth_success","user_id":..,"username":..}
std::string auth_success(std::int64_t user_id, std::string_view username);

// {"message":..,"type":"error"}
std::string error_message(std::string_view text);

// {"status":"online","type":"presence","user_id":..,"username":..}
std::string presence_online(std::int64_t user_id, std::string_view username);

// {"status":..,"type":"presence","user_id":..}
std::string presence(std::int64_t user_id, std::string_view status);

// {"status":..,"type":"presence","user_id":..,"username":..}: a user's
// status as a newly made contact learns it
std::string presence_named(std::int64_t user_id, std::string_view status, std::string_view username);

// {"type":"contact_added","user_id":..} and {"type":"contact_removed","user_id":..}
std::string contact_added(std::int64_t user_id);
std::string contact_removed(std::int64_t user_id);

// {"contacts":[{"status":..,"user_id":..,"username":..},..],"type":"roster"}
struct RosterEntry {
  std::int64_t user_id = 0;
  std::string_view username;
  std::string_view status;
};
std::string roster(const std::vector<RosterEntry>& contacts);

// {"message_id":..,"to":..,"type":"message_sent"}
std::string message_sent(std::int64_t message_id, std::int64_t to);

// {"encrypted_body":..,"from":..,"message_id":..,"message_type":..,"nonce":..,
//  "timestamp":..,"type":"message"}, led by "client_id" when the sender gave one
std::string direct_message(std::int64_t from, std::int64_t message_id,
                           std::string_view encrypted_body, std::string_view nonce,
                           std::string_view message_type, std::string_view timestamp,
                           std::optional<std::string_view> client_id = std::nullopt);

// {"from":..,"is_typing":..,"type":"typing"}
std::string typing(std::int64_t from, bool is_typing);

// {"message_id":..,"read_by":..,"type":"read_receipt"}
std::string read_receipt(std::int64_t message_id, std::int64_t read_by);

// {"last_id":..,"more":..,"type":"sync_done"}
std::string sync_done(std::int64_t last_id, bool more);

}  // namespace wrenspeak::protocol
