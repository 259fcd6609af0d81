// The push scenario's push service: one thread, keep-alive connections, a
// "201 Created" for every request.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "push_sink.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace wrenspeak::bench {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The context comes first because the acceptor is built from it. Port 0 lets the system pick a
// free port, which the constructor reads back.
struct PushSink::Io {
  asio::io_context context{1};
  tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

namespace {

// Serves one connection until a read or write fails or the client does not want it kept. A request
// is recorded before its answer goes out, so the server never holds a 201 for a push that is not
// yet counted.
asio::awaitable<void> session(PushSink& sink, tcp::socket socket) {
  sink.opened();
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    // A parser takes a single message, so each request gets a new one. The buffer stays outside
    // the loop, as it may already hold the start of the next request.
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    // The client closing the connection also ends up here, as an error.
    if (ec) co_return;
    const auto& request = parser.get();
    sink.record(std::string(request.target()));
    http::response<http::empty_body> response{http::status::created, request.version()};
    response.keep_alive(request.keep_alive());
    // Sets the Content-Length of 0, by which the client knows on a kept connection that the answer
    // is complete.
    response.prepare_payload();
    co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(PushSink& sink, tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), session(sink, std::move(socket)), asio::detached);
  }
}

}  // namespace

PushSink::PushSink() : io_(std::make_unique<Io>()) {
  // Read before the thread starts, so port() and origin() need no lock.
  port_ = io_->acceptor.local_endpoint().port();
  // Spawned before run(), which would return at once if it had no work.
  asio::co_spawn(io_->context, accept_loop(*this, io_->acceptor), asio::detached);
  thread_ = std::thread([this] { io_->context.run(); });
}

PushSink::~PushSink() {
  // run() has to return before the join, and the join has to come before io_ is destroyed, since
  // the thread works in its context.
  io_->context.stop();
  thread_.join();
}

std::string PushSink::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void PushSink::record(const std::string& path) {
  // Taken before the lock, so waiting for the mutex does not shift the time.
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  ++per_path_[path];
  if (!first_) first_ = now;
  last_ = now;
  // Raised last: a thread that sees the new count through received() and then takes the lock finds
  // the path and times already updated.
  ++received_;
}

std::uint64_t PushSink::received_at(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = per_path_.find(path);
  return it == per_path_.end() ? 0 : it->second;
}

std::size_t PushSink::paths_with_more_than_one() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [path, count] : per_path_) n += count > 1;
  return n;
}

std::optional<Clock::time_point> PushSink::first() const {
  std::lock_guard lock(mutex_);
  return first_;
}

std::optional<Clock::time_point> PushSink::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void PushSink::reset() {
  std::lock_guard lock(mutex_);
  per_path_.clear();
  first_.reset();
  last_.reset();
  received_ = 0;
  // Connections that stay open across a reset are not counted again; only new ones are.
  connections_ = 0;
}

}  // namespace wrenspeak::bench
