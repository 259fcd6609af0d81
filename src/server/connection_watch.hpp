#pragma once
// The time limits of connections: each I/O thread walks its own connections a
// few times a second and ends those that took too long to upgrade or to
// authenticate, that have been silent too long (pinging them first), or that
// did not answer the server's close frame. No timer per connection: a
// connection costs the watch one weak pointer.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "server/app_state.hpp"
#include "server/connection_context.hpp"

namespace wrenspeak::server {

// On the connection's own thread, when it starts.
void watch(const std::shared_ptr<ConnectionContext>& connection);

// The watch of the calling thread's connections, spawned on every I/O
// thread; ends when the shared state is gone.
boost::asio::awaitable<void> watch_connections(std::weak_ptr<AppState> state);

}  // namespace wrenspeak::server
