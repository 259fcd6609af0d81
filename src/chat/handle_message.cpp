/*
 * Takes each decoded request from the server to its handler, chosen by the request's type string.
 * The server first asks request_cost for the price, then runs handle_message, which may wait for
 * the user's share of database connections before it calls the handler. What handle_message
 * returns is the further cost, known only once the work is done. The type names stand in three
 * lists here, for cost, pool share and dispatch, so a new request has to be considered in each.
 */
#include "chat/handle_message.hpp"

#include "database/batches.hpp"
#include "protocol/error_text.hpp"

namespace wrenspeak::chat {

// Looks at the type alone, so the price is known before any work.
server::RequestCost request_cost(const ClientMessage& message) {
  const std::string_view type = message.type;
  if (type == "auth" || type == "presence") return {10, true};
  if (type == "sync") return {2, false};
  if (type == "roster") return {1, false};
  if (type == "contact_add") return {5, false};
  if (type == "contact_remove") return {3, false};
  if (type == "read" || type == "devices") return {2, false};
  if (type == "device_register" || type == "device_remove" || type == "keys_upload" || type == "keys_claim" ||
      type == "push_register" || type == "push_unregister")
    return {5, false};
  // Messages, typing, acks and "push_key" end here, and so do unknown types: they cost one request
  // and get an error.
  return {1, false};
}

namespace {

// The requests that take a pool connection of their own, each run within
// its user's share of the pool: a large message is stored in a batch of
// large ones, which one user must not fill alone.
bool holds_a_pool_connection(const ClientMessage& message) {
  // A message counts when it has copies or when its body is over the batch limit. A body of
  // exactly max_batched_message_bytes still shares a batch and takes no turn.
  const std::string_view type = message.type;
  return type == "sync" || type == "roster" || type == "contact_add" || type == "contact_remove" ||
         type == "read" || type == "device_register" || type == "devices" || type == "device_remove" ||
         type == "keys_upload" || type == "keys_claim" || type == "push_register" || type == "push_unregister" ||
         (type == "message" && message.copies) ||
         (type == "message" && message.encrypted_body &&
          message.encrypted_body->size() > database::max_batched_message_bytes);
}

}  // namespace

// Both lambdas hold the shared pointer, so the Context lives as long as the handler. The coroutine
// gets only a reference to it, so the handler has to outlive the requests it started.
server::RequestHandler request_handler(std::shared_ptr<Context> chat) {
  server::RequestHandler handler;
  handler.cost = &request_cost;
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

boost::asio::awaitable<double> handle_message(ClientMessage message, server::ConnectionId connection_id,
                                              Context& chat) {
  // A view into message, which lives in this coroutine's frame. The message must not be moved from
  // while type is still compared.
  const std::string_view type = message.type;
  // Declared outside the test so that it is held until the handler has finished, not just for the
  // test. It stays empty for requests that need no turn and for unauthenticated connections, which
  // have no user to count against.
  PoolShare::Turn turn;
  if (holds_a_pool_connection(message))
    if (const auto user = chat.app.registry.user_of(connection_id)) turn = co_await chat.pool_share.take(*user);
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
    // Only sync and roster return a cost of their own, as it depends on how much they read. The
    // other branches fall through to the 0 at the end.
    co_return co_await handle_sync(message, connection_id, chat);
  } else if (type == "contact_add") {
    co_await handle_contact_add(message, connection_id, chat);
  } else if (type == "contact_remove") {
    co_await handle_contact_remove(message, connection_id, chat);
  } else if (type == "roster") {
    co_return co_await handle_roster(message, connection_id, chat);
  } else if (type == "device_register") {
    co_await handle_device_register(message, connection_id, chat);
  } else if (type == "devices") {
    co_await handle_devices(message, connection_id, chat);
  } else if (type == "device_remove") {
    co_await handle_device_remove(message, connection_id, chat);
  } else if (type == "keys_upload") {
    co_await handle_keys_upload(message, connection_id, chat);
  } else if (type == "keys_claim") {
    co_await handle_keys_claim(message, connection_id, chat);
  } else if (type == "push_register") {
    co_await handle_push_register(message, connection_id, chat);
  } else if (type == "push_unregister") {
    co_await handle_push_unregister(message, connection_id, chat);
  } else if (type == "push_key") {
    handle_push_key(message, connection_id, chat);
  } else {
    chat.app.registry.send_error(connection_id, protocol::error_text::unknown_type(type));
  }
  co_return 0;
}

}  // namespace wrenspeak::chat
