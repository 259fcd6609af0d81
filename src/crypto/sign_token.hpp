#pragma once
// Issues tokens of the kind verify_token accepts. The server itself never
// issues tokens; this serves the token tool and the tests.

#include <cstdint>
#include <string>
#include <string_view>

namespace wrenspeak::crypto {

// Header {"alg":"HS256","typ":"JWT"}, payload {"sub":user_id,"exp":exp},
// signed with HMAC-SHA-256 under `secret`.
std::string sign_token(std::int64_t user_id, std::int64_t exp, std::string_view secret);

}  // namespace wrenspeak::crypto
