#pragma once
// What the chat handlers work with: the server's shared state, the router
// that knows where users are reached, and the notifier that wakes offline
// devices.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "allowance/allowance.hpp"
#include "chat/pool_share.hpp"
#include "push/notifier.hpp"
#include "routing/router.hpp"
#include "server/app_state.hpp"

namespace wrenspeak::chat {

// Presence scope and the bounds of contact lists.
struct Options {
  bool contacts_scope = false;  // presence only to mutual contacts
  std::size_t max_contacts = 1000;
  std::size_t contact_adds_per_hour = 100;  // per user, whatever it connects with
  std::size_t max_devices = 6;              // a user's devices at once
  std::size_t keys_claims_per_hour = 20;    // of one user's keys, by one user
  // Push: through a gateway (PUSH_GATEWAY_URL), by Web Push (the VAPID
  // settings), or neither.
  bool push_gateway = false;
  bool push_webpush = false;
  // With Web Push: the VAPID public key (base64url), which a browser needs
  // to subscribe.
  std::string push_vapid_public_key;
  // Hosts a Web Push endpoint may name with plain http://.
  std::vector<std::string> push_allow_hosts;
};

struct Context {
  server::AppState& app;
  std::shared_ptr<routing::Router> router;
  Options options;
  // contact_add: a user's allowance of them (each shows a name).
  std::shared_ptr<allowance::Allowance> contact_adds;
  // keys_claim: one user's allowance of claims of another's keys (each
  // takes a one-time prekey of each of its devices).
  std::shared_ptr<allowance::Allowance> keys_claims;
  // Told of messages stored for users' devices, to wake those that are
  // offline.
  std::shared_ptr<push::Notifier> push = push::silent_notifier();
  // Two of the pool's ten connections at most for one user's requests.
  PoolShare pool_share{2};
};

}  // namespace wrenspeak::chat
