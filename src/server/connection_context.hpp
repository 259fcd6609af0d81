#pragma once
// What one connection's tasks share: the stream, the frame parser, the
// outbound queue and its writer's batch, and the flags by which reading and
// writing tell each other to stop. Allocated once per connection; everything
// but the queue is touched only on the connection's own I/O thread.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/connection_id.hpp"
#include "server/connection_slots.hpp"
#include "server/hand_over.hpp"
#include "server/limits.hpp"
#include "server/live_connections.hpp"
#include "server/outbound_queue.hpp"
#include "server/request_rate.hpp"
#include "server/websocket_frame.hpp"

namespace wrenspeak::server {

// Largest message a client may announce: one past this fails the connection
// (1009). Below it, MAX_MESSAGE_BYTES decides what is kept.
inline constexpr std::uint64_t max_message_size = 64 * 1024 * 1024;

// Which of the server's limits ended a connection, if one did.
enum class EndReason : std::uint8_t {
  none,
  queue_full,
  handshake_timeout,
  auth_timeout,
  idle_timeout,
  close_timeout,
  rate_limit,
};

struct AppState;

struct ConnectionContext : std::enable_shared_from_this<ConnectionContext> {
  using Clock = std::chrono::steady_clock;

  ConnectionContext(boost::asio::ip::tcp::socket stream, ConnectionId connection_id, const Limits& limits,
                    ConnectionSlots::Slot slot);

  // Members go in reverse order: the socket is closed, then its slot given
  // back, and only then is the connection counted out (a shutdown waits for
  // that before it lets the shared state go).
  LiveConnections::Enrolment enrolment;
  ConnectionSlots::Slot slot;
  boost::asio::ip::tcp::socket socket;
  OutboundQueue queue;
  ConnectionId id;
  websocket::FrameParser parser;
  // Bytes read but not parsed yet, kept while a request is handled.
  std::string pending;

  bool upgraded = false;
  bool handling = false;      // the inbound loop is handling a request
  bool stopping = false;      // shutdown: finish the request in hand, then close
  bool writer_ended = false;  // nothing more can be written: stop reading
  bool close_queued = false;  // the going-away close is queued
  bool close_sent = false;    // a close frame of ours is on the wire
  bool authenticated = false; // seen authenticated by the watch (it stays so)
  bool released = false;      // out of the registry, its user let go (release_now)
  EndReason ended_by = EndReason::none;
  // For a release that the server decides before the connection has ended.
  std::weak_ptr<AppState> app;

  // The hand-over of the connection's I/O thread, through which other
  // threads wake its writer (nothing outside the server's I/O threads).
  HandOver* const hand_over = HandOver::current();

  // The writer's state.
  bool writing = false;  // a write is in flight or scheduled
  std::vector<OutboundMessage> batch;
  std::optional<std::string> urgent_close;  // written next, instead of the queue

  // What the watch holds against the limits.
  Clock::time_point started_at = Clock::now();
  Clock::time_point upgraded_at;
  Clock::time_point heard_at;   // bytes from the client, or a blocked write that moved on
  Clock::time_point pinged_at;  // the server's last ping
  Clock::duration handled_for{};  // time spent handling requests: the server's, not the client's
  std::optional<Clock::time_point> closing_since;  // a close of ours was queued
  RequestRate rate;

  // After what is already queued, close with "going away".
  void queue_close() {
    if (close_queued) return;
    close_queued = true;
    if (!closing_since) closing_since = Clock::now();
    queue.push(OutboundMessage::close());
  }

  // A shutdown asks the connection to stop.
  void stop();
};

// The server has decided to close the connection (a limit, a shutdown): its
// entry leaves the registry and its user is let go (offline where it was the
// user's last connection) now, not once the close handshake is over. A
// request in hand finishes first: the inbound loop releases it after that.
// Runs on the connection's own thread.
void release_now(const std::shared_ptr<ConnectionContext>& connection);

// Records that a limit ends the connection; false when something ended it
// already (its end is logged and counted once).
inline bool end_by_limit(ConnectionContext& c, EndReason reason) {
  if (c.ended_by != EndReason::none) return false;
  c.ended_by = reason;
  return true;
}

}  // namespace wrenspeak::server
