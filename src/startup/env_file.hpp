#pragma once
// The optional .env file merged into the process environment at start-up.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenspeak::startup {

struct EnvEntry {
  std::string key;
  std::string value;
};

// Looks up a variable for $VAR / ${VAR} substitution; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Parses .env text line by line and stops at the first malformed line; the
// entries before it are kept. `lookup` gives the process environment's value of
// a variable for substitution; when it has none, the value the variable first
// got earlier in the file is used (that is the one the environment ends up
// holding), else nothing. Lines that are not valid UTF-8 or contain a NUL byte
// count as malformed, since they cannot become environment values.
std::vector<EnvEntry> parse_env_file(std::string_view text, const EnvLookup& lookup);

// Finds ".env" (a regular file) in the working directory or its nearest parent
// that has one, parses it and sets every variable that the environment does not
// already hold with a valid UTF-8 value. Ignores every failure.
void load_env_file();

// The value of an environment variable, or nullopt when it is unset or not
// valid UTF-8.
std::optional<std::string> environment_value(const std::string& name);

}  // namespace wrenspeak::startup
