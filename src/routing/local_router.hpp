#pragma once
// One process serves every user: a user is reached through this process's
// registry, and presence goes to the audience's connections here.

#include <memory>

#include "routing/audience.hpp"
#include "routing/router.hpp"
#include "server/app_state.hpp"

namespace wrenspeak::routing {

class LocalRouter final : public Router {
 public:
  LocalRouter(server::AppState& state, std::shared_ptr<Audience> audience)
      : state_(state), audience_(std::move(audience)) {}

  boost::asio::awaitable<void> authenticated(server::ConnectionId conn, std::int64_t user,
                                             std::string username, server::Authentication change,
                                             std::optional<std::int64_t> previous) override;
  boost::asio::awaitable<void> departed(server::ConnectionId conn, server::Departure departure) override;
  boost::asio::awaitable<void> status_chosen(std::int64_t user, std::string status) override;

  bool deliver(std::int64_t to, const DirectMessage& message) override;
  bool deliver(std::int64_t to, const Typing& typing) override;
  bool deliver(std::int64_t to, const Receipt& receipt) override;
  boost::asio::awaitable<void> contact_changed(ContactChange change) override;

 private:
  // A user's last connection is gone (closed, or authenticated as someone
  // else): stores "offline", tells the audience and logs it, unless a newer
  // change of the user's status came first. `leaving`, when set, is a
  // connection that spoke for the user until now and hears nothing of it.
  // (No default for `leaving`: g++ 12 frees a coroutine's defaulted
  // arguments of class type wrongly.)
  boost::asio::awaitable<void> announce_offline(server::StatusChange change,
                                                std::optional<server::ConnectionId> leaving);

  server::AppState& state_;
  std::shared_ptr<Audience> audience_;
};

}  // namespace wrenspeak::routing
