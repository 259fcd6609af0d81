#pragma once
// Presence to everyone: every status change of a user reaches every other
// authenticated connection.

#include "routing/audience.hpp"
#include "server/client_registry.hpp"

namespace wrenspeak::routing {

class Everyone final : public Audience {
 public:
  explicit Everyone(const server::ClientRegistry& registry) : registry_(registry) {}

  boost::asio::awaitable<void> joined(std::int64_t) override { co_return; }
  void left(std::int64_t) override {}
  void tell(std::int64_t user, const server::OutboundMessage& frame,
            std::optional<server::ConnectionId> skip) override {
    registry_.broadcast_except(frame, user, skip);
  }
  void tell_listed(std::int64_t user, const server::OutboundMessage& frame,
                   const std::vector<std::int64_t>&) override {
    registry_.broadcast_except(frame, user);
  }
  std::optional<std::vector<std::int64_t>> listeners(std::int64_t) const override { return std::nullopt; }
  // Everyone hears of everyone anyway.
  void contact_changed(const ContactChange&) override {}

 private:
  const server::ClientRegistry& registry_;
};

}  // namespace wrenspeak::routing
