#include "server/outbound_writer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "metrics/metrics.hpp"

namespace wrenspeak::server {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

asio::awaitable<void> outbound_writer(std::shared_ptr<WebSocket> socket,
                                      std::shared_ptr<OutboundQueue> queue) {
  for (;;) {
    auto item = co_await queue->pop();
    if (!item) break;
    boost::system::error_code ec;
    const std::string& payload = *item->payload;
    if (item->kind == OutboundMessage::Kind::text) {
      socket->text(true);
      co_await socket->async_write(asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      // Pong payloads come from a ping and so fit a control frame.
      co_await socket->async_pong(websocket::ping_data(payload.data(), payload.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) break;
    if (item->kind == OutboundMessage::Kind::text) metrics::frames_sent.add();
  }
  queue->abandon();
}

}  // namespace wrenspeak::server
