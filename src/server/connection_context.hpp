#pragma once
// What one connection's tasks share: the stream, the frame parser, the
// outbound queue and its writer's batch, and the flags by which reading and
// writing tell each other to stop. Allocated once per connection; everything
// but the queue is touched only on the connection's own I/O thread.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/connection_id.hpp"
#include "server/live_connections.hpp"
#include "server/outbound_queue.hpp"
#include "server/websocket_frame.hpp"

namespace wrenspeak::server {

// Largest message a client may send.
inline constexpr std::uint64_t max_message_size = 64 * 1024 * 1024;

struct ConnectionContext : std::enable_shared_from_this<ConnectionContext> {
  ConnectionContext(boost::asio::ip::tcp::socket stream, ConnectionId connection_id);

  boost::asio::ip::tcp::socket socket;
  OutboundQueue queue;
  ConnectionId id;
  websocket::FrameParser parser{max_message_size};
  // Bytes read but not parsed yet, kept while a request is handled.
  std::string pending;

  bool upgraded = false;
  bool handling = false;      // the inbound loop is handling a request
  bool stopping = false;      // shutdown: finish the request in hand, then close
  bool writer_ended = false;  // nothing more can be written: stop reading
  bool close_queued = false;  // the going-away close is queued
  bool close_sent = false;    // a close frame of ours is on the wire

  // The writer's state.
  bool writing = false;  // a write is in flight or scheduled
  std::vector<OutboundMessage> batch;
  std::optional<std::string> urgent_close;  // written next, instead of the queue
  std::unique_ptr<boost::asio::steady_timer> close_timer;

  // After what is already queued, close with "going away".
  void queue_close() {
    if (close_queued) return;
    close_queued = true;
    queue.push(OutboundMessage::close());
  }

  // A shutdown asks the connection to stop.
  void stop();

  LiveConnections::Enrolment enrolment;
};

}  // namespace wrenspeak::server
