#include "routing/local_router.hpp"

#include <chrono>

#include "database/status_writer.hpp"
#include "logging/log.hpp"
#include "protocol/server_message.hpp"
#include "protocol/timestamp.hpp"

namespace wrenspeak::routing {

using server::OutboundMessage;

boost::asio::awaitable<void> LocalRouter::authenticated(server::ConnectionId conn, std::int64_t user,
                                                        std::string username,
                                                        server::Authentication change,
                                                        std::optional<std::int64_t>) {
  // A connection that now speaks for another user stops speaking for the
  // earlier one, as if that user's connection had closed.
  if (change.released) co_await announce_offline(*change.released, conn);
  // One connection more than a user may hold: the oldest goes (the user
  // stays online through this one).
  const auto most = state_.limits.max_connections_per_user;
  for (const auto old : state_.registry.oldest_beyond(user, most))
    if (auto departure = state_.registry.replace(old, user, most)) co_await departed(old, std::move(*departure));

  co_await audience_->joined(user);
  const auto turn =
      co_await state_.status.apply(user, change.online.version, database::StatusUpdate::online());
  state_.registry.reply(conn, OutboundMessage::text(protocol::auth_success(user, username)));
  // A newer change of this user's status (another of their connections)
  // is announced instead.
  if (!turn.superseded())
    audience_->tell(user, OutboundMessage::notice(protocol::presence_online(user, username)));
}

boost::asio::awaitable<void> LocalRouter::departed(server::ConnectionId, server::Departure departure) {
  if (departure.offline) co_await announce_offline(*departure.offline, std::nullopt);
}

boost::asio::awaitable<void> LocalRouter::status_chosen(std::int64_t user, std::string status) {
  const auto change = state_.registry.status_change(user);
  const auto turn =
      co_await state_.status.apply(user, change.version, database::StatusUpdate::status_text(status));
  if (!turn.superseded()) audience_->tell(user, OutboundMessage::notice(protocol::presence(user, status)));
}

bool LocalRouter::deliver(std::int64_t to, const DirectMessage& m) {
  return state_.registry.send_to_user(
      to, OutboundMessage::text(protocol::direct_message(
              m.from, m.message_id, m.encrypted_body, m.nonce, m.message_type,
              protocol::format_timestamp(std::chrono::system_clock::now()), m.client_id)));
}

bool LocalRouter::deliver(std::int64_t to, const Typing& t) {
  return state_.registry.send_to_user(to, OutboundMessage::notice(protocol::typing(t.from, t.is_typing)));
}

bool LocalRouter::deliver(std::int64_t to, const Receipt& r) {
  return state_.registry.send_to_user(
      to, OutboundMessage::text(protocol::read_receipt(r.message_id, r.read_by)));
}

boost::asio::awaitable<void> LocalRouter::contact_changed(ContactChange change) {
  audience_->contact_changed(change);
  co_return;
}

boost::asio::awaitable<void> LocalRouter::announce_offline(server::StatusChange change,
                                                           std::optional<server::ConnectionId> leaving) {
  const auto turn =
      co_await state_.status.apply(change.user_id, change.version, database::StatusUpdate::offline());
  // The user's list is let go once nothing more is announced of it (a newer
  // change that came first made the user online again: it stays).
  if (turn.superseded()) co_return;
  audience_->tell(change.user_id, OutboundMessage::notice(protocol::presence(change.user_id, "offline")),
                  leaving);
  if (!state_.registry.connection_of(change.user_id)) audience_->left(change.user_id);
  log::info(log::target::server, "User {} disconnected and set offline.", change.user_id);
}

}  // namespace wrenspeak::routing
