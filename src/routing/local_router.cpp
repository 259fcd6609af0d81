/*
 * Keeps presence and delivers frames for the connections held in this process's registry. A status
 * change carries a version from the registry; it is applied under that version first, and
 * announced through the audience only if no newer change has superseded it, so two overlapping
 * changes do not leave listeners with the older one. Connections that are closed here pass through
 * departed, which announces the user offline when the departure says so. Messages, typing and
 * receipts go straight to the registry, and their result tells whether a connection took the
 * frame.
 */
#include "routing/local_router.hpp"

#include <chrono>

#include "database/status_writer.hpp"
#include "logging/log.hpp"
#include "protocol/device_message.hpp"
#include "protocol/server_message.hpp"
#include "protocol/timestamp.hpp"

namespace wrenspeak::routing {

using server::OutboundMessage;

boost::asio::awaitable<void> LocalRouter::authenticated(server::ConnectionId conn, std::int64_t user,
                                                        std::string username,
                                                        server::Authentication change,
                                                        std::optional<std::int64_t>,
                                                        std::optional<std::int64_t> device) {
  // A connection that now speaks for another user stops speaking for the
  // earlier one, as if that user's connection had closed.
  if (change.released) co_await announce_offline(*change.released, conn);
  // One connection more than a user may hold: the oldest goes (the user
  // stays online through this one). A device connected again replaces its
  // earlier connection.
  const auto most = state_.limits.max_connections_per_user;
  // departed can suspend between two of these, so replace is given the user and the limit again,
  // and an entry for which it returns nothing is passed over.
  for (const auto old : state_.registry.oldest_beyond(user, most))
    if (auto departure = state_.registry.replace(old, user, most)) co_await departed(old, std::move(*departure));
  if (change.same_device)
    if (auto departure = state_.registry.close_device(*change.same_device, user, device_replaced_code,
                                                      device_replaced_reason))
      co_await departed(*change.same_device, std::move(*departure));

  // Comes before the tell below, which needs the user's list to be held here.
  co_await audience_->joined(user);
  const auto turn =
      co_await state_.status.apply(user, change.online.version, database::StatusUpdate::online());
  // Sent even when the change was superseded: the connection is authenticated either way, and only
  // the announcement is left to the newer change.
  state_.registry.reply(conn, OutboundMessage::text(device ? protocol::auth_success_device(user, username, *device)
                                                           : protocol::auth_success(user, username)));
  // A newer change of this user's status (another of their connections)
  // is announced instead.
  if (!turn.superseded())
    audience_->tell(user, OutboundMessage::notice(protocol::presence_online(user, username)));
}

// A closed connection does not by itself make its user offline; a departure without an offline
// change is announced to nobody.
boost::asio::awaitable<void> LocalRouter::departed(server::ConnectionId, server::Departure departure) {
  if (departure.offline) co_await announce_offline(*departure.offline, std::nullopt);
}

// The version is taken before the write is awaited, so it reflects the order in which changes were
// made, not the order in which their writes end.
boost::asio::awaitable<void> LocalRouter::status_chosen(std::int64_t user, std::string status) {
  const auto change = state_.registry.status_change(user);
  const auto turn =
      co_await state_.status.apply(user, change.version, database::StatusUpdate::status_text(status));
  if (!turn.superseded()) audience_->tell(user, OutboundMessage::notice(protocol::presence(user, status)));
}

boost::asio::awaitable<std::vector<std::int64_t>> LocalRouter::connected_devices(std::int64_t user) {
  std::vector<std::int64_t> devices;
  for (const auto& d : state_.registry.device_connections(user)) devices.push_back(d.device_id);
  co_return devices;
}

// The send stands to the left of ||, so it runs even when queued is already true; swapped, the
// devices after the first success would get nothing. True means at least one connection took the
// frame.
bool LocalRouter::to_every_connection(std::int64_t to, const OutboundMessage& frame) {
  bool queued = state_.registry.send_to_user(to, frame);
  for (const auto& d : state_.registry.device_connections(to))
    queued = state_.registry.send_to_connection(d.id, frame) || queued;
  return queued;
}

bool LocalRouter::deliver(std::int64_t to, const DirectMessage& m) {
  const auto now = protocol::format_timestamp(std::chrono::system_clock::now());
  if (m.copies.empty())
    return to_every_connection(to, OutboundMessage::text(protocol::direct_message(
                                       m.from, m.message_id, m.encrypted_body, m.nonce, m.message_type, now,
                                       m.client_id)));
  // Each device its own copy; nothing for a connection that is no device.
  bool queued = false;
  // With copies for devices 1 and 2 while 2 and 3 are connected, device 2 gets its copy, device 3
  // gets nothing, and the result is whether device 2's connection took it.
  for (const auto& d : state_.registry.device_connections(to))
    for (const auto& copy : m.copies)
      if (copy.device_id == d.device_id)
        queued = state_.registry.send_to_connection(
                     d.id, OutboundMessage::text(protocol::direct_message(m.from, m.message_id, copy.encrypted_body,
                                                                          copy.nonce, m.message_type, now,
                                                                          m.client_id))) ||
                 queued;
  return queued;
}

bool LocalRouter::deliver(std::int64_t to, const Typing& t) {
  return to_every_connection(to, OutboundMessage::notice(protocol::typing(t.from, t.is_typing)));
}

bool LocalRouter::deliver(std::int64_t to, const Receipt& r) {
  return to_every_connection(to, OutboundMessage::text(protocol::read_receipt(r.message_id, r.read_by)));
}

// False also when the device has no connection here.
bool LocalRouter::deliver(std::int64_t to, std::int64_t device, const KeysLow& low) {
  for (const auto& d : state_.registry.device_connections(to))
    if (d.device_id == device) return state_.registry.send_to_connection(d.id, OutboundMessage::text(protocol::keys_low(low.kept)));
  return false;
}

boost::asio::awaitable<void> LocalRouter::devices_changed(std::int64_t user, server::ConnectionId skip) {
  const auto frame = OutboundMessage::text(protocol::devices_changed(user));
  state_.registry.send_to_all_of(user, frame, skip);
  audience_->tell(user, frame);
  co_return;
}

// Does not stop at the first match, so if the device has several connections here, all of them are
// closed.
boost::asio::awaitable<void> LocalRouter::device_removed(std::int64_t user, std::int64_t device) {
  for (const auto& d : state_.registry.device_connections(user))
    if (d.device_id == device)
      if (auto departure = state_.registry.close_device(d.id, user, device_removed_code, device_removed_reason))
        co_await departed(d.id, std::move(*departure));
}

boost::asio::awaitable<void> LocalRouter::contact_changed(ContactChange change) {
  audience_->contact_changed(change);
  co_return;
}

// `leaving` is the connection that went over to another user: it is still open, and is left out of
// the announcement about its earlier one.
boost::asio::awaitable<void> LocalRouter::announce_offline(server::StatusChange change,
                                                           std::optional<server::ConnectionId> leaving) {
  const auto turn =
      co_await state_.status.apply(change.user_id, change.version, database::StatusUpdate::offline());
  // The user's list is let go once nothing more is announced of it (a newer
  // change that came first made the user online again: it stays).
  if (turn.superseded()) co_return;
  audience_->tell(change.user_id, OutboundMessage::notice(protocol::presence(change.user_id, "offline")),
                  leaving);
  // Asked again after the wait above, during which the user may have connected anew. It follows
  // the tell, which still needs the list that left() lets go.
  if (!state_.registry.has_connection(change.user_id)) audience_->left(change.user_id);
  log::info(log::target::server, "User {} disconnected and set offline.", change.user_id);
}

}  // namespace wrenspeak::routing
