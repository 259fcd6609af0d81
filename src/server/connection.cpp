#include "server/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "logging/log.hpp"
#include "server/connection_context.hpp"
#include "server/connection_watch.hpp"
#include "server/handshake.hpp"
#include "server/inbound_loop.hpp"

namespace wrenspeak::server {

namespace asio = boost::asio;

namespace {

void log_abort(const ConnectionId& id, const std::exception& e) {
  log::error(log::target::server, "Connection task for {} aborted: {}", short_id(id), e.what());
}

}  // namespace

asio::awaitable<void> handle_connection(asio::ip::tcp::socket stream, ConnectionId connection_id,
                                        std::shared_ptr<AppState> state, ConnectionSlots::Slot slot) {
  std::shared_ptr<ConnectionContext> connection;
  bool registered = false;
  bool failed = false;
  try {
    const auto ex = co_await asio::this_coro::executor;
    connection = std::make_shared<ConnectionContext>(std::move(stream), connection_id, state->limits,
                                                     std::move(slot));
    connection->enrolment = state->connections.enrol(
        [ex, weak = std::weak_ptr<ConnectionContext>(connection)] {
          asio::post(ex, [weak] {
            if (auto c = weak.lock()) c->stop();
          });
        });
    watch(connection);

    // Bytes that follow the upgrade request begin the first frame.
    const auto ec = co_await accept_websocket(connection->socket, connection->pending);
    if (ec) {
      // A shutdown cuts handshakes short, and the watch logged its own end:
      // neither is the client's failure.
      if (!connection->stopping && connection->ended_by == EndReason::none)
        log::error(log::target::server, "WebSocket handshake failed: {}", ec.message());
      co_return;
    }
    // The watch may have given up on the handshake just as it completed.
    if (connection->ended_by != EndReason::none) co_return;
    connection->upgraded = true;
    connection->upgraded_at = connection->heard_at = ConnectionContext::Clock::now();
    if (connection->stopping) connection->queue_close();

    // The registry's entry holds the only sending end of the queue.
    state->registry.register_connection(
        connection_id, Sender(std::shared_ptr<OutboundQueue>(connection, &connection->queue)));
    registered = true;

    // The clean-up starts only once the request being handled is finished;
    // when the writer ends first (the client is gone), the loop reads no
    // further request.
    co_await inbound_loop(connection, *state);
  } catch (const std::exception& e) {
    log_abort(connection_id, e);
    failed = true;
  }
  if (!registered) co_return;
  // Whatever ended the loop, the entry goes and its user is released: a
  // connection that failed must not stay listed, or keep its user online.
  // Nobody reads from it any more, so it is not kept open either.
  if (failed) {
    boost::system::error_code ignored;
    connection->socket.close(ignored);
  }
  try {
    if (auto departure = state->registry.unregister(connection_id))
      co_await state->handler.departure(connection_id, std::move(*departure));
    // Discarding the entry closes the queue; the writer drains it and closes
    // the socket.
  } catch (const std::exception& e) {
    log_abort(connection_id, e);
  }
}

}  // namespace wrenspeak::server
