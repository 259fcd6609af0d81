#pragma once
// Reading the server's frames in tests: a frame's type, and waiting until a
// watcher hears a user go offline (the server has let go of the user's
// last connection).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/ws_client.hpp"

namespace wrenspeak::testkit {

inline bool is_type(const std::optional<std::string>& frame, std::string_view type) {
  return frame && frame->find(R"("type":")" + std::string(type) + "\"") != std::string::npos;
}

// Reads `watcher` until the user's offline presence; false when none comes
// within 10 s of the frame before.
inline bool heard_offline(WsClient& watcher, std::int64_t user) {
  const auto offline = R"({"status":"offline","type":"presence","user_id":)" + std::to_string(user) + "}";
  for (auto got = watcher.receive(10s); got; got = watcher.receive(10s))
    if (*got == offline) return true;
  return false;
}

}  // namespace wrenspeak::testkit
