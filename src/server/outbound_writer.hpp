#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "server/outbound_queue.hpp"
#include "server/websocket.hpp"

namespace wrenspeak::server {

// Writes the queue's messages in order, each written and flushed on its own;
// stops silently on the first failure or once the queue is closed and drained.
boost::asio::awaitable<void> outbound_writer(std::shared_ptr<WebSocket> socket,
                                             std::shared_ptr<OutboundQueue> queue);

}  // namespace wrenspeak::server
