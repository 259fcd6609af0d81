#pragma once
// The log filter: comma-separated directives deciding, per target and level,
// whether a record is written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenspeak::log {

// Severity, most severe first; a directive's level admits every record at
// that level or a more severe one.
enum class Level { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::optional<Level> parse_level(std::string_view name);
std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct Directive {
  std::optional<std::string> target;  // none: applies to every target
  Level level = Level::trace;
};

struct Filter {
  std::vector<Directive> directives;

  // The directive with the longest target prefix of `target` decides; a
  // directive without a target decides for the rest; nothing covers: rejected.
  bool admits(Level level, std::string_view target) const noexcept;
};

// Parses the filter text. Directives that do not parse are skipped and named in
// `rejected`. An empty or absent text gives the default, errors from every target.
Filter parse_filter(std::string_view text, std::vector<std::string>* rejected = nullptr);

}  // namespace wrenspeak::log
