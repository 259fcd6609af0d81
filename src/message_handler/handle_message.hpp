#pragma once

#include <boost/asio/awaitable.hpp>


#include "message_handler/client_message.hpp"
#include "server/app_state.hpp"

namespace wrenspeak::message_handler {

// Dispatches one decoded request of a connection; every outcome reaches
// clients as queued messages, nothing is returned.
boost::asio::awaitable<void> handle_message(ClientMessage message, server::ConnectionId connection_id,
                                            server::AppState& state);

// The handlers, each making its own authentication test.
boost::asio::awaitable<void> handle_auth(const ClientMessage& message, server::ConnectionId connection_id,
                                         server::AppState& state);
boost::asio::awaitable<void> handle_direct_message(const ClientMessage& message,
                                                   server::ConnectionId connection_id,
                                                   server::AppState& state);
boost::asio::awaitable<void> handle_ack(const ClientMessage& message, server::ConnectionId connection_id,
                                        server::AppState& state);
boost::asio::awaitable<void> handle_read(const ClientMessage& message, server::ConnectionId connection_id,
                                         server::AppState& state);
// Sends the user's stored incoming messages after a cursor, a page at a time.
boost::asio::awaitable<void> handle_sync(const ClientMessage& message, server::ConnectionId connection_id,
                                         server::AppState& state);
void handle_typing(const ClientMessage& message, server::ConnectionId connection_id,
                   server::AppState& state);
boost::asio::awaitable<void> handle_presence(const ClientMessage& message,
                                             server::ConnectionId connection_id,
                                             server::AppState& state);

}  // namespace wrenspeak::message_handler
