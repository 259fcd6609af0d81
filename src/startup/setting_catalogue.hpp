#pragma once
// Every setting the server reads from its environment, with its default and
// one line of meaning: what --help and the manual page list.

#include <span>
#include <string_view>

namespace wrenspeak::startup {

struct Setting {
  std::string_view name;
  // As an operator reads it: the value used when the variable is unset,
  // "unset" for a feature that stays off, "auto", or "required".
  std::string_view default_value;
  // One line of at most 74 characters: --help indents it by six.
  std::string_view meaning;
};

// In the order the README's settings table gives them.
std::span<const Setting> setting_catalogue();

}  // namespace wrenspeak::startup
