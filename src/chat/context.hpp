#pragma once
// What the chat handlers work with: the server's shared state and the router
// that knows where users are reached.

#include <memory>

#include "routing/router.hpp"
#include "server/app_state.hpp"

namespace wrenspeak::chat {

struct Context {
  server::AppState& app;
  std::shared_ptr<routing::Router> router;
};

}  // namespace wrenspeak::chat
