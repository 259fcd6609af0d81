#include "server/inbound_loop.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "logging/log.hpp"
#include "message_handler/client_message.hpp"
#include "message_handler/handle_message.hpp"
#include "metrics/metrics.hpp"
#include "server/connection_id.hpp"

namespace wrenspeak::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

asio::awaitable<void> inbound_loop(std::shared_ptr<WebSocket> socket, std::string connection_id,
                                   std::shared_ptr<AppState> state) {
  const std::string_view id = connection_id;
  // Beast answers pings by itself; the queued pong follows whatever the
  // client was already sent.
  socket->control_callback([&](websocket::frame_type kind, std::string_view payload) {
    if (kind == websocket::frame_type::ping)
      state->registry.send_to_connection(id, OutboundMessage::pong(payload));
  });

  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    co_await socket->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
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
    if (!socket->got_text()) {
      buffer.clear();
      continue;
    }
    const auto data = buffer.cdata();
    std::string error;
    auto message = message_handler::decode_client_message(
        std::string_view(static_cast<const char*>(data.data()), data.size()), &error);
    buffer.clear();
    if (!message) {
      log::warn(log::target::server, "Invalid message from {}: {}", short_id(id), error);
      state->registry.send_error(id, "Invalid message format.");
      continue;
    }
    co_await message_handler::handle_message(std::move(*message), id, *state);
    // Large messages should not pin their buffer for the connection's lifetime.
    if (buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
  }
  socket->control_callback();
}

}  // namespace wrenspeak::server
