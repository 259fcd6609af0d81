// wrenspeak-bench-echo: the least a WebSocket server on Beast can do per
// frame (read it, write it back) on as many threads as the real server uses.
// Its throughput, latency and memory per connection are the ceiling the relay
// and idle-capacity figures are compared with.
//
// Usage: wrenspeak-bench-echo PORT   (listens on 127.0.0.1:PORT)

#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> session(tcp::socket socket) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  boost::system::error_code ec;
  co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ws.text(ws.got_text());
    co_await ws.async_write(buffer.cdata(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    buffer.clear();
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::make_strand(ex),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    auto strand = socket.get_executor();
    asio::co_spawn(strand, session(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // As many threads as the server: one per core it may run on.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const unsigned workers = static_cast<unsigned>(
      std::max(1, ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1));
  asio::io_context io(static_cast<int>(workers));
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);  // the real server's backlog
  asio::co_spawn(io, accept_loop(std::move(acceptor)), asio::detached);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
}
