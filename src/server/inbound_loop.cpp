#include "server/inbound_loop.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "logging/log.hpp"
#include "message_handler/client_message.hpp"
#include "message_handler/handle_message.hpp"
#include "metrics/metrics.hpp"

namespace wrenspeak::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// A large message does not pin its buffer for the connection's lifetime.
constexpr std::size_t kept_buffer_bytes = 64 * 1024;

void release(beast::flat_buffer& buffer) {
  buffer.clear();
  if (buffer.capacity() > kept_buffer_bytes) buffer.shrink_to_fit();
}

}  // namespace

asio::awaitable<void> inbound_loop(ConnectionContext& connection, AppState& state) {
  auto& socket = connection.socket;
  const ConnectionId id = connection.id;
  // Beast answers pings by itself; the queued pong follows whatever the
  // client was already sent.
  socket.control_callback([&state, id](websocket::frame_type kind, std::string_view payload) {
    if (kind == websocket::frame_type::ping)
      state.registry.send_to_connection(id, OutboundMessage::pong(payload));
  });

  beast::flat_buffer buffer;
  while (!connection.writer_ended) {
    boost::system::error_code ec;
    co_await socket.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) {
      log::info(log::target::server, "Client {} disconnected gracefully.", short_id(id));
      break;
    }
    if (ec == asio::error::eof || ec == asio::error::operation_aborted) break;
    if (ec) {
      log::error(log::target::server, "Connection error for {}: {}", short_id(id), ec.message());
      break;
    }
    metrics::frames_received.add();
    // After a shutdown began, requests still arriving are not handled; the
    // read goes on only to complete the closing handshake.
    if (!socket.got_text() || connection.stopping) {
      release(buffer);
      continue;
    }
    const auto data = buffer.cdata();
    std::string error;
    auto message = message_handler::decode_client_message(
        std::string_view(static_cast<const char*>(data.data()), data.size()), &error);
    release(buffer);
    if (!message) {
      log::warn(log::target::server, "Invalid message from {}: {}", short_id(id), error);
      state.registry.send_error(id, "Invalid message format.");
      continue;
    }
    connection.handling = true;
    co_await message_handler::handle_message(std::move(*message), id, state);
    connection.handling = false;
    if (connection.stopping) connection.queue_close();
  }
  socket.control_callback();
}

}  // namespace wrenspeak::server
