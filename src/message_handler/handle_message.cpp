/*
 * Picks the handler by the request's type string, compared exactly and with case, and awaits it,
 * so the request is finished when this returns.
 */
#include "message_handler/handle_message.hpp"

#include <fmt/format.h>

namespace wrenspeak::message_handler {

// The message is taken by value so that this coroutine's frame owns it: the handlers hold
// references and views into it while they are suspended.
boost::asio::awaitable<void> handle_message(ClientMessage message, server::ConnectionId connection_id,
                                            server::AppState& state) {
  const std::string_view type = message.type;
  if (type == "auth") {
    co_await handle_auth(message, connection_id, state);
  } else if (type == "message") {
    co_await handle_direct_message(message, connection_id, state);
  } else if (type == "typing") {
    handle_typing(message, connection_id, state);
  } else if (type == "ack") {
    co_await handle_ack(message, connection_id, state);
  } else if (type == "read") {
    co_await handle_read(message, connection_id, state);
  } else if (type == "presence") {
    co_await handle_presence(message, connection_id, state);
  } else if (type == "sync") {
    co_await handle_sync(message, connection_id, state);
  } else {
    state.registry.send_error(connection_id, fmt::format("Unknown message type: {}", type));
  }
}

}  // namespace wrenspeak::message_handler
