#include "crypto/verify_token.hpp"
#include "database/statements.hpp"
#include "logging/log.hpp"
#include "message_handler/handle_message.hpp"
#include "message_handler/release_user.hpp"
#include "message_handler/server_message.hpp"
#include "metrics/metrics.hpp"

namespace wrenspeak::message_handler {

using server::OutboundMessage;

boost::asio::awaitable<void> handle_auth(const ClientMessage& message, std::string_view connection_id,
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

  // A connection that now speaks for another user stops speaking for the
  // earlier one, as if that user's connection had closed.
  const auto previous = registry.user_of(connection_id);
  if (previous && *previous != *user_id) co_await release_user(state, *previous, connection_id);

  registry.attach_user(connection_id, *user_id);
  registry.bind_user(*user_id, std::string(connection_id));
  co_await database::user_set_online(*state.pool, *user_id);
  registry.send_to_connection(connection_id, OutboundMessage::text(auth_success(*user_id, *username)));
  registry.broadcast_except(OutboundMessage::text(presence_online(*user_id, *username)), *user_id);
  log::info(log::target::message_handler, "User {} ({}) authenticated.", *username, *user_id);
}

}  // namespace wrenspeak::message_handler
