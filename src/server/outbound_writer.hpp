#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "server/connection_context.hpp"

namespace wrenspeak::server {

// Writes the queue's messages in order, each written and flushed on its own;
// stops silently on the first failure, after a close item, or once the queue
// is closed and drained.
boost::asio::awaitable<void> outbound_writer(std::shared_ptr<ConnectionContext> connection);

}  // namespace wrenspeak::server
