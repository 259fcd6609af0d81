#pragma once
// What the chat handlers work with: the server's shared state and the router
// that knows where users are reached.

#include <cstddef>
#include <memory>

#include "chat/pool_share.hpp"
#include "routing/router.hpp"
#include "server/app_state.hpp"

namespace wrenspeak::chat {

// Presence scope and the bound of contact lists.
struct Options {
  bool contacts_scope = false;  // presence only to mutual contacts
  std::size_t max_contacts = 1000;
};

struct Context {
  server::AppState& app;
  std::shared_ptr<routing::Router> router;
  Options options;
  // Two of the pool's ten connections at most for one user's requests.
  PoolShare pool_share{2};
};

}  // namespace wrenspeak::chat
