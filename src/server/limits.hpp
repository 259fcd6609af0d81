#pragma once
// What one client may cost the server. Every limit has a default that an
// honest client never reaches; 0 turns a limit off where it says so.

#include <chrono>
#include <cstddef>

namespace wrenspeak::server {

struct Limits {
  // The largest text message a client may send, as sent (the JSON text). A
  // larger one is read and dropped as it comes, never held, and answered
  // "Message too large."; the connection goes on.
  std::size_t max_message_bytes = 1 << 20;

  // Bytes queued for one connection and not yet written. Above half of it,
  // typing and presence frames for the connection are dropped; a frame that
  // would cross it ends the connection. A larger frame still goes into an
  // empty queue.
  std::size_t max_queue_bytes = 4 << 20;

  // 0 turns each off.
  std::chrono::milliseconds handshake_timeout{10'000};  // for the upgrade request
  std::chrono::milliseconds auth_timeout{15'000};       // from the upgrade to authentication
  std::chrono::milliseconds ping_interval{30'000};      // silence before the server pings
  std::chrono::milliseconds idle_timeout{75'000};       // silence (pongs included) before it closes

  // Connections at once; 0 means no limit (start-up derives the default from
  // the descriptor limit). Per client address, 0 is off.
  std::size_t max_connections = 0;
  std::size_t max_connections_per_ip = 0;
  // Authenticated connections one user may hold at once (0: any number); one
  // more closes the user's oldest (4409). Kept across processes too.
  std::size_t max_connections_per_user = 10;

  // Requests (text, binary and ping frames) per second and the burst above
  // that rate; a rate of 0 is off.
  double rate_limit = 100;
  double rate_burst = 500;
};

// However full the bucket, at most this many requests that are announced to
// others (an `auth`, a `presence`) go at once: each is a broadcast, and a
// burst of broadcasts holds up every delivery behind it. (What each request
// costs is the chat's to say: RequestHandler::cost.)
inline constexpr double announced_request_burst = 10;

// How long a client has to answer the server's close frame.
inline constexpr std::chrono::seconds close_answer_timeout{5};
// How long a connection may stay over its request rate before it is closed.
inline constexpr std::chrono::seconds rate_close_after{10};

}  // namespace wrenspeak::server
