#pragma once
// What crosses from one server process to another through Redis. Every
// payload is a compact JSON object with a version "v" and a kind "k". Read
// from Redis, it is untrusted: the decoder checks every member's presence and
// type, and a payload that does not decode is dropped by its receiver.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wrenspeak::cluster {

// To one process's channel, for one of its connections ("conn"): the pieces
// the receiver builds its client's frame from, never the frame itself. `to`
// is the user the sender meant: a connection that speaks for another user by
// the time it arrives does not get it (processes of an earlier version leave
// it out). With no "conn" (empty), the payload is for the receiver's
// connections that are devices of `to` (which it then names), each of them
// getting its own copy when the message has copies.
struct DeviceCopyPayload {
  std::int64_t device_id = 0;
  std::string encrypted_body;
  std::string nonce;
};
struct ForwardedMessage {
  std::string conn;
  std::int64_t from = 0;
  std::int64_t message_id = 0;
  std::string encrypted_body;
  std::string nonce;
  std::string message_type;
  std::optional<std::int64_t> to;
  std::optional<std::string> client_id;  // the sender's, when it gave one
  std::vector<DeviceCopyPayload> copies;  // one per device, or none
};
struct ForwardedTyping {
  std::string conn;
  std::int64_t from = 0;
  bool is_typing = false;
  std::optional<std::int64_t> to;
};
struct ForwardedReceipt {
  std::string conn;
  std::int64_t message_id = 0;
  std::int64_t read_by = 0;
  std::optional<std::int64_t> to;
};
// The directory now names `conn` for `user` (bind), or no longer does
// (unbind); `ver` is the version of the binding after the move.
struct BindNotice {
  std::int64_t user = 0;
  std::string conn;
  std::int64_t ver = 0;
};
struct UnbindNotice {
  std::int64_t user = 0;
  std::string conn;
  std::int64_t ver = 0;
};
// The directory let go of `conn`, the user's oldest connection, for a newer
// one beyond the most a user may hold: its process closes it.
struct ReplacedNotice {
  std::int64_t user = 0;
  std::string conn;
};
// The same for a device's connection, when the device connected again on
// another process.
struct DeviceReplacedNotice {
  std::int64_t user = 0;
  std::string conn;
};
// To each process holding the user: the processes that hold the user's
// devices now, as of `ver` (ordered like a binding's versions).
struct DeviceNodesNotice {
  std::int64_t user = 0;
  std::int64_t ver = 0;
  std::vector<std::string> nodes;
};
// The user's list of devices changed: to every process (or, with presence
// scoped to contacts, listed like a presence) and to those holding the user.
struct DevicesChangedNotice {
  std::string origin;
  std::int64_t user = 0;
  std::optional<std::vector<std::int64_t>> to;
};
// About one device of `user`, to the processes holding the user: it was
// removed (its connection closes), or its one-time prekeys ran low to `kept`.
struct DeviceNotice {
  std::int64_t user = 0;
  std::int64_t device = 0;
  bool removed = false;
  std::int64_t kept = 0;
  std::optional<std::vector<std::int64_t>> to;
};
// To every process: a user's presence changed. `gen` orders the changes of
// one user cluster-wide; `origin` is the announcing process, which has told
// its own connections already.
// With presence scoped to contacts it goes only to the processes that hold
// users of the user's list, each naming in `to` those it holds (Redis fills
// it in: see encode_listed).
struct PresenceNotice {
  std::string origin;
  std::int64_t user = 0;
  std::string status;
  std::optional<std::string> username;  // set for the announcement of an authentication
  std::int64_t gen = 0;
  std::optional<std::vector<std::int64_t>> to;
};
// To every process: a device of `user` registered a push endpoint on
// `origin`, so no process takes the user for one without any.
struct PushRegisteredNotice {
  std::string origin;
  std::int64_t user = 0;
};
// A contact row of `user` changed; to the processes that hold either side.
struct ContactNotice {
  std::int64_t user = 0;
  std::int64_t contact = 0;
  bool added = false;
  bool mutual = false;
  std::string user_name, user_status;
  std::string contact_name, contact_status;
};

using ClusterMessage = std::variant<ForwardedMessage, ForwardedTyping, ForwardedReceipt, BindNotice,
                                    UnbindNotice, ReplacedNotice, PresenceNotice, ContactNotice,
                                    DeviceReplacedNotice, DeviceNodesNotice, DevicesChangedNotice, DeviceNotice,
                                    PushRegisteredNotice>;

std::string encode(const ClusterMessage& message);

// A routed payload with the recipient's connection left out: the directory
// script in Redis, which alone knows that connection, puts it between the two
// parts. The connection is the payload's last member.
struct RoutedPayload {
  std::string prefix;
  std::string suffix;
};
RoutedPayload encode_routed(const ClusterMessage& message);
// A payload that ends with a list "to" of user ids, which the directory
// script in Redis puts between the two parts for each process it goes to.
RoutedPayload encode_listed(const ClusterMessage& message);

// Nothing when the payload does not decode; `error` then says why, in terms
// that never quote the payload.
std::optional<ClusterMessage> decode_cluster_message(std::string_view payload, std::string* error);

// A connection id as the server makes them: 36 characters, lower-case hex
// digits in groups 8-4-4-4-12.
bool is_connection_id(std::string_view text);
// A process id as this module makes them: 16 lower-case hex digits.
bool is_node_id(std::string_view text);

}  // namespace wrenspeak::cluster
