/*
 * Sets up a connection's shared state and carries out a stop request according to its phase:
 * handshake, idle or busy.
 */
#include "server/connection_context.hpp"

#include "server/outbound_writer.hpp"

namespace wrenspeak::server {

ConnectionContext::ConnectionContext(boost::asio::ip::tcp::socket stream, ConnectionId connection_id)
    : socket(std::move(stream)), queue(&wake_writer, this), id(connection_id) {}

void ConnectionContext::stop() {
  stopping = true;
  if (!upgraded) {
    // Still in the handshake: nothing to finish.
    boost::system::error_code ec;
    socket.close(ec);
  } else if (!handling) {
    // A busy connection is skipped here; the inbound loop queues the close once its request is
    // done.
    queue_close();
  }
}

}  // namespace wrenspeak::server
