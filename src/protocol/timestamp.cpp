/*
 * Formats a system clock time as UTC text with an explicit offset. The time is split into whole
 * days, the seconds within the day and the nanoseconds left over, and the parts are written one
 * after another through a moving pointer into a fixed buffer.
 */
#include "protocol/timestamp.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace wrenspeak::protocol {
namespace {

// Needs a value from 0 to 99 and writes no terminator.
void append_two_digits(char* at, unsigned value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
  // floor rounds towards the past, so the remainder stays within 0 to 999999999 before 1970 too:
  // -0.25 s becomes second -1 and 750000000 ns, written as 1969-12-31T23:59:59.750+00:00.
  const auto seconds_part = floor<seconds>(since_epoch);
  const auto nanos = static_cast<std::uint32_t>((since_epoch - seconds_part).count());
  const auto day = floor<days>(seconds_part);
  const year_month_day date{sys_days{day}};
  const hh_mm_ss<seconds> clock{seconds_part - day};

  // "YYYY-MM-DDTHH:MM:SS.fffffffff+00:00"
  std::array<char, 40> text{};
  char* p = text.data();
  const int y = static_cast<int>(date.year());
  if (y >= 0 && y <= 9999) {
    append_two_digits(p, static_cast<unsigned>(y / 100));
    append_two_digits(p + 2, static_cast<unsigned>(y % 100));
    p += 4;
  } else {
    p = std::to_chars(p, p + 6, y).ptr;  // outside RFC 3339; written whole
  }
  *p++ = '-';
  append_two_digits(p, static_cast<unsigned>(date.month()));
  p[2] = '-';
  append_two_digits(p + 3, static_cast<unsigned>(date.day()));
  p[5] = 'T';
  append_two_digits(p + 6, static_cast<unsigned>(clock.hours().count()));
  p[8] = ':';
  append_two_digits(p + 9, static_cast<unsigned>(clock.minutes().count()));
  p[11] = ':';
  append_two_digits(p + 12, static_cast<unsigned>(clock.seconds().count()));
  p += 14;

  if (nanos != 0) {
    std::uint32_t fraction = nanos;
    int digits = 9;
    // Takes the fewest of three, six or nine digits that lose nothing: 250000000 gives .250 and
    // 1500000 gives .001500; whole seconds get no fraction.
    if (nanos % 1'000'000 == 0) {
      fraction = nanos / 1'000'000;
      digits = 3;
    } else if (nanos % 1'000 == 0) {
      fraction = nanos / 1'000;
      digits = 6;
    }
    *p++ = '.';
    // Filled from the right, so leading zeros survive: 5 in three digits becomes 005.
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    p += digits;
  }
  for (char c : std::string_view("+00:00")) *p++ = c;
  return std::string(text.data(), p);
}

}  // namespace wrenspeak::protocol
