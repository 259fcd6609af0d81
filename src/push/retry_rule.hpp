#pragma once
// What a push service's answer means for a push, and how long to wait before
// trying again: 2xx sent; 404 and 410 the endpoint is gone; 429, 5xx and no
// answer at all (a time-out, a refused or broken connection) worth another
// try, after a backoff that doubles from one second, or after the
// Retry-After the service asked for; anything else (redirects included,
// which are never followed) a failure that another try would not change.

#include <chrono>
#include <optional>
#include <string_view>

namespace wrenspeak::push {

enum class Answer { sent, gone, retry, failed };

// `status` 0: no answer.
Answer answer_of(unsigned status);

// Tries of one push, the first included.
inline constexpr int max_tries = 5;
inline constexpr std::chrono::seconds first_backoff{1};
inline constexpr std::chrono::seconds max_backoff{60};
// A Retry-After longer than this is cut to it.
inline constexpr std::chrono::seconds max_retry_after{300};

// Retry-After as delay-seconds or an HTTP-date (RFC 9110), from `now`;
// nothing when it is neither. A date in the past is no delay.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now);

// The wait after try `tries` (1: the first) failed: the service's
// Retry-After if it gave one (capped), else the doubling backoff.
std::chrono::seconds backoff(int tries, std::optional<std::chrono::seconds> retry_after);

}  // namespace wrenspeak::push
