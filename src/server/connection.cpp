#include "server/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "cluster/cluster.hpp"
#include "logging/log.hpp"
#include "message_handler/announce.hpp"
#include "server/connection_context.hpp"
#include "server/inbound_loop.hpp"
#include "server/outbound_writer.hpp"

namespace wrenspeak::server {

namespace asio = boost::asio;

namespace {

void report_abort(const ConnectionId& id, std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::error(log::target::server, "Connection task for {} aborted: {}", short_id(id), e.what());
  } catch (...) {
    log::error(log::target::server, "Connection task for {} aborted", short_id(id));
  }
}

}  // namespace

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
    auto& socket = connection->socket;
    socket.read_message_max(max_message_size);

    boost::system::error_code ec;
    co_await socket.async_accept(asio::redirect_error(asio::use_awaitable, ec));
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

    // When the writer ends first (the client is gone), the transport is
    // closed so that no further request is read; the one in hand finishes.
    asio::co_spawn(ex, outbound_writer(connection), [connection](std::exception_ptr e) {
      report_abort(connection->id, e);
      connection->writer_ended = true;
      boost::system::error_code ignored;
      boost::beast::get_lowest_layer(connection->socket).close(ignored);
    });

    // The clean-up starts only once the request being handled is finished.
    co_await inbound_loop(*connection, *state);

    auto departure = state->registry.unregister(connection_id);
    if (departure && state->cluster && departure->entry.user_id)
      co_await state->cluster->ended(connection_id, *departure->entry.user_id, departure->offline);
    else if (departure && departure->offline)
      co_await message_handler::announce_offline(*state, *departure->offline);
    // Discarding the entry closes the queue; the writer drains it and ends.
  } catch (const std::exception& e) {
    log::error(log::target::server, "Connection task for {} aborted: {}", short_id(connection_id),
               e.what());
  }
}

}  // namespace wrenspeak::server
