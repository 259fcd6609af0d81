/*
 * Runs the benchmark's WebSocket connections on a few event loops and supplies the small JSON,
 * token and waiting helpers around them. Opening a connection connects, shakes hands, starts a
 * read and then tells the listener; each finished read hands its text over and starts the next.
 * Outgoing texts wait in a queue that one write at a time drains, the write's handler starting the
 * following one. A connection's handlers run on its loop's thread, which is why its state has no
 * lock. Shutting down first lets the loops run dry, then stops and joins them.
 */
#include "load.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>

#include <charconv>
#include <condition_variable>
#include <mutex>

#include "crypto/sign_token.hpp"

namespace wrenspeak::bench {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

Loops::Loops(unsigned threads) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // The guard counts as work, so run() does not return while no connection has anything pending.
    guards_.emplace_back(contexts_.back()->get_executor());
  }
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this, i] {
      contexts_[i]->run();
      // finish() polls this count because a std::thread cannot be joined with a time limit.
      ++finished_;
    });
  }
}

Loops::~Loops() { finish(std::chrono::seconds(2)); }

void Loops::on_each(const std::function<void(std::size_t)>& fn) {
  // One loop after the other: callers gather results into shared variables.
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    std::mutex mutex;
    std::condition_variable done;
    bool ran = false;
    // Must be called from outside the loops' threads and before finish(): the wait below ends only
    // once loop i runs this handler.
    asio::post(*contexts_[i], [&, i] {
      fn(i);
      std::lock_guard lock(mutex);
      ran = true;
      // Notified under the lock, so the waiting caller cannot return and destroy the mutex and
      // condition first.
      done.notify_one();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return ran; });
  }
}

void Loops::finish(std::chrono::milliseconds grace) {
  if (threads_.empty()) return;
  // Without the guards each run() returns by itself once its last handler is done; loops still
  // busy after the grace are stopped below.
  guards_.clear();
  const auto deadline = Clock::now() + grace;
  while (finished_ < threads_.size() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

Client::Client(asio::io_context& loop_, std::size_t index_) : loop(loop_), index(index_), ws_(loop_) {}

void Client::fail_open() {
  open_ = false;
  if (listener) listener->on_open(*this, false);
}

void Client::open(const tcp::endpoint& server, const asio::ip::address& source) {
  auto& socket = ws_.next_layer();
  boost::system::error_code ec;
  socket.open(server.protocol(), ec);
  if (!ec && !source.is_unspecified()) {
    // The port is picked at connect time, per destination, so one source
    // address serves a whole ephemeral range for each server.
    int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    socket.bind(tcp::endpoint(source, 0), ec);
  }
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  if (ec) {
    // Posted, not called, so the listener never hears of a failure from inside open().
    asio::post(loop, [this] { fail_open(); });
    return;
  }
  // Masking keys need no cryptographic strength here; the fast generator
  // keeps the client's own CPU use down.
  ws_.secure_prng(false);
  ws_.auto_fragment(false);
  socket.async_connect(server, [this](boost::system::error_code ec) {
    if (ec) return fail_open();
    boost::system::error_code ignored;
    local_ = ws_.next_layer().local_endpoint(ignored);
    ws_.async_handshake("127.0.0.1", "/", [this](boost::system::error_code ec) {
      if (ec) return fail_open();
      ws_.text(true);
      open_ = true;
      read_next();
      if (listener) listener->on_open(*this, true);
    });
  });
}

void Client::read_next() {
  ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
    if (ec) {
      // close() clears open_ first, so on_close reports only a connection that ended without this
      // side closing it.
      const bool was_open = open_;
      open_ = false;
      if (was_open && listener) listener->on_close(*this);
      return;
    }
    // The text handed to the listener points into buffer_ and dies with the clear() below; a
    // listener that keeps it must copy it.
    const auto data = buffer_.cdata();
    if (ws_.got_text() && listener)
      listener->on_message(*this, std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer_.clear();
    if (open_) read_next();
  });
}

void Client::send(std::string text) {
  if (!open_) return;
  queue_.push_back(std::move(text));
  if (!writing_) write_next();
}

void Client::write_next() {
  writing_ = true;
  // The buffer refers to the queue's front string. Pushing to the back of a deque leaves
  // references intact, so send() may add while this write runs.
  ws_.async_write(asio::buffer(queue_.front()), [this](boost::system::error_code ec, std::size_t) {
    queue_.pop_front();
    if (ec) {
      queue_.clear();
      writing_ = false;
      return;
    }
    if (queue_.empty())
      writing_ = false;
    else
      write_next();
  });
}

void Client::close() {
  open_ = false;
  boost::system::error_code ec;
  beast::get_lowest_layer(ws_).close(ec);
}

asio::ip::address source_address(std::size_t index, std::size_t total, std::size_t per_address) {
  if (total <= per_address) return asio::ip::address_v4::loopback();
  // Rounds up: 50000 connections at 20000 each need 69999 / 20000 = 3 addresses, and connection 4
  // takes 4 % 3 = 1, which is 127.0.0.2.
  const auto addresses = (total + per_address - 1) / per_address;
  // 127.0.0.1, 127.0.0.2, ...: spread evenly so each stays well inside its range.
  const auto which = static_cast<std::uint32_t>(index % addresses);
  return asio::ip::address_v4((127u << 24) | (1u + which));
}

std::string_view string_member(std::string_view json, std::string_view name) {
  std::size_t at = 0;
  for (;;) {
    at = json.find(name, at);
    if (at == std::string_view::npos) return {};
    const std::size_t end = at + name.size();
    // The quotes on both sides make this a member's name: the word inside a longer one, or as a
    // value, is passed over.
    if (at > 0 && json[at - 1] == '"' && json.substr(end, 3) == "\":\"") {
      const std::size_t begin = end + 3;
      const std::size_t close = json.find('"', begin);
      if (close == std::string_view::npos) return {};
      return json.substr(begin, close - begin);
    }
    at = end;
  }
}

std::optional<std::int64_t> integer_member(std::string_view json, std::string_view name) {
  std::size_t at = 0;
  for (;;) {
    at = json.find(name, at);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t end = at + name.size();
    if (at > 0 && json[at - 1] == '"' && json.substr(end, 2) == "\":") {
      std::int64_t value = 0;
      const char* first = json.data() + end + 2;
      const auto [p, ec] = std::from_chars(first, json.data() + json.size(), value);
      if (ec != std::errc{}) return std::nullopt;
      return value;
    }
    at = end;
  }
}

bool wait_until(const std::function<bool()>& done, std::chrono::duration<double> timeout,
                std::chrono::milliseconds poll) {
  const auto deadline = Clock::now() + to_clock(timeout);
  while (!done()) {
    // One more test at the deadline counts a condition that came true during the last sleep.
    if (Clock::now() >= deadline) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string auth_request(std::int64_t user, const std::string& secret, std::int64_t salt) {
  return R"({"type":"auth","token":")" + crypto::sign_token(user, unix_now() + 3600 + salt, secret) + "\"}";
}

}  // namespace wrenspeak::bench
