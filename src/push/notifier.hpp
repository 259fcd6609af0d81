#pragma once
// What the chat handlers tell about pushes: a message was stored for a
// user's devices, or a device registered an endpoint. Telling never waits
// and never fails; what follows (whether to push, the push itself) happens
// elsewhere. A server without push configured has the silent notifier.

#include <cstdint>
#include <memory>
#include <vector>

namespace wrenspeak::push {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // A message was stored for `user`: with copies, for `devices` (the
  // copies' devices); without (`devices` empty), for all of them.
  virtual void stored(std::int64_t user, std::vector<std::int64_t> devices) = 0;
  // A device of `user` registered a push endpoint (stored already).
  virtual void registered(std::int64_t user) = 0;
};

// Does nothing.
std::shared_ptr<Notifier> silent_notifier();

}  // namespace wrenspeak::push
