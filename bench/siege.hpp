#pragma once
// The siege: honest pairs exchange direct messages at a fixed rate while, in
// parallel, attackers try each way one client could make the server pay for
// it: TCP connections that never upgrade, upgraded ones that never
// authenticate, readers that stop reading while one sender floods them,
// sync amplification, request floods, 60 MiB messages, one account's heavy
// requests, its large syncs, and a crowd of its connections. Without
// attackers it is the calm run the siege is compared with.

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "scenarios.hpp"

namespace wrenspeak::bench {

struct SiegeOptions {
  // Honest load: users 2p+1 and 2p+2 are pair p, each sending to the other
  // on a fixed schedule (open loop).
  std::size_t pairs = 200;
  double rate_per_client = 1;  // messages a second each way
  std::size_t body_size = 128;
  Seconds duration{90};        // of the honest load; the attackers start with it
  bool attack = false;         // false: the calm run

  // Attackers (only with `attack`); 0 or false leaves one out.
  std::size_t silent = 2000;           // TCP connections that never send an upgrade request
  std::size_t unauthenticated = 2000;  // upgraded connections that never authenticate
  std::size_t non_readers = 20;        // authenticated, small receive buffer, never read
  std::size_t flood_body = 256 << 10;  // body of each message their one sender sends them
  double flood_rate = 5;               // each sender's messages a second (17 requests' worth each: below RATE_LIMIT)
  std::size_t flood_senders = 4;       // connections of the one flooding user
  std::size_t amplifiers = 20;         // repeat {"type":"sync","message_id":0} without reading
  bool auth_flood = true;              // one connection: auth with bad tokens as fast as it goes
  bool presence_flood = true;          // one connection: presence changes as fast as they go
  std::size_t big_message = 60 << 20;  // body of each message one client sends itself; 0: none
  std::size_t heavy_requests = 20;     // connections of one account: roster, sync, contact_add/remove, answered
  std::size_t self_sync_connections = 3;  // one account syncing its own large messages; 0: none
  std::size_t self_sync_messages = 200;   // ... stored first, to itself
  std::size_t self_sync_body = 900 << 10;
  std::size_t connection_crowd = 1000;  // connections of one account, authenticated and reading

  // The server's MAX_QUEUE_BYTES: how much the flood must send each non-reader.
  std::size_t max_queue_bytes = 4 << 20;
  // The server's MAX_CONNECTIONS_PER_USER: past it, an account's oldest
  // connection is replaced.
  std::size_t max_connections_per_user = 10;
  // ... and its CONTACT_ADDS_PER_HOUR, for each account.
  std::size_t contact_adds_per_hour = 100;
  // The attackers that authenticate use users from here on (siege_users()).
  std::int64_t first_attacker_user = 401;
};

// Users the siege needs (honest and attackers): 1 .. siege_users(o).
std::int64_t siege_users(const SiegeOptions& o);
// The sync amplifiers' users: messages are to be stored for them beforehand.
std::vector<std::int64_t> siege_amplifier_users(const SiegeOptions& o);

// What the siege reads besides the target: the server's log as it grows
// (it must run with WRENSPEAK_LOG=info) and its operations endpoint.
struct SiegeServer {
  std::function<std::string(std::size_t offset)> log_from;
  std::uint16_t metrics_port = 0;
};

boost::json::object siege(const Target& target, const SiegeServer& server, const SiegeOptions& o);

// The goals, comparing a siege with its calm run.
boost::json::object siege_goals(const boost::json::object& calm, const boost::json::object& siege,
                                const SiegeOptions& o);

}  // namespace wrenspeak::bench
