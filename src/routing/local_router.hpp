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
                                             std::optional<std::int64_t> previous,
                                             std::optional<std::int64_t> device) override;
  boost::asio::awaitable<void> departed(server::ConnectionId conn, server::Departure departure) override;
  boost::asio::awaitable<void> status_chosen(std::int64_t user, std::string status) override;

  bool deliver(std::int64_t to, const DirectMessage& message) override;
  bool deliver(std::int64_t to, const Typing& typing) override;
  bool deliver(std::int64_t to, const Receipt& receipt) override;
  bool deliver(std::int64_t to, std::int64_t device, const KeysLow& low) override;
  boost::asio::awaitable<std::vector<std::int64_t>> connected_devices(std::int64_t user) override;
  boost::asio::awaitable<void> contact_changed(ContactChange change) override;
  boost::asio::awaitable<void> became_device(server::ConnectionId, std::int64_t, std::int64_t) override {
    co_return;
  }
  boost::asio::awaitable<void> devices_changed(std::int64_t user, server::ConnectionId skip) override;
  // One process: no other to tell.
  void push_registered(std::int64_t) override {}
  void on_push_registered(std::function<void(std::int64_t)>) override {}
  boost::asio::awaitable<void> device_removed(std::int64_t user, std::int64_t device) override;

 private:
  // To the user's newest connection that is no device and to every device.
  bool to_every_connection(std::int64_t to, const server::OutboundMessage& frame);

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
