// "auth": a token proves the user; a device's id and secret, where given,
// prove which of the user's devices the connection is.

#include "chat/handle_message.hpp"
#include "crypto/device_secret.hpp"
#include "crypto/verify_token.hpp"
#include "database/devices.hpp"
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
  const bool as_device = message.device_id || message.device_secret ||
                         (message.malformed & ClientMessage::device_members_malformed);
  if (as_device && !state.pool->batches().schema().devices) {
    registry.send_error(connection_id, error_text::devices_unsupported);
    co_return;
  }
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
  if (as_device) {
    std::optional<std::string> hash;
    if (message.device_id && message.device_secret) {
      const auto found = co_await database::device_secret_hash(*state.pool, *user_id, *message.device_id);
      if (!found.ok()) {
        // Not the device's fault: as for any lookup the database fails.
        metrics::auth_failures_user.add();
        registry.send_error(connection_id, error_text::user_not_found);
        co_return;
      }
      hash = *found.value;
    }
    if (!hash || !crypto::device_secret_matches(*message.device_secret, *hash)) {
      metrics::auth_failures_token.add();
      registry.send_error(connection_id, error_text::invalid_device_credentials);
      co_return;
    }
  }
  const std::optional<std::int64_t> device = as_device ? message.device_id : std::nullopt;

  const auto previous = registry.user_of(connection_id);
  // Binding the user and checking that the connection still exists are one
  // step: a connection being cleaned up never brings its user online.
  const auto change = registry.authenticate(connection_id, *user_id, device);
  if (!change) co_return;
  co_await chat.router->authenticated(connection_id, *user_id, *username, *change, previous, device);
  log::info(log::target::message_handler, "User {} ({}) authenticated.", *username, *user_id);
  if (device) co_await device_authenticated(*user_id, *device, connection_id, chat);
}

}  // namespace wrenspeak::chat
