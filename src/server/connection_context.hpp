#pragma once
// What one connection's tasks share: the stream, the outbound queue and the
// flags by which they tell each other to stop. Allocated once per connection.
// Beast is heavy to compile: include this only in the files that drive the stream.

#include <memory>

#include "server/connection_id.hpp"
#include "server/live_connections.hpp"
#include "server/outbound_queue.hpp"
#include "server/websocket.hpp"

namespace wrenspeak::server {

struct ConnectionContext {
  ConnectionContext(boost::asio::ip::tcp::socket stream, ConnectionId connection_id)
      : socket(std::move(stream)), queue(socket.get_executor()), id(connection_id) {}

  WebSocket socket;
  OutboundQueue queue;
  ConnectionId id;

  // Touched only on the connection's strand.
  bool upgraded = false;
  bool handling = false;      // the inbound loop is handling a request
  bool stopping = false;      // shutdown: finish the request in hand, then close
  bool writer_ended = false;  // nothing more can be written: stop reading
  bool close_queued = false;

  // After what is already queued, close with "going away".
  void queue_close() {
    if (close_queued) return;
    close_queued = true;
    queue.push(OutboundMessage::close());
  }

  // A shutdown asks the connection to stop (on its strand).
  void stop() {
    stopping = true;
    if (!upgraded) {
      // Still in the handshake: nothing to finish.
      boost::system::error_code ec;
      boost::beast::get_lowest_layer(socket).close(ec);
    } else if (!handling) {
      queue_close();
    }
  }

  LiveConnections::Enrolment enrolment;
};

}  // namespace wrenspeak::server
