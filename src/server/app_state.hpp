#pragma once
// What every connection task shares: never changed after start-up.

#include <memory>
#include <string>

#include "database/pool.hpp"
#include "server/client_registry.hpp"

namespace wrenspeak::server {

struct AppState {
  std::string jwt_secret;
  ClientRegistry registry;
  std::shared_ptr<database::Pool> pool;
};

}  // namespace wrenspeak::server
