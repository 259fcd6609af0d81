#include "server/memory_release.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "server/live_connections.hpp"

namespace wrenspeak::server {

namespace asio = boost::asio;

bool crowd_left(std::size_t peak, std::size_t now) {
  // A few hundred connections is worth a trim; a handful coming and going
  // is not (a trim walks every arena, which costs milliseconds).
  constexpr std::size_t crowd = 256;
  return peak >= now + crowd && now <= peak - peak / 4;
}

asio::awaitable<void> release_memory_after_crowds(std::weak_ptr<const LiveConnections> connections,
                                                  std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::size_t peak = 0;
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    // Not kept alive from here: a shutdown must not wait for this loop.
    const auto live = connections.lock();
    if (!live || live->stopping()) co_return;
    const std::size_t now = live->count();
    if (crowd_left(peak, now)) {
      ::malloc_trim(0);
      peak = now;
    } else {
      peak = std::max(peak, now);
    }
  }
}

}  // namespace wrenspeak::server
