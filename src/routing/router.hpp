#pragma once
// Where a user is reached and who hears of a user's presence. The chat
// handlers decide what happens; the router decides where it goes: to this
// process's connections alone, or through the cluster to whichever process
// holds the user.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "routing/audience.hpp"
#include "server/client_registry.hpp"
#include "server/connection_id.hpp"

namespace wrenspeak::routing {

// One device's copy of a message.
struct Copy {
  std::int64_t device_id = 0;
  std::string_view encrypted_body;
  std::string_view nonce;
};

// What a handler sends to a user; each router builds the frames from it.
struct DirectMessage {
  std::int64_t from = 0;
  std::int64_t message_id = 0;
  std::string_view encrypted_body;
  std::string_view nonce;
  std::string_view message_type;
  std::optional<std::string_view> client_id;
  // Written once per device: each connected device gets its own copy, and
  // connections that are no device get nothing. Empty: one body, for the
  // user's newest connection that is no device and every device.
  std::span<const Copy> copies;
};
struct Typing {
  std::int64_t from = 0;
  bool is_typing = false;
};
struct Receipt {
  std::int64_t message_id = 0;
  std::int64_t read_by = 0;
};
// A device's one-time prekeys ran low.
struct KeysLow {
  std::int64_t kept = 0;
};

// How a device's connection ends when it connects again elsewhere, or is
// removed.
inline constexpr std::uint16_t device_replaced_code = 4409;
inline constexpr std::string_view device_replaced_reason = "Connected elsewhere.";
inline constexpr std::uint16_t device_removed_code = 4403;
inline constexpr std::string_view device_removed_reason = "Device removed.";

class Router {
 public:
  virtual ~Router() = default;

  // After the registry authenticated `conn` as `user` (`previous`: the user
  // it spoke for before; `device`: the user's device it is, if any): stores
  // the user online, answers auth_success on `conn` and announces the user,
  // in the order a client can rely on.
  virtual boost::asio::awaitable<void> authenticated(server::ConnectionId conn, std::int64_t user,
                                                     std::string username,
                                                     server::Authentication change,
                                                     std::optional<std::int64_t> previous,
                                                     std::optional<std::int64_t> device) = 0;
  // After the registry let go of a connection: its user goes offline where
  // this was the user's last connection.
  virtual boost::asio::awaitable<void> departed(server::ConnectionId conn,
                                                server::Departure departure) = 0;
  // A status the user chose: stored and announced.
  virtual boost::asio::awaitable<void> status_chosen(std::int64_t user, std::string status) = 0;

  // Each is true only when this process queued the frame for a live
  // connection of the user (a message is then stamped delivered by the
  // caller; one passed on to another process is stamped there). Typing and
  // receipts go where a message without copies goes.
  virtual bool deliver(std::int64_t to, const DirectMessage& message) = 0;
  virtual bool deliver(std::int64_t to, const Typing& typing) = 0;
  virtual bool deliver(std::int64_t to, const Receipt& receipt) = 0;
  // To one device of the user, where it is connected.
  virtual bool deliver(std::int64_t to, std::int64_t device, const KeysLow& low) = 0;

  // The user's devices connected now, here or on any other process (those
  // are not woken by a push).
  virtual boost::asio::awaitable<std::vector<std::int64_t>> connected_devices(std::int64_t user) = 0;

  // The connection, authenticated as the user, registered as its `device`
  // and is that device from now on.
  virtual boost::asio::awaitable<void> became_device(server::ConnectionId conn, std::int64_t user,
                                                     std::int64_t device) = 0;
  // The user's list of devices changed (one registered, removed, or able to
  // take copies now): the user's other connections (`skip` excepted) and
  // whoever hears of the user's presence are told.
  virtual boost::asio::awaitable<void> devices_changed(std::int64_t user, server::ConnectionId skip) = 0;
  // The user's device was removed: its connection, wherever it is, closes.
  virtual boost::asio::awaitable<void> device_removed(std::int64_t user, std::int64_t device) = 0;

  // A device of the user registered a push endpoint here: every other
  // process is told, and calls what it was given by on_push_registered.
  virtual void push_registered(std::int64_t user) = 0;
  // What to call when another process tells so; set once, at start-up.
  virtual void on_push_registered(std::function<void(std::int64_t user)> hook) = 0;

  // A contact row was stored or removed: every process that holds either
  // side follows it.
  virtual boost::asio::awaitable<void> contact_changed(ContactChange change) = 0;
};

}  // namespace wrenspeak::routing
