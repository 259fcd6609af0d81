#pragma once
// Verification of the HS256-signed compact JSON Web Tokens that clients
// present to authenticate.

#include <cstdint>
#include <optional>
#include <string_view>

namespace wrenspeak::crypto {

// The token's "sub" when the token carries exactly three segments, its third
// segment is the unpadded base64url HMAC-SHA-256 of the first two under
// `secret`, its payload is a JSON object with integer "exp" and "sub", and
// "exp" is not before the current second. Empty otherwise; the caller learns
// no reason. A wrong segment count, a signature mismatch and an expired token
// are logged at Warn under the crypto target; the token and the secret never
// reach a log line.
std::optional<std::int64_t> verify_token(std::string_view token, std::string_view secret);

// The same with an explicit current time, in whole Unix seconds.
std::optional<std::int64_t> verify_token(std::string_view token, std::string_view secret,
                                         std::int64_t now_unix_seconds);

}  // namespace wrenspeak::crypto
