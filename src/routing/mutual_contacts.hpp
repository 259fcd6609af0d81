#pragma once
// Presence to mutual contacts: a status change of U reaches the connections
// of the users V for whom both (U, V) and (V, U) are stored. Each user's list
// is read once at authentication and kept while the user has a connection
// here; a change costs one frame per online mutual contact and no statement.

#include <memory>

#include "contacts/contact_book.hpp"
#include "database/pool.hpp"
#include "routing/audience.hpp"
#include "server/client_registry.hpp"

namespace wrenspeak::routing {

class MutualContacts final : public Audience {
 public:
  MutualContacts(const server::ClientRegistry& registry, std::shared_ptr<database::Pool> pool)
      : registry_(registry), pool_(std::move(pool)) {}

  boost::asio::awaitable<void> joined(std::int64_t user) override;
  void left(std::int64_t user) override { book_.drop(user); }
  void tell(std::int64_t user, const server::OutboundMessage& frame,
            std::optional<server::ConnectionId> skip) override;
  void tell_listed(std::int64_t user, const server::OutboundMessage& frame,
                   const std::vector<std::int64_t>& listed) override;
  // Only the processes that hold the user's mutual contacts hear of it.
  std::optional<std::vector<std::int64_t>> listeners(std::int64_t user) const override {
    return book_.mutual_of(user);
  }
  void contact_changed(const ContactChange& change) override;

 private:
  const server::ClientRegistry& registry_;
  std::shared_ptr<database::Pool> pool_;
  contacts::ContactBook book_;
};

}  // namespace wrenspeak::routing
