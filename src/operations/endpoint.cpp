#include "operations/endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <optional>

#include "logging/log.hpp"

#include "server/listener.hpp"

namespace wrenspeak::operations {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct Endpoint::Impl {
  Impl(tcp::acceptor a, std::shared_ptr<server::AppState> state, Readiness r,
       Exposition::Options options)
      : acceptor(std::move(a)),
        strand(asio::make_strand(acceptor.get_executor())),
        readiness(std::move(r)),
        exposition(std::move(state), with_readiness(std::move(options), readiness)) {}

  // Replaces `ready` with a callback that holds `r` by reference, so `r` must be the Impl's own
  // member and not the constructor's moved-from argument.
  static Exposition::Options with_readiness(Exposition::Options options, const Readiness& r) {
    options.ready = [&r] { return r.report().ready; };
    return options;
  }

  tcp::acceptor acceptor;
  asio::strand<asio::any_io_executor> strand;  // the accept loop's, and close()'s
  Readiness readiness;
  Exposition exposition;
  // Scrapes run here: with many connections one takes milliseconds (the
  // registry walk, /proc/self/fd), which an I/O thread must not stall for.
  asio::thread_pool scrape_thread{1};

  // Every client connection, for the choice of one to give way to a new one.
  struct Client {
    asio::any_io_executor executor;  // its strand
    beast::tcp_stream* stream = nullptr;  // on the strand only; null once it ended
    std::optional<std::chrono::steady_clock::time_point> waiting_since;  // guarded by the mutex
  };
  std::mutex clients_mutex;
  std::list<std::shared_ptr<Client>> clients;  // guarded by clients_mutex
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A request body is never needed here; a small one is read and ignored.
constexpr std::size_t max_request_body = 8 * 1024;
// How long, and how much, a closing connection still reads from its client.
constexpr std::chrono::seconds linger_time{1};
constexpr std::size_t max_linger_bytes = 64 * 1024;

// Without a request, as when parsing failed, the version is 11, meaning HTTP/1.1. The caller still
// has to set keep-alive and call `prepare_payload`.
Response text_response(http::status status, std::string body, const Request* request = nullptr) {
  Response response(status, request ? request->version() : 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  return response;
}

asio::awaitable<Response> respond(Endpoint::Impl& impl, const Request& request) {
  std::string_view path = request.target();
  // Drops the query: /metrics?x=1 becomes /metrics. Without a '?', `find` gives npos and the whole
  // target stays.
  path = path.substr(0, path.find('?'));
  const bool known = path == "/metrics" || path == "/healthz" || path == "/readyz";
  // The path is judged before the method, so a POST to an unknown path gets 404 and a POST to
  // /metrics gets 405.
  if (!known) co_return text_response(http::status::not_found, "not found\n", &request);
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    auto response = text_response(http::status::method_not_allowed, "method not allowed\n", &request);
    response.set(http::field::allow, "GET, HEAD");
    co_return response;
  }
  if (path == "/metrics") {
    // Suspends this client's coroutine until the pool thread has the text, then resumes on the
    // client's strand. An exception from the scrape comes out of the `co_await` and becomes a 500
    // in `serve_client`.
    auto text = co_await asio::co_spawn(
        impl.scrape_thread.get_executor(),
        [&impl]() -> asio::awaitable<std::string> { co_return impl.exposition.scrape(); },
        asio::use_awaitable);
    auto response = text_response(http::status::ok, std::move(text), &request);
    response.set(http::field::content_type, exposition_content_type);
    co_return response;
  }
  if (path == "/healthz") co_return text_response(http::status::ok, "ok\n", &request);
  // One report serves both the test and the reason, so the two can't disagree.
  const auto report = impl.readiness.report();
  if (report.ready) co_return text_response(http::status::ok, "ready\n", &request);
  co_return text_response(http::status::service_unavailable, "not ready: " + report.reason + "\n",
                          &request);
}

// One client connection: requests one after another (keep-alive), each to be
// read within the time-out from the moment the server starts waiting for it.
asio::awaitable<void> serve_client(std::shared_ptr<Endpoint::Impl> impl, tcp::socket socket,
                                   std::shared_ptr<Endpoint::Impl::Client> client) {
  beast::tcp_stream stream(std::move(socket));
  client->stream = &stream;
  struct Seat {
    Endpoint::Impl& impl;
    std::shared_ptr<Endpoint::Impl::Client> client;
    ~Seat() {
      client->stream = nullptr;
      std::lock_guard lock(impl.clients_mutex);
      impl.clients.remove(client);
    }
  } seat{*impl, client};
  const auto waiting = [&](bool yes) {
    std::lock_guard lock(impl->clients_mutex);
    client->waiting_since = yes ? std::optional(std::chrono::steady_clock::now()) : std::nullopt;
  };
  const auto& http_errors = http::make_error_code(http::error::end_of_stream).category();
  beast::flat_buffer buffer(max_request_head + max_request_body);
  for (bool served = false;; served = true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(max_request_head));
    parser.body_limit(max_request_body);
    stream.expires_after(request_timeout);
    // Between two requests of a kept-alive connection it may make room for
    // a new client; a first request has only its time-out.
    if (served) waiting(true);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser,
                                                        asio::as_tuple(asio::use_awaitable));
    waiting(false);
    std::optional<Response> response;
    if (!read_error) {
      const Request& request = parser.get();
      bool failed = false;
      try {
        response = co_await respond(*impl, request);
      } catch (const std::exception&) {
        failed = true;
      }
      if (failed)
        response = text_response(http::status::internal_server_error, "internal error\n", &request);
      response->keep_alive(request.keep_alive());
      response->prepare_payload();
      if (request.method() == http::verb::head) response->body().clear();  // length stays
    } else if (read_error.category() == http_errors &&
               read_error != http::error::end_of_stream &&
               read_error != http::error::partial_message) {
      // Not HTTP, or more than is allowed: say so once, then close.
      const bool too_large = read_error == http::error::header_limit;
      response = text_response(too_large ? http::status::request_header_fields_too_large
                                         : http::status::bad_request,
                               too_large ? "request head too large\n" : "bad request\n");
      response->keep_alive(false);
      response->prepare_payload();
    }
    // End of stream, a reset or the time-out: nothing more to say.
    if (!response) break;
    stream.expires_after(request_timeout);
    auto [write_error, written] =
        co_await http::async_write(stream, *response, asio::as_tuple(asio::use_awaitable));
    if (write_error || !response->keep_alive()) break;
  }
  // Closing with unread bytes pending would reset the connection and could
  // destroy the answer before the client read it: stop sending, then read and
  // drop what the client still sends, briefly.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(linger_time);
  std::array<char, 4096> sink;
  for (std::size_t drained = 0; drained < max_linger_bytes;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    drained += n;
  }
  stream.socket().close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Endpoint::Impl> impl) {
  asio::steady_timer pause(impl->strand);
  while (impl->acceptor.is_open()) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(
        asio::make_strand(impl->acceptor.get_executor()), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !impl->acceptor.is_open()) break;
    if (ec) {
      // Out of descriptors, most likely: let connections close first.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // A flood of clients is turned away here rather than allowed to use up
    // the descriptors the WebSocket side needs; the one that has waited
    // longest for its next request makes room for a new one.
    auto client = std::make_shared<Endpoint::Impl::Client>();
    client->executor = socket.get_executor();
    bool admitted = true;
    {
      std::lock_guard lock(impl->clients_mutex);
      if (impl->clients.size() >= max_clients) {
        std::shared_ptr<Endpoint::Impl::Client> longest;
        for (const auto& c : impl->clients)
          if (c->waiting_since && (!longest || *c->waiting_since < *longest->waiting_since)) longest = c;
        if (longest) {
          longest->waiting_since.reset();  // chosen once
          asio::post(longest->executor, [longest] {
            if (longest->stream) longest->stream->cancel();
          });
        }
        // The one making room is still counted until it has gone.
        admitted = longest != nullptr && impl->clients.size() < max_clients + max_clients / 8;
      }
      if (admitted) impl->clients.push_back(client);
    }
    if (!admitted) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_client(impl, std::move(socket), std::move(client)), asio::detached);
  }
}

}  // namespace

Endpoint::Endpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Endpoint::~Endpoint() = default;

// `address` and `error` refer to the caller's data across the suspension, so the caller must keep
// both alive until this completes.
asio::awaitable<std::shared_ptr<Endpoint>> Endpoint::open(std::string_view address,
                                                          std::shared_ptr<server::AppState> state,
                                                          Readiness readiness,
                                                          Exposition::Options options,
                                                          std::string& error) {
  auto acceptor = co_await server::bind_listener(address, error);
  if (!acceptor) co_return nullptr;
  co_return std::make_shared<Endpoint>(std::make_shared<Impl>(
      std::move(*acceptor), std::move(state), std::move(readiness), options));
}

std::string Endpoint::local_address() const {
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string("unknown") : server::endpoint_text(endpoint);
}

// To be called once: each call spawns another accept loop on the same acceptor.
void Endpoint::start() {
  impl_->readiness.start(impl_->acceptor.get_executor());
  asio::co_spawn(impl_->strand, accept_loop(impl_), asio::detached);
}

void Endpoint::begin_shutdown() { impl_->readiness.begin_shutdown(); }

// Returns before the acceptor is closed: the closing is posted to the strand so that it can't
// overlap the accept loop, and the captured pointer keeps Impl alive until then.
void Endpoint::close() {
  impl_->readiness.stop();
  asio::post(impl_->strand, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
  });
}

}  // namespace wrenspeak::operations
