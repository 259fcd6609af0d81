#pragma once
// Concurrent "keys_claim" of one user's keys: every claimer's connection
// asks at the same moment, in rounds; before each round the target's
// devices upload one one-time prekey per claimer. Claims per second, and a
// check that no one-time prekey is ever handed out twice (the scenario
// fails if one is), that each round hands out exactly the keys uploaded,
// and that a claim once they are gone gets none.

#include <boost/json/object.hpp>

#include <cstdint>
#include <vector>

#include "devices_setup.hpp"
#include "scenarios.hpp"

namespace wrenspeak::bench {

struct ClaimOptions {
  std::int64_t target = 0;                    // whose keys are claimed
  std::vector<DeviceCredentials> devices;     // the target's, current, with no one-time prekey left
  std::int64_t first_claimer = 0;             // claimers are first_claimer .. + claimers - 1
  std::size_t claimers = 200;                 // at most 200: the keys a device keeps
  std::size_t rounds = 10;
};

boost::json::object keys_claims(const Target& target, const ClaimOptions& o);

}  // namespace wrenspeak::bench
