#include "support/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace wrenspeak::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  // Keeps the thread running while nothing is pending (reading paused), so
  // that reset() and close() still reach the socket.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  std::thread thread;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> texts;
  std::deque<std::string> pongs;
  bool ended = false;
  bool paused = false;
  bool stopped = false;  // paused, and no read pending
  std::optional<int> close_code;
  std::string close_reason;

  struct Outgoing {
    enum Kind { text, binary, ping, close } kind;
    std::string data;
  };
  std::deque<Outgoing> outgoing;  // io thread only
  // True while a write, ping or close is in progress; like the queue, it is touched on the io
  // thread only.
  bool writing = false;

  void start() {
    // Beast calls this from within a read, so pongs are noticed only while the read loop is
    // running, not while it is paused.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      std::lock_guard lock(mutex);
      pongs.emplace_back(payload);
      changed.notify_all();
    });
    // Queued before the thread exists, so nothing else can be using the stream yet.
    read_next();
    thread = std::thread([this] { ioc.run(); });
  }

  void read_next() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mutex);
      if (ec) {
        if (ec == websocket::error::closed) {
          close_code = ws.reason().code;
          close_reason.assign(ws.reason().reason.data(), ws.reason().reason.size());
        }
        ended = true;
        changed.notify_all();
        return;
      }
      if (ws.got_text()) texts.push_back(beast::buffers_to_string(buffer.data()));
      buffer.clear();
      changed.notify_all();
      if (paused)
        stopped = true;
      else
        read_next_unlocked();
    });
  }
  void read_next_unlocked() { asio::post(ioc, [this] { read_next(); }); }

  void enqueue(Outgoing item) {
    asio::post(ioc, [this, item = std::move(item)]() mutable {
      outgoing.push_back(std::move(item));
      if (!writing) write_next();
    });
  }

  void write_next() {
    if (outgoing.empty()) {
      writing = false;
      return;
    }
    writing = true;
    auto& item = outgoing.front();
    // The item stays at the front until its operation completes, because the write refers to its
    // data without copying. Adding to the end of a deque leaves that reference valid. Errors are
    // ignored, so the items behind a failed one are still tried.
    auto done = [this](beast::error_code, std::size_t = 0) {
      outgoing.pop_front();
      write_next();
    };
    switch (item.kind) {
      case Outgoing::text:
      case Outgoing::binary:
        ws.text(item.kind == Outgoing::text);
        ws.async_write(asio::buffer(item.data), done);
        break;
      case Outgoing::ping:
        // The payload must fit in 125 bytes, the limit for WebSocket control frames.
        ws.async_ping(websocket::ping_data(item.data.data(), item.data.size()),
                      [done](beast::error_code ec) { done(ec); });
        break;
      case Outgoing::close:
        ws.async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(ec); });
        break;
    }
  }

  ~Impl() {
    asio::post(ioc, [this] {
      beast::error_code ec;
      ws.next_layer().close(ec);
    });
    // The thread was never started if connect() failed. Otherwise stop() is required before the
    // join, since the work guard keeps run() from returning by itself.
    if (thread.joinable()) {
      // Give the close a moment, then stop whatever is left.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ioc.stop();
      thread.join();
    }
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

std::unique_ptr<WsClient> WsClient::connect(std::uint16_t port, std::string* error,
                                            std::string_view host) {
  auto impl = std::make_unique<Impl>();
  try {
    // Takes numeric addresses only; a host name such as "localhost" throws here and ends as
    // nullptr.
    tcp::endpoint endpoint(asio::ip::make_address(std::string(host)), port);
    impl->ws.next_layer().connect(endpoint);
    impl->ws.handshake(std::string(host) + ":" + std::to_string(port), "/");
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return nullptr;
  }
  impl->start();
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

void WsClient::send_text(std::string text) { impl_->enqueue({Impl::Outgoing::text, std::move(text)}); }
void WsClient::send_binary(std::string data) {
  impl_->enqueue({Impl::Outgoing::binary, std::move(data)});
}
void WsClient::ping(std::string payload) { impl_->enqueue({Impl::Outgoing::ping, std::move(payload)}); }
void WsClient::close() { impl_->enqueue({Impl::Outgoing::close, {}}); }

void WsClient::reset() {
  // Returns once the reset is on the wire, so that the test's next step
  // meets a connection that is already gone.
  std::promise<void> done;
  // Bypasses the outgoing queue, so messages still waiting there are overtaken. A linger time of
  // zero makes close() send a reset instead of an orderly shutdown.
  asio::post(impl_->ioc, [impl = impl_.get(), &done] {
    beast::error_code ec;
    auto& socket = impl->ws.next_layer();
    socket.set_option(asio::socket_base::linger(true, 0), ec);
    socket.close(ec);
    done.set_value();
  });
  done.get_future().wait();
}

void WsClient::resume_reading() {
  std::lock_guard lock(impl_->mutex);
  impl_->paused = false;
  // If the pending read has not finished since the pause, the loop is still alive and goes on by
  // itself. Starting another would put two reads on the stream at once, which Beast forbids.
  if (impl_->stopped) {
    impl_->stopped = false;
    impl_->read_next_unlocked();
  }
}

void WsClient::pause_reading() {
  {
    // The lock ends with this block: the io thread may need the mutex in its read handler before
    // it can reach the task awaited below.
    std::lock_guard lock(impl_->mutex);
    impl_->paused = true;
  }
  // A fixed receive buffer ends the kernel's growing of it, which would
  // otherwise take up to tens of megabytes before the server's writes block.
  std::promise<void> done;
  asio::post(impl_->ioc, [&] {
    boost::system::error_code ignored;
    impl_->ws.next_layer().set_option(asio::socket_base::receive_buffer_size(64 * 1024), ignored);
    done.set_value();
  });
  done.get_future().wait();
}

std::optional<std::string> WsClient::receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] { return !impl_->texts.empty() || impl_->ended; });
  // Checked after the wait whatever ended it, so texts that came before the close are still handed
  // out.
  if (impl_->texts.empty()) return std::nullopt;
  auto text = std::move(impl_->texts.front());
  impl_->texts.pop_front();
  return text;
}

// A text already queued makes this false at once and stays queued; an ended connection counts as
// quiet.
bool WsClient::quiet_for(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mutex);
  return !impl_->changed.wait_for(lock, wait, [&] { return !impl_->texts.empty(); });
}

std::optional<std::string> WsClient::receive_pong(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] { return !impl_->pongs.empty() || impl_->ended; });
  if (impl_->pongs.empty()) return std::nullopt;
  auto pong = std::move(impl_->pongs.front());
  impl_->pongs.pop_front();
  return pong;
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->ended; });
}

std::optional<int> WsClient::close_code() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->close_code;
}

std::string WsClient::close_reason() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->close_reason;
}

bool WsClient::closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended;
}

}  // namespace wrenspeak::testkit
