#pragma once
// The chat's requests: what each costs before it runs, the dispatch of a
// decoded request to its handler, and the handlers themselves.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "chat/context.hpp"
#include "protocol/client_message.hpp"
#include "server/request_handler.hpp"

namespace wrenspeak::chat {

using protocol::ClientMessage;

// The handler the server is built with: every request of a connection, and
// its end, go to the chat.
server::RequestHandler request_handler(std::shared_ptr<Context> chat);

// What each request costs of its connection's request rate, in requests,
// before it is carried out (the transport adds one for every 16 KiB of the
// request itself): a ping, a typing indicator, a message (its insert shares
// a batch) or an ack one; a read two (two statements); a sync two (a
// transaction and the reads of its page) and a roster one, each then more
// for what it read (handle_sync, handle_roster); a contact removal three and
// an addition five (the statements each runs); a device list two, a
// device's registration or removal, a key upload or claim and a push
// endpoint's registration or removal five (a transaction each); an auth or a presence ten, and announced.
server::RequestCost request_cost(const ClientMessage& message);

// Dispatches one decoded request of a connection; every outcome reaches
// clients as queued messages. Returns what it cost beyond request_cost.
boost::asio::awaitable<double> handle_message(ClientMessage message, server::ConnectionId connection_id,
                                              Context& chat);

// The requester's user when it may use devices (authenticated, and the
// database has the devices tables); else answered, and nothing.
std::optional<std::int64_t> device_user(server::ConnectionId connection_id, Context& chat);

// The handlers, each making its own authentication test.
boost::asio::awaitable<void> handle_auth(const ClientMessage& message, server::ConnectionId connection_id,
                                         Context& chat);
boost::asio::awaitable<void> handle_direct_message(const ClientMessage& message,
                                                   server::ConnectionId connection_id, Context& chat);
boost::asio::awaitable<void> handle_ack(const ClientMessage& message, server::ConnectionId connection_id,
                                        Context& chat);
boost::asio::awaitable<void> handle_read(const ClientMessage& message, server::ConnectionId connection_id,
                                         Context& chat);
// Sends the user's stored incoming messages after a cursor, a page at a
// time. Returns what the page cost beyond the request itself, in requests:
// one for every ten messages and one for every 16 KiB of them.
boost::asio::awaitable<double> handle_sync(const ClientMessage& message, server::ConnectionId connection_id,
                                           Context& chat);
void handle_typing(const ClientMessage& message, server::ConnectionId connection_id, Context& chat);
// A user's contact list and the roster built from it.
boost::asio::awaitable<void> handle_contact_add(const ClientMessage& message, server::ConnectionId connection_id,
                                                Context& chat);
boost::asio::awaitable<void> handle_contact_remove(const ClientMessage& message,
                                                   server::ConnectionId connection_id, Context& chat);
// The roster. Returns what it cost beyond the request itself, in requests:
// one for every hundred contacts.
boost::asio::awaitable<double> handle_roster(const ClientMessage& message, server::ConnectionId connection_id,
                                             Context& chat);
boost::asio::awaitable<void> handle_presence(const ClientMessage& message,
                                             server::ConnectionId connection_id, Context& chat);

// Devices and the key directory.
boost::asio::awaitable<void> handle_device_register(const ClientMessage& message,
                                                    server::ConnectionId connection_id, Context& chat);
boost::asio::awaitable<void> handle_devices(const ClientMessage& message, server::ConnectionId connection_id,
                                            Context& chat);
boost::asio::awaitable<void> handle_device_remove(const ClientMessage& message, server::ConnectionId connection_id,
                                                  Context& chat);
boost::asio::awaitable<void> handle_keys_upload(const ClientMessage& message, server::ConnectionId connection_id,
                                                Context& chat);
boost::asio::awaitable<void> handle_keys_claim(const ClientMessage& message, server::ConnectionId connection_id,
                                               Context& chat);
// A device's push endpoint.
boost::asio::awaitable<void> handle_push_register(const ClientMessage& message, server::ConnectionId connection_id,
                                                  Context& chat);
boost::asio::awaitable<void> handle_push_unregister(const ClientMessage& message,
                                                    server::ConnectionId connection_id, Context& chat);
// The VAPID public key a browser subscribes with.
void handle_push_key(const ClientMessage& message, server::ConnectionId connection_id, Context& chat);
// After a connection authenticated as a device: it is seen, and told if its
// one-time prekeys run low.
boost::asio::awaitable<void> device_authenticated(std::int64_t user, std::int64_t device,
                                                  server::ConnectionId connection_id, Context& chat);
// Base64 of 1 to 256 characters (either alphabet, padded or not): the form
// of every public key the server keeps.
bool is_key_text(const std::optional<std::string>& text);

}  // namespace wrenspeak::chat
