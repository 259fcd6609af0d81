// Feeds arbitrary bytes to the .env parser. Every entry it yields must be one
// the environment can hold: a key of the allowed form, a UTF-8 value without NUL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "startup/env_file.hpp"
#include "startup/utf8.hpp"

namespace {

bool valid_key(std::string_view key) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (key.empty() || !(letter(key[0]) || key[0] == '_')) return false;
  for (const char c : key)
    if (!(letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.')) return false;
  return true;
}

std::optional<std::string> lookup(const std::string& name) {
  // A few names resolve, one of them to text that looks like syntax.
  if (name == "A") return std::string("a b \"c\" $A ${A} \\");
  if (name == "HOME") return std::string("/h\xC3\xA9");
  if (name == "E") return std::string();
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto entries = wrenspeak::startup::parse_env_file(text, lookup);
  for (const auto& entry : entries) {
    if (!valid_key(entry.key)) std::abort();
    if (entry.value.find('\0') != std::string::npos) std::abort();
    if (!wrenspeak::startup::is_valid_utf8(entry.value)) std::abort();
  }
  // Parsing is a pure function of its input.
  if (wrenspeak::startup::parse_env_file(text, lookup).size() != entries.size()) std::abort();
  return 0;
}
