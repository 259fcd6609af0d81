#include "server/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "logging/log.hpp"
#include "message_handler/release_user.hpp"
#include "server/connection_id.hpp"
#include "server/inbound_loop.hpp"
#include "server/outbound_writer.hpp"

namespace wrenspeak::server {

namespace asio = boost::asio;

namespace {

// Wakes the connection task when the first of its two tasks ends. Everything
// here runs on the connection's strand.
struct FirstDone {
  explicit FirstDone(asio::any_io_executor ex) : timer(std::move(ex)) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  void signal() {
    done = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool done = false;
};

void report_abort(std::string_view id, std::exception_ptr error) {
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

asio::awaitable<void> handle_connection(asio::ip::tcp::socket stream, std::string connection_id,
                                        std::shared_ptr<AppState> state) {
  try {
    auto socket = std::make_shared<WebSocket>(std::move(stream));
    socket->read_message_max(max_message_size);

    boost::system::error_code ec;
    co_await socket->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      log::error(log::target::server, "WebSocket handshake failed: {}", ec.message());
      co_return;
    }

    const auto ex = co_await asio::this_coro::executor;
    auto queue = std::make_shared<OutboundQueue>(ex);
    // Registered before either task starts, so the first request finds its entry.
    state->registry.register_connection(connection_id, Sender(queue));

    auto first_done = std::make_shared<FirstDone>(ex);
    // Neither task is cancelled when the other ends: the writer stops once its
    // queue is closed and drained, the reader when its stream ends.
    asio::co_spawn(ex, outbound_writer(socket, queue),
                   [first_done, id = connection_id](std::exception_ptr e) {
                     report_abort(id, e);
                     first_done->signal();
                   });
    asio::co_spawn(ex, inbound_loop(socket, connection_id, state),
                   [first_done, socket, id = connection_id](std::exception_ptr e) {
                     socket->control_callback();
                     report_abort(id, e);
                     first_done->signal();
                   });
    if (!first_done->done)
      co_await first_done->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));

    auto entry = state->registry.unregister(connection_id);
    if (!entry || !entry->user_id) co_return;
    co_await message_handler::release_user(*state, *entry->user_id, connection_id);
  } catch (const std::exception& e) {
    log::error(log::target::server, "Connection task for {} aborted: {}", short_id(connection_id),
               e.what());
  }
}

}  // namespace wrenspeak::server
