#pragma once
// Helper servers of the tests (Redis, haproxy) as children of the test:
// started quietly, waited for, and never left behind when they fail to come up.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace wrenspeak::testkit {

// Starts `args` (args[0] searched on PATH) with stdin from /dev/null and
// stdout and stderr into `log` (/dev/null when empty), then polls `ready`
// for up to five seconds. Returns the child's PID; throws when it cannot
// start, exits first, or is not ready in time (then it is killed and reaped).
pid_t start_child(std::vector<std::string> args, const std::string& log,
                  const std::function<bool()>& ready);

// SIGTERM and wait for the exit; nothing for pid <= 0.
void stop_child(pid_t pid);

}  // namespace wrenspeak::testkit
