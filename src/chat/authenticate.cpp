#include "chat/handle_message.hpp"
#include "crypto/verify_token.hpp"
#include "database/statements.hpp"
#include "logging/log.hpp"
#include "metrics/metrics.hpp"
#include "protocol/error_text.hpp"

namespace wrenspeak::chat {

namespace error_text = protocol::error_text;

boost::asio::awaitable<void> handle_auth(const ClientMessage& message, server::ConnectionId connection_id,
                                         Context& chat) {
  auto& state = chat.app;
  auto& registry = state.registry;
  if (!message.token) {
    metrics::auth_failures_token.add();
    registry.send_error(connection_id, error_text::token_required);
    co_return;
  }
  const auto user_id = crypto::verify_token(*message.token, state.jwt_secret);
  if (!user_id) {
    metrics::auth_failures_token.add();
    registry.send_error(connection_id, error_text::invalid_token);
    co_return;
  }
  const auto username = co_await database::user_username_lookup(*state.pool, *user_id);
  if (!username) {
    metrics::auth_failures_user.add();
    registry.send_error(connection_id, error_text::user_not_found);
    co_return;
  }

  const auto previous = registry.user_of(connection_id);
  // Binding the user and checking that the connection still exists are one
  // step: a connection being cleaned up never brings its user online.
  const auto change = registry.authenticate(connection_id, *user_id);
  if (!change) co_return;
  co_await chat.router->authenticated(connection_id, *user_id, *username, *change, previous);
  log::info(log::target::message_handler, "User {} ({}) authenticated.", *username, *user_id);
}

}  // namespace wrenspeak::chat
