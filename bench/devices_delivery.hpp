#pragma once
// Direct messages to a recipient's devices, closed loop as scenario 1: each
// sender keeps `window` messages unanswered. The recipient is one
// connection without a device (plain), or its devices, all connected, that
// get a message with a copy for each (copies) or one body for all of them
// (to_devices). Every delivery is checked: each device its own copy, and
// every acknowledged message delivered to each of them.

#include <boost/json/object.hpp>

#include <functional>
#include <string>
#include <vector>

#include "devices_setup.hpp"
#include "scenarios.hpp"

namespace wrenspeak::bench {

enum class DeliveryMode { plain, copies, to_devices };

struct DeliveryPair {
  std::int64_t sender = 0;
  std::int64_t recipient = 0;
  std::vector<DeviceCredentials> devices;  // the recipient's (all current)
};

struct DeliveryOptions {
  DeliveryMode mode = DeliveryMode::plain;
  std::size_t window = 2;
  std::size_t body_size = 128;  // of each copy, as of a plain message's body
  std::size_t nonce_size = 16;
  Seconds warmup{2};
  Seconds duration{10};
  // A counter of the database's global status (Com_commit, ...), read at
  // the window's ends: how many messages shared a commit.
  std::function<double(const std::string&)> database_status;
};

boost::json::object delivery(const Target& target, const std::vector<DeliveryPair>& pairs, const DeliveryOptions& o);

const char* mode_name(DeliveryMode mode);

}  // namespace wrenspeak::bench
