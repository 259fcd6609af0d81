#pragma once
// The instruments the server's own code updates, one line at each place
// (`metrics::frames_received.add();`). They always count, whether or not
// anything exposes them: an add is a relaxed increment of a cache line this
// thread owns. The operations endpoint reads them when it is scraped.
//
// This header is included by the connection core, so it stays free of any
// HTTP or exposition library.

#include "metrics/counter.hpp"
#include "metrics/latency_histogram.hpp"
#include "metrics/statement_durations.hpp"

namespace wrenspeak::metrics {

// WebSocket data messages read from clients and written to them.
inline constinit Counter frames_received;
inline constinit Counter frames_sent;

// Direct messages: stored in the database, handed to an online recipient's
// queue, refused because the database would not store them.
inline constinit Counter messages_stored;
inline constinit Counter messages_forwarded;
inline constinit Counter messages_failed;

// Authentication refusals: the token (missing, malformed, bad signature,
// expired) or the user (no such account).
inline constinit Counter auth_failures_token;
inline constinit Counter auth_failures_user;

// Failed accepts on the WebSocket listener.
inline constinit Counter accept_errors;

// Connections the server ended because one of its limits was reached.
inline constinit Counter closed_queue_full;
inline constinit Counter closed_handshake_timeout;
inline constinit Counter closed_auth_timeout;
inline constinit Counter closed_idle_timeout;
inline constinit Counter closed_close_timeout;
inline constinit Counter closed_rate_limit;
// A user's oldest connection, closed for a newer one past MAX_CONNECTIONS_PER_USER.
inline constinit Counter closed_replaced;
// Connections turned away with 503 at accept.
inline constinit Counter refused_max_connections;
inline constinit Counter refused_max_per_ip;
// Typing and presence frames dropped for a connection whose queue was more
// than half full, and requests refused for going over the request rate.
inline constinit Counter frames_dropped;
inline constinit Counter requests_limited;
// Messages longer than MAX_MESSAGE_BYTES, read and dropped unkept.
inline constinit Counter messages_too_large;

// Attempts of database work run again after a failure worth retrying (a
// conflict with another Galera node, a node not ready, a lost connection).
inline constinit Counter database_retries;

// Every statement the database pool runs, by statement text.
inline constinit StatementDurations statement_durations;

// Pushes to offline devices, by kind: answered 2xx; given up (refused,
// failed, out of tries or time, or dropped for too many waiting); tried
// again; endpoints deleted because the push service said they are gone.
// And messages that added nothing because a push was pending or recent.
struct PushCounters {
  Counter sent, failed, retried, dropped;
};
inline constinit PushCounters push_webpush;
inline constinit PushCounters push_gateway;
inline constinit Counter push_coalesced;

// For the Redis cluster link: command round trips and messages routed to and
// from other server processes. Exposed only when REDIS_URL is set.
inline constinit LatencyHistogram redis_round_trip;
inline constinit Counter cluster_messages_sent;
inline constinit Counter cluster_messages_received;

}  // namespace wrenspeak::metrics
