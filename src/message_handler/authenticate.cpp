#include "cluster/cluster.hpp"
#include "crypto/verify_token.hpp"
#include "database/statements.hpp"
#include "logging/log.hpp"
#include "message_handler/announce.hpp"
#include "message_handler/handle_message.hpp"
#include "message_handler/server_message.hpp"
#include "metrics/metrics.hpp"

namespace wrenspeak::message_handler {

using server::OutboundMessage;

boost::asio::awaitable<void> handle_auth(const ClientMessage& message,
                                         server::ConnectionId connection_id,
                                         server::AppState& state) {
  auto& registry = state.registry;
  if (!message.token) {
    metrics::auth_failures_token.add();
    registry.send_error(connection_id, "Token is required for authentication.");
    co_return;
  }
  const auto user_id = crypto::verify_token(*message.token, state.jwt_secret);
  if (!user_id) {
    metrics::auth_failures_token.add();
    registry.send_error(connection_id, "Invalid or expired token.");
    co_return;
  }
  const auto username = co_await database::user_username_lookup(*state.pool, *user_id);
  if (!username) {
    metrics::auth_failures_user.add();
    registry.send_error(connection_id, "User not found.");
    co_return;
  }

  // With several processes the earlier user of this connection is released
  // in the cluster directory too, last connection here or not.
  const auto previous = state.cluster ? registry.user_of(connection_id) : std::nullopt;
  // Binding the user and checking that the connection still exists are one
  // step: a connection being cleaned up never brings its user online.
  const auto change = registry.authenticate(connection_id, *user_id);
  if (!change) co_return;
  if (state.cluster) {
    co_await state.cluster->authenticated(connection_id, *user_id, *username, *change, previous);
    log::info(log::target::message_handler, "User {} ({}) authenticated.", *username, *user_id);
    co_return;
  }
  // A connection that now speaks for another user stops speaking for the
  // earlier one, as if that user's connection had closed.
  if (change->released) co_await announce_offline(state, *change->released, connection_id);

  {
    const auto turn = co_await state.status.apply(*user_id, change->online.version,
                                                  database::StatusUpdate::online());
    registry.send_to_connection(connection_id,
                                OutboundMessage::text(auth_success(*user_id, *username)));
    // A newer change of this user's status (another of their connections)
    // is announced instead.
    if (!turn.superseded())
      registry.broadcast_except(OutboundMessage::text(presence_online(*user_id, *username)),
                                *user_id);
  }
  log::info(log::target::message_handler, "User {} ({}) authenticated.", *username, *user_id);
}

}  // namespace wrenspeak::message_handler
