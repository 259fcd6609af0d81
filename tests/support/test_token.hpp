#pragma once
// A token for a test's client: the user's, signed with the test server's
// secret, valid from now for `lifetime` seconds.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/sign_token.hpp"

namespace wrenspeak::testkit {

inline std::string token_for(std::int64_t user, std::string_view secret, std::int64_t lifetime = 3600) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return crypto::sign_token(user, now + lifetime, secret);
}

}  // namespace wrenspeak::testkit
