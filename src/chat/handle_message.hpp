#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "chat/context.hpp"
#include "protocol/client_message.hpp"
#include "server/request_handler.hpp"

namespace wrenspeak::chat {

using protocol::ClientMessage;

// The handler the server is built with: every request of a connection, and
// its end, go to the chat.
server::RequestHandler request_handler(std::shared_ptr<Context> chat);

// Dispatches one decoded request of a connection; every outcome reaches
// clients as queued messages, nothing is returned.
boost::asio::awaitable<void> handle_message(ClientMessage message, server::ConnectionId connection_id,
                                            Context& chat);

// The handlers, each making its own authentication test.
boost::asio::awaitable<void> handle_auth(const ClientMessage& message, server::ConnectionId connection_id,
                                         Context& chat);
boost::asio::awaitable<void> handle_direct_message(const ClientMessage& message,
                                                   server::ConnectionId connection_id, Context& chat);
boost::asio::awaitable<void> handle_ack(const ClientMessage& message, server::ConnectionId connection_id,
                                        Context& chat);
boost::asio::awaitable<void> handle_read(const ClientMessage& message, server::ConnectionId connection_id,
                                         Context& chat);
// Sends the user's stored incoming messages after a cursor, a page at a time.
boost::asio::awaitable<void> handle_sync(const ClientMessage& message, server::ConnectionId connection_id,
                                         Context& chat);
void handle_typing(const ClientMessage& message, server::ConnectionId connection_id, Context& chat);
// A user's contact list and the roster built from it.
boost::asio::awaitable<void> handle_contact_add(const ClientMessage& message, server::ConnectionId connection_id,
                                                Context& chat);
boost::asio::awaitable<void> handle_contact_remove(const ClientMessage& message,
                                                   server::ConnectionId connection_id, Context& chat);
boost::asio::awaitable<void> handle_roster(const ClientMessage& message, server::ConnectionId connection_id,
                                           Context& chat);
boost::asio::awaitable<void> handle_presence(const ClientMessage& message,
                                             server::ConnectionId connection_id, Context& chat);

}  // namespace wrenspeak::chat
