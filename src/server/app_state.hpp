#pragma once
// What every connection task shares. Created once at start-up; the members
// synchronise themselves.

#include <memory>
#include <string>

#include "database/pool.hpp"
#include "database/status_writer.hpp"
#include "server/client_registry.hpp"
#include "server/connection_slots.hpp"
#include "server/limits.hpp"
#include "server/live_connections.hpp"
#include "server/request_handler.hpp"

namespace wrenspeak::server {

struct AppState {
  AppState(std::string secret, std::shared_ptr<database::Pool> database,
           boost::asio::any_io_executor executor, Limits connection_limits = {})
      : jwt_secret(std::move(secret)),
        limits(connection_limits),
        slots(limits.max_connections, limits.max_connections_per_ip),
        pool(std::move(database)),
        status(pool, std::move(executor)) {}

  std::string jwt_secret;
  const Limits limits;
  ConnectionSlots slots;
  ClientRegistry registry;
  std::shared_ptr<database::Pool> pool;
  // Users' stored statuses, written in the order of the events behind them.
  database::StatusWriter status;
  LiveConnections connections;
  // Set once, before the first connection is accepted.
  RequestHandler handler;
};

}  // namespace wrenspeak::server
