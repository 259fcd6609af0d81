#pragma once
// Gives the allocator's free memory back to the system after a crowd of
// connections has left. Freed connection memory is otherwise kept by the
// allocator for good, so a process that once held many connections would
// stay at its peak size.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace wrenspeak::server {

class LiveConnections;

// Looks at the connection count every `period` and trims the allocator once
// a crowd has left; ends when a shutdown begins or the connections are gone.
boost::asio::awaitable<void> release_memory_after_crowds(std::weak_ptr<LiveConnections> connections,
                                                         std::chrono::milliseconds period);

}  // namespace wrenspeak::server
