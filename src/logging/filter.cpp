/*
 * Parses a comma-separated filter text into directives and decides whether a message of a given
 * level and target is logged. parse_filter splits and trims the items, reads each as a level, a
 * target or target=level, and collects what it cannot read. Filter::admits then picks one
 * directive per message: the longest matching target prefix, or else the directive without a
 * target.
 */
#include "logging/filter.hpp"

#include <algorithm>
#include <cctype>

namespace wrenspeak::log {
namespace {

// Returns a view into the same text. The casts matter here and below, because the cctype functions
// are undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

}  // namespace

// Expects trimmed input and whole names: "Warn" is accepted, "warning" is not.
std::optional<Level> parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"off", Level::off},   {"error", Level::error}, {"warn", Level::warn},
      {"info", Level::info}, {"debug", Level::debug}, {"trace", Level::trace}};
  for (const auto& [text, level] : names)
    if (equals_ignoring_case(name, text)) return level;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
    case Level::off: break;
  }
  return "OFF";
}

// With "warn,db=info,db::pool=trace", target "db::pool" uses trace, "db::x" uses info and "http"
// uses warn. The prefix is plain text, so "db" also matches "dbx".
bool Filter::admits(Level level, std::string_view target) const noexcept {
  const Directive* best = nullptr;
  std::size_t best_length = 0;
  const Directive* fallback = nullptr;
  for (const auto& d : directives) {
    if (!d.target) {
      fallback = &d;
      continue;
    }
    // On equal length >= lets the later directive win, just as the last directive without a target
    // replaces earlier ones.
    if (target.starts_with(*d.target) && (!best || d.target->size() >= best_length)) {
      best = &d;
      best_length = d.target->size();
    }
  }
  if (!best) best = fallback;
  // With no match and no fallback nothing is logged, not even errors.
  return best && level != Level::off && static_cast<int>(level) <= static_cast<int>(best->level);
}

Filter parse_filter(std::string_view text, std::vector<std::string>* rejected) {
  Filter filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;

    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried first, so a bare "info" is a level; a target of that name needs the form
      // "info=debug".
      if (auto level = parse_level(item)) {
        filter.directives.push_back({std::nullopt, *level});
      } else if (valid_target(item)) {
        // A bare target admits everything up to trace.
        filter.directives.push_back({std::string(item), Level::trace});
      } else if (rejected) {
        rejected->emplace_back(item);
      }
      continue;
    }
    const auto target = trim(item.substr(0, eq));
    // The split is at the first '=', so "a=b=debug" looks for a level named "b=debug" and is
    // rejected.
    const auto level = parse_level(trim(item.substr(eq + 1)));
    if (level && valid_target(target)) {
      filter.directives.push_back({std::string(target), *level});
    } else if (rejected) {
      rejected->emplace_back(item);
    }
  }
  // Empty or wholly rejected text falls back to errors only; "off" counts as a directive and is
  // kept.
  if (filter.directives.empty()) filter.directives.push_back({std::nullopt, Level::error});
  return filter;
}

}  // namespace wrenspeak::log
