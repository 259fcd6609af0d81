#include "chat/handle_message.hpp"

#include "protocol/error_text.hpp"

namespace wrenspeak::chat {

server::RequestHandler request_handler(std::shared_ptr<Context> chat) {
  server::RequestHandler handler;
  handler.request = [chat](ClientMessage message, server::ConnectionId id) {
    return handle_message(std::move(message), id, *chat);
  };
  // The router releases the user where this was the user's last connection
  // (this process's users, or the cluster's directory when several processes
  // share the users).
  handler.departure = [chat](server::ConnectionId id, server::Departure departure) {
    return chat->router->departed(id, std::move(departure));
  };
  return handler;
}

boost::asio::awaitable<void> handle_message(ClientMessage message, server::ConnectionId connection_id,
                                            Context& chat) {
  const std::string_view type = message.type;
  if (type == "auth") {
    co_await handle_auth(message, connection_id, chat);
  } else if (type == "message") {
    co_await handle_direct_message(message, connection_id, chat);
  } else if (type == "typing") {
    handle_typing(message, connection_id, chat);
  } else if (type == "ack") {
    co_await handle_ack(message, connection_id, chat);
  } else if (type == "read") {
    co_await handle_read(message, connection_id, chat);
  } else if (type == "presence") {
    co_await handle_presence(message, connection_id, chat);
  } else if (type == "sync") {
    co_await handle_sync(message, connection_id, chat);
  } else if (type == "contact_add") {
    co_await handle_contact_add(message, connection_id, chat);
  } else if (type == "contact_remove") {
    co_await handle_contact_remove(message, connection_id, chat);
  } else if (type == "roster") {
    co_await handle_roster(message, connection_id, chat);
  } else {
    chat.app.registry.send_error(connection_id, protocol::error_text::unknown_type(type));
  }
}

}  // namespace wrenspeak::chat
