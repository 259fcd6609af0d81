#pragma once
// The operations endpoint: a small HTTP/1.1 listener of its own (never the
// WebSocket port) on the server's io_context, for /metrics, /healthz and
// /readyz. Started only when METRICS_ADDR is set.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "operations/exposition.hpp"
#include "operations/readiness.hpp"

namespace wrenspeak::server {
struct AppState;
}

namespace wrenspeak::operations {

// A client gets this long to send a whole request head (and to read the
// answer); a head larger than `max_request_head` closes its connection.
// With `max_clients` connected, a new client takes the place of the kept-alive
// connection that has waited longest for its next request, so that clients
// that keep their connections can never lock the scraper out; when no
// connection is between two requests, the new one is closed.
inline constexpr std::chrono::seconds request_timeout{5};
inline constexpr std::size_t max_request_head = 8 * 1024;
inline constexpr std::size_t max_clients = 64;

class Endpoint {
 public:
  // Binds `address` ("host:port", as WS_HOST:WS_PORT is read) on the calling
  // coroutine's executor. Nothing on failure, with the reason in `error`.
  static boost::asio::awaitable<std::shared_ptr<Endpoint>> open(
      std::string_view address, std::shared_ptr<server::AppState> state, Readiness readiness,
      Exposition::Options options, std::string& error);

  // The address actually bound ("127.0.0.1:9100").
  std::string local_address() const;
  // Starts accepting and probing.
  void start();
  // Stops accepting and probing; requests under way finish.
  void close();
  // A graceful shutdown began: /readyz answers 503 "shutting down" from now
  // on, while /healthz and /metrics go on serving.
  void begin_shutdown();

  struct Impl;
  explicit Endpoint(std::shared_ptr<Impl> impl);
  ~Endpoint();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace wrenspeak::operations
