#include "server/outbound_writer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>

#include "metrics/metrics.hpp"

namespace wrenspeak::server {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

// How long a client gets to answer a going-away close.
constexpr auto close_timeout = std::chrono::seconds(5);

}  // namespace

asio::awaitable<void> outbound_writer(std::shared_ptr<ConnectionContext> connection) {
  auto& socket = connection->socket;
  auto& queue = connection->queue;
  for (;;) {
    auto item = co_await queue.pop();
    if (!item) break;
    boost::system::error_code ec;
    if (item->kind == OutboundMessage::Kind::text) {
      socket.text(true);
      co_await socket.async_write(asio::buffer(*item->payload),
                                  asio::redirect_error(asio::use_awaitable, ec));
    } else if (item->kind == OutboundMessage::Kind::pong) {
      // Pong payloads come from a ping and so fit a control frame.
      const std::string& payload = *item->payload;
      co_await socket.async_pong(websocket::ping_data(payload.data(), payload.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      socket.set_option(websocket::stream_base::timeout{close_timeout, websocket::stream_base::none(),
                                                        false});
      co_await socket.async_close(websocket::close_code::going_away,
                                  asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    if (ec) break;
    if (item->kind == OutboundMessage::Kind::text) metrics::frames_sent.add();
  }
  queue.abandon();
}

}  // namespace wrenspeak::server
