/*
 * Builds a connection's shared state and turns a shutdown into a socket close, a queued close
 * frame or, while a request is handled, just a flag.
 */
#include "server/connection_context.hpp"

#include "server/outbound_writer.hpp"

namespace wrenspeak::server {

ConnectionContext::ConnectionContext(boost::asio::ip::tcp::socket stream, ConnectionId connection_id,
                                     const Limits& limits, ConnectionSlots::Slot connection_slot)
    : slot(std::move(connection_slot)),
      socket(std::move(stream)),
      queue(&wake_writer, this, limits.max_queue_bytes, &writer_overflowed),
      id(connection_id),
      parser(max_message_size, limits.max_message_bytes) {}

void ConnectionContext::stop() {
  stopping = true;
  if (!upgraded) {
    // Still in the handshake: nothing to finish.
    boost::system::error_code ec;
    socket.close(ec);
  } else if (!handling) {
    // The close goes in before the release, because discarding the registry entry closes the
    // queue.
    queue_close();
    release_now(shared_from_this());
  }
}

}  // namespace wrenspeak::server
