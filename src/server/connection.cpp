#include "server/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "server/connection_context.hpp"
#include "server/handshake.hpp"
#include "server/inbound_loop.hpp"

namespace wrenspeak::server {

namespace asio = boost::asio;

asio::awaitable<void> handle_connection(asio::ip::tcp::socket stream, ConnectionId connection_id,
                                        std::shared_ptr<AppState> state) {
  try {
    const auto ex = co_await asio::this_coro::executor;
    auto connection = std::make_shared<ConnectionContext>(std::move(stream), connection_id);
    connection->enrolment = state->connections.enrol(
        [ex, weak = std::weak_ptr<ConnectionContext>(connection)] {
          asio::post(ex, [weak] {
            if (auto c = weak.lock()) c->stop();
          });
        });

    // Bytes that follow the upgrade request begin the first frame.
    const auto ec = co_await accept_websocket(connection->socket, connection->pending);
    if (ec) {
      // A shutdown cuts handshakes short; that is not the client's failure.
      if (!connection->stopping)
        log::error(log::target::server, "WebSocket handshake failed: {}", ec.message());
      co_return;
    }
    connection->upgraded = true;
    if (connection->stopping) connection->queue_close();

    // The registry's entry holds the only sending end of the queue.
    state->registry.register_connection(
        connection_id, Sender(std::shared_ptr<OutboundQueue>(connection, &connection->queue)));

    // The clean-up starts only once the request being handled is finished;
    // when the writer ends first (the client is gone), the loop reads no
    // further request.
    co_await inbound_loop(connection, *state);

    if (auto departure = state->registry.unregister(connection_id))
      co_await state->handler.departure(connection_id, std::move(*departure));
    // Discarding the entry closes the queue; the writer drains it and closes
    // the socket.
  } catch (const std::exception& e) {
    log::error(log::target::server, "Connection task for {} aborted: {}", short_id(connection_id),
               e.what());
  }
}

}  // namespace wrenspeak::server
