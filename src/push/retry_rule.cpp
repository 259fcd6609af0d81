// The push service's answers and the waits between tries (see retry_rule.hpp).

#include "push/retry_rule.hpp"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

namespace wrenspeak::push {

Answer answer_of(unsigned status) {
  if (status >= 200 && status < 300) return Answer::sent;
  if (status == 404 || status == 410) return Answer::gone;
  if (status == 0 || status == 429 || (status >= 500 && status < 600)) return Answer::retry;
  return Answer::failed;
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // The empty value is gone by here; all_of would accept it, and stoll would throw on it. At most
  // nine digits reach stoll, so 999999999 is the largest number it converts.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More digits than any wait worth keeping: the cap applies anyway.
    if (value.size() > 9) return max_retry_after * 1000;
    return std::chrono::seconds(std::stoll(std::string(value)));
  }
  // IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT", the form senders must use.
  const std::string text(value);
  std::tm tm{};
  // strptime needs the terminated copy, and the end check turns away text after "GMT". timegm then
  // reads the fields as UTC, whatever the server's time zone.
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(::timegm(&tm));
  if (at <= now) return std::chrono::seconds(0);
  // Fractions are cut: a date 29.6 s ahead gives 29 s.
  return std::chrono::duration_cast<std::chrono::seconds>(at - now);
}

// Tries 1, 2 and 3 give 1, 2 and 4 s; try 7 would give 64 s and is cut to 60. The clamp keeps the
// shift within 0 to 30, so a large count cannot overflow it.
std::chrono::seconds backoff(int tries, std::optional<std::chrono::seconds> retry_after) {
  if (retry_after) return std::min(*retry_after, max_retry_after);
  const int doublings = std::clamp(tries - 1, 0, 30);
  const auto wait = first_backoff * (std::int64_t{1} << doublings);
  return std::min<std::chrono::seconds>(wait, max_backoff);
}

}  // namespace wrenspeak::push
