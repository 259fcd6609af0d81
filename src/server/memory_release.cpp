#include "server/memory_release.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


#include "server/live_connections.hpp"

namespace wrenspeak::server {

namespace asio = boost::asio;

namespace {

// Whether a fall from `peak` to `now` connections is a crowd leaving.
bool crowd_left(std::size_t peak, std::size_t now) {
  // A few hundred connections is worth a trim; a handful coming and going
  // is not (a trim walks every arena, which costs milliseconds).
  constexpr std::size_t crowd = 256;
  return peak >= now + crowd && now <= peak - peak / 4;
}

}  // namespace

asio::awaitable<void> release_memory_after_crowds(std::weak_ptr<LiveConnections> connections,
                                                  std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    // Not kept alive from here: a shutdown must not wait for this loop.
    const auto live = connections.lock();
    if (!live || live->stopping()) co_return;
    // The peak since the last look: a crowd may come and go between two.
    const std::size_t peak = live->take_peak();
    if (crowd_left(peak, live->count())) ::malloc_trim(0);
  }
}

}  // namespace wrenspeak::server
