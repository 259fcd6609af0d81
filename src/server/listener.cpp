#include "server/listener.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "logging/log.hpp"
#include "metrics/metrics.hpp"
#include "server/connection.hpp"
#include "server/connection_id.hpp"

namespace wrenspeak::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "a.b.c.d:port" or "[v6]:port"; anything else is a host name to resolve.
std::optional<tcp::endpoint> literal_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto host = text.substr(0, colon);
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  boost::system::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (!ec) return tcp::endpoint(v6, *port);
    return std::nullopt;
  }
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (!ec) return tcp::endpoint(v4, *port);
  return std::nullopt;
}

bool error_passes(const boost::system::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ENONET:
    case EHOSTDOWN:
    case EOPNOTSUPP:
    case ENOPROTOOPT:
      return true;
    default:
      return false;
  }
}

void not_started(const ConnectionId& id, const std::exception& e) {
  // Out of memory for one more task: that connection is dropped, not the server.
  log::error(log::target::server, "Connection task for {} not started: {}", short_id(id), e.what());
}

// Accepted connections wait here for their I/O thread, which starts their
// tasks, so that their memory comes from that thread's allocator arena. One
// hand-over task per burst of connections, not one allocation per connection
// on the listener's thread: those would fall between the reactor's records
// (see IoThreads::accepting) and leave holes there.
class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  Inbox(asio::any_io_executor executor, std::shared_ptr<AppState> state)
      : executor_(std::move(executor)), state_(std::move(state)) {}

  const asio::any_io_executor& executor() const { return executor_; }

  // On the listener's thread.
  // Throws, with the connection dropped, when memory runs out.
  void hand_over(tcp::socket socket, const ConnectionId& id, ConnectionSlots::Slot slot) {
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back({std::move(socket), id, std::move(slot)});
      if (scheduled_) return;
      scheduled_ = true;
    }
    try {
      asio::post(executor_, [self = shared_from_this()] { self->start_waiting(); });
    } catch (...) {
      // Nothing else waits while no task is scheduled.
      std::lock_guard lock(mutex_);
      scheduled_ = false;
      waiting_.pop_back();
      throw;
    }
  }

 private:
  struct Accepted {
    tcp::socket socket;
    ConnectionId id;
    ConnectionSlots::Slot slot;
  };

  // On the connections' thread.
  void start_waiting() {
    {
      std::lock_guard lock(mutex_);
      // The emptied list goes back, so both keep their capacity.
      taken_.swap(waiting_);
      scheduled_ = false;
    }
    for (auto& accepted : taken_) {
      try {
        asio::co_spawn(executor_, handle_connection(std::move(accepted.socket), accepted.id, state_,
                                                         std::move(accepted.slot)),
                       asio::detached);
      } catch (const std::exception& e) {
        not_started(accepted.id, e);
      }
    }
    taken_.clear();
    // A crowd's arrival should not be kept for good.
    if (taken_.capacity() > 256) std::vector<Accepted>().swap(taken_);
  }

  asio::any_io_executor executor_;
  std::shared_ptr<AppState> state_;
  std::mutex mutex_;
  std::vector<Accepted> waiting_;  // guarded by mutex_
  bool scheduled_ = false;         // guarded by mutex_
  std::vector<Accepted> taken_;    // the connections' thread only
};

// Connections over a limit get a short answer to their upgrade request and
// are closed; only a few such answers are under way at once (the
// descriptors kept in reserve), the rest are closed at once.
constexpr std::size_t max_refusals_at_once = 64;
constexpr auto refusal_time = std::chrono::seconds(2);
std::atomic<std::size_t> refusals_under_way{0};

asio::awaitable<void> refuse(tcp::socket accepted) {
  struct Seat {
    ~Seat() { refusals_under_way.fetch_sub(1, std::memory_order_relaxed); }
  } seat;
  // Shared with the deadline's handler, which may already be queued when
  // this ends: it then finds the socket gone instead of closing freed memory.
  const auto held = std::make_shared<tcp::socket>(std::move(accepted));
  tcp::socket& socket = *held;
  static constexpr std::string_view answer =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Connection: close\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: 21\r\n"
      "Retry-After: 10\r\n"
      "\r\n"
      "Too many connections\n";
  asio::steady_timer deadline(socket.get_executor(), refusal_time);
  deadline.async_wait([weak = std::weak_ptr<tcp::socket>(held)](boost::system::error_code ec) {
    boost::system::error_code ignored;
    if (const auto socket = weak.lock(); socket && !ec) socket->close(ignored);
  });
  // The request is read (and dropped) first: closing with it unread would
  // reset the connection and could destroy the answer before the client
  // read it.
  std::array<char, 2048> sink;
  std::string seen;  // the last bytes read, to find the end of the head
  for (std::size_t total = 0; total < 16 * 1024;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    total += n;
    seen.append(sink.data(), n);
    if (seen.find("\r\n\r\n") != std::string::npos) break;
    if (seen.size() > 3) seen.erase(0, seen.size() - 3);
  }
  if (socket.is_open()) {
    co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Whatever else comes until the client closes, or the deadline.
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
  }
  deadline.cancel();
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Says at most once every ten seconds how many were turned away, so that a
// flood of refusals does not flood the log.
class RefusalLog {
 public:
  void note(ConnectionSlots::Refusal why, const ConnectionSlots& slots) {
    ++pending_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::seconds(10)) return;
    last_ = now;
    if (why == ConnectionSlots::Refusal::total)
      log::info(log::target::server, "Refused {} connections: {} are open, MAX_CONNECTIONS is {}.", pending_,
                slots.open(), slots.max_total());
    else
      log::info(log::target::server, "Refused {} connections: MAX_CONNECTIONS_PER_IP ({}) reached.",
                pending_, slots.max_per_address());
    pending_ = 0;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
  std::size_t pending_ = 0;
};

Inbox& inbox_of(std::vector<std::shared_ptr<Inbox>>& inboxes, const asio::any_io_executor& executor,
                const std::shared_ptr<AppState>& state) {
  for (auto& inbox : inboxes)
    if (inbox->executor() == executor) return *inbox;
  return *inboxes.emplace_back(std::make_shared<Inbox>(executor, state));
}

}  // namespace

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

asio::awaitable<std::optional<tcp::acceptor>> bind_listener(std::string_view address,
                                                            std::string& error,
                                                            asio::any_io_executor executor) {
  const auto ex = executor ? executor : co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  if (auto literal = literal_endpoint(address)) {
    endpoints.push_back(*literal);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      error = "invalid socket address";
      co_return std::nullopt;
    }
    const auto host = address.substr(0, colon);
    const auto port = address.substr(colon + 1);
    if (!parse_port(port)) {
      error = "invalid port value";
      co_return std::nullopt;
    }
    if (host.empty()) {
      error = "could not resolve to any address";
      co_return std::nullopt;
    }
    // The resolver runs the system lookup on its own thread, not on a worker.
    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(std::string(host), std::string(port),
                                                   asio::ip::resolver_base::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      error = ec.message();
      co_return std::nullopt;
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) {
    error = "could not resolve to any address";
    co_return std::nullopt;
  }
  for (const auto& endpoint : endpoints) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // A restart binds at once although the last run's connections linger in
    // TIME_WAIT; Linux still refuses a second listener on the address.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    // The kernel's largest backlog: a burst of connections (every client of a
    // restarted server at once) waits in it instead of having its handshakes
    // dropped and retried seconds later.
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return std::move(acceptor);
    error = ec.message();
  }
  co_return std::nullopt;
}

asio::awaitable<int> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                 std::shared_ptr<AppState> state, IoThreads& threads) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<Inbox>> inboxes;
  RefusalLog refusals;
  asio::steady_timer pause(ex);
  for (;;) {
    auto [ec, socket] =
        co_await acceptor->async_accept(threads.next(), asio::as_tuple(asio::use_awaitable));
    // Only a shutdown closes the listener.
    if (!acceptor->is_open() || state->connections.stopping()) co_return 0;
    if (ec) {
      metrics::accept_errors.add();
      log::error(log::target::server, "Failed to accept connection: {}", ec.message());
      if (!error_passes(ec)) co_return 1;
      // Out of descriptors: let connections close before trying again.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    std::string random_error;
    auto id = make_connection_id(&random_error);
    if (!id) {
      std::fprintf(stderr, "Failed to generate a connection id: %s\n", random_error.c_str());
      std::_Exit(101);
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    ConnectionSlots::Refusal why;
    auto slot = state->slots.take(peer_ec ? asio::ip::address() : peer.address(), why);
    if (!slot) {
      (why == ConnectionSlots::Refusal::total ? metrics::refused_max_connections
                                              : metrics::refused_max_per_ip)
          .add();
      refusals.note(why, state->slots);
      if (refusals_under_way.fetch_add(1, std::memory_order_relaxed) < max_refusals_at_once) {
        try {
          auto executor = socket.get_executor();
          asio::co_spawn(executor, refuse(std::move(socket)), asio::detached);
          continue;
        } catch (const std::exception&) {
        }
      }
      refusals_under_way.fetch_sub(1, std::memory_order_relaxed);
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    log::info(log::target::server, "New connection from {} (id: {})",
              peer_ec ? std::string("unknown") : endpoint_text(peer), short_id(*id));
    // The writer already sends whatever is queued in one write; left to
    // Nagle's algorithm, a frame written while the previous one is not yet
    // acknowledged waits for the client's delayed acknowledgement (40 ms on
    // Linux, more elsewhere).
    boost::system::error_code no_delay_ec;
    socket.set_option(tcp::no_delay(true), no_delay_ec);
    try {
      inbox_of(inboxes, socket.get_executor(), state).hand_over(std::move(socket), *id, std::move(*slot));
    } catch (const std::exception& e) {
      not_started(*id, e);
    }
  }
}

}  // namespace wrenspeak::server
