// Feeds arbitrary bytes to the log filter parser. The result must never be
// empty, every kept directive must survive being written out and read back,
// and looking records up must be safe for any target.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "logging/filter.hpp"

namespace {

using wrenspeak::log::Filter;
using wrenspeak::log::Level;

std::string write_out(const Filter& filter) {
  std::string text;
  for (const auto& d : filter.directives) {
    if (!text.empty()) text += ',';
    if (d.target) text += *d.target + "=";
    text += wrenspeak::log::level_name(d.level);
  }
  return text;
}

bool same(const Filter& a, const Filter& b) {
  if (a.directives.size() != b.directives.size()) return false;
  for (std::size_t i = 0; i < a.directives.size(); ++i)
    if (a.directives[i].target != b.directives[i].target ||
        a.directives[i].level != b.directives[i].level)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> rejected;
  const auto filter = wrenspeak::log::parse_filter(text, &rejected);

  if (filter.directives.empty()) std::abort();
  for (const auto& d : filter.directives)
    if (d.target && d.target->empty()) std::abort();
  for (const auto& r : rejected)
    if (r.empty()) std::abort();

  std::vector<std::string> again;
  if (!same(wrenspeak::log::parse_filter(write_out(filter), &again), filter) || !again.empty())
    std::abort();

  constexpr Level levels[] = {Level::error, Level::warn, Level::info, Level::debug, Level::trace};
  const std::string_view targets[] = {"", "wrenspeak_server", "wrenspeak_server::crypto", text};
  for (const auto target : targets) {
    bool admitted_before = true;
    for (const auto level : levels) {
      // A filter never admits a record while rejecting a more severe one.
      const bool admitted = filter.admits(level, target);
      if (admitted && !admitted_before) std::abort();
      admitted_before = admitted;
    }
    if (filter.admits(Level::off, target)) std::abort();
  }
  return 0;
}
