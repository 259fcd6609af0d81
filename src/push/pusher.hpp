#pragma once
// The notifier of a server with push configured. On one strand of its own,
// off every request's path: for each stored message it reads the user's
// push endpoints (with when each device last connected, so that a device
// that connected to any process since its last push is pushed at once),
// leaves out the devices connected anywhere (asked of the router) and those
// the coalescing holds back, and sends each remaining device one push,
// retried as retry_rule.hpp says. 404/410 deletes the endpoint (only if it
// is still the one pushed to).
//
// Bounds: stored messages waiting to be looked at, max_notices_waiting (past
// it the oldest is dropped); pushes under way at once, max_pushes_in_flight
// (a push waiting out its backoff counts); pushes waiting for a place,
// max_pushes_waiting (while as many wait, no more stored messages are
// looked at: a burst waits as stored messages, and only past their bound is
// any given up; one read may add a read's worth beyond it); devices with
// coalescing state, max_coalesced_devices. Users a read found without an
// endpoint are not read again for endpointless_hold (see
// endpointless_users.hpp), max_endpointless_users of them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/vapid.hpp"
#include "database/pool.hpp"
#include "push/notifier.hpp"

namespace wrenspeak::push {

inline constexpr std::size_t max_notices_waiting = 65536;
inline constexpr std::size_t max_pushes_in_flight = 64;
inline constexpr std::size_t max_pushes_waiting = 4096;
inline constexpr std::size_t max_coalesced_devices = 100'000;
inline constexpr std::chrono::seconds endpointless_hold{10};
inline constexpr std::size_t max_endpointless_users = 100'000;

struct PushSettings {
  std::optional<std::string> gateway_url;        // PUSH_GATEWAY_URL
  std::shared_ptr<const crypto::VapidKey> vapid;  // PUSH_VAPID_PRIVATE_KEY
  std::string subject;                           // PUSH_VAPID_SUBJECT
  std::chrono::milliseconds coalesce{10'000};    // PUSH_COALESCE
  std::chrono::milliseconds timeout{10'000};     // PUSH_TIMEOUT
  std::vector<std::string> allow_hosts;          // PUSH_ALLOW_HOSTS
};

// The user's devices connected now, on any process.
using ConnectedDevices = std::function<boost::asio::awaitable<std::vector<std::int64_t>>(std::int64_t user)>;

// Nothing, with `error` set, when TLS cannot be set up.
std::shared_ptr<Notifier> make_pusher(boost::asio::any_io_executor executor, std::shared_ptr<database::Pool> pool,
                                      ConnectedDevices connected_devices, PushSettings settings,
                                      std::string& error);

}  // namespace wrenspeak::push
