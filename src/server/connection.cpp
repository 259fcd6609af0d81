#include "server/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

// Holds the connection (and so its place among the live ones) until its
// user is let go: a shutdown waits for that too.
asio::awaitable<void> depart(std::shared_ptr<ConnectionContext> connection, std::shared_ptr<AppState> state,
                             Departure departure) {
  try {
    co_await state->handler.departure(connection->id, std::move(departure));
  } catch (const std::exception& e) {
    log_abort(connection->id, e);
  }
}

}  // namespace

void release_now(const std::shared_ptr<ConnectionContext>& connection) {
  if (connection->released || connection->handling) return;
  auto state = connection->app.lock();
  if (!state) return;
  connection->released = true;
  if (auto departure = state->registry.unregister(connection->id))
    asio::co_spawn(connection->socket.get_executor(), depart(connection, state, std::move(*departure)),
                   asio::detached);
}

asio::awaitable<void> handle_connection(asio::ip::tcp::socket stream, ConnectionId connection_id,
                                        std::shared_ptr<AppState> state, ConnectionSlots::Slot slot) {
  std::shared_ptr<ConnectionContext> connection;
  bool registered = false;
  bool failed = false;
  try {
    const auto ex = co_await asio::this_coro::executor;
    connection = std::make_shared<ConnectionContext>(std::move(stream), connection_id, state->limits,
                                                     std::move(slot));
    connection->app = state;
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
    // The registry's entry holds the only sending end of the queue.
    state->registry.register_connection(
        connection_id, Sender(std::shared_ptr<OutboundQueue>(connection, &connection->queue)));
    registered = true;
    if (connection->stopping) {
      connection->queue_close();
      release_now(connection);
    }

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
