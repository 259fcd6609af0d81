#pragma once
// Who hears of a user's presence: every other user, or only the user's
// mutual contacts (both list each other). The routers announce through it;
// the difference between the two lives here.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/connection_id.hpp"
#include "server/outbound_queue.hpp"

namespace wrenspeak::routing {

// A user's contact row was added or removed, as stored.
struct ContactChange {
  std::int64_t user = 0;     // whose list changed
  std::int64_t contact = 0;  // the contact added or removed
  bool added = false;
  bool mutual = false;  // the contact lists the user (so the pair begins or ends)
  std::string user_name, user_status;
  std::string contact_name, contact_status;
};

class Audience {
 public:
  virtual ~Audience() = default;

  // A user authenticated here, before it is announced (a contacts scope
  // reads the user's list: one statement).
  virtual boost::asio::awaitable<void> joined(std::int64_t user) = 0;
  // The user's last connection here is gone, and its end announced.
  virtual void left(std::int64_t user) = 0;

  // Sends `frame`, about `user`, to this process's connections that may
  // hear of the user (`skip` excepted). The user's list must be held here.
  virtual void tell(std::int64_t user, const server::OutboundMessage& frame,
                    std::optional<server::ConnectionId> skip = std::nullopt) = 0;
  // The same for a user held by another process, which found `listed` (of
  // the users it lists) held here.
  virtual void tell_listed(std::int64_t user, const server::OutboundMessage& frame,
                           const std::vector<std::int64_t>& listed) = 0;
  // The users whose processes must hear of `user`; nothing: every process.
  virtual std::optional<std::vector<std::int64_t>> listeners(std::int64_t user) const = 0;

  // A contact row changed: the lists held here follow it, and a pair that
  // begins or ends is told to its sides' connections here.
  virtual void contact_changed(const ContactChange& change) = 0;
};

}  // namespace wrenspeak::routing
