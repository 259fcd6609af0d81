#pragma once
// Idle connections of users with several devices: the server's RSS per
// connection and its CPU per connect and "auth", measured as scenario 3
// measures them, with each connection authenticated as one of the devices
// or, on another fresh server, the same users' connections without one.
// The connections come in two halves; the RSS the second half adds, per
// connection, leaves out what is warmed up once for the first.

#include <boost/json/object.hpp>

#include <vector>

#include "devices_setup.hpp"
#include "scenarios.hpp"

namespace wrenspeak::bench {

// One connection per device in `devices` (several per user); `warm_up`, a
// device of a user of its own, connects first, so that the pool's warming
// up is not counted as the connections' memory.
boost::json::object idle_connections(const Target& target, const std::vector<DeviceCredentials>& devices,
                                     const DeviceCredentials& warm_up, bool as_devices,
                                     std::size_t opening_per_thread);

}  // namespace wrenspeak::bench
