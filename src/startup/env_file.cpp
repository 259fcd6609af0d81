#include "startup/env_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unordered_map>

#include "startup/utf8.hpp"

namespace wrenspeak::startup {
namespace {

unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Byte length of the Unicode whitespace character that starts `s`, or 0.
std::size_t whitespace_length(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char b0 = byte_at(s, 0);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2 && s.size() >= 2) {
    const unsigned char b1 = byte_at(s, 1);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;  // NEL, NO-BREAK SPACE
  }
  if (s.size() < 3) return 0;
  const unsigned char b1 = byte_at(s, 1);
  const unsigned char b2 = byte_at(s, 2);
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xE2) {
    // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;
    return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
  }
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

void skip_whitespace(std::string_view& s) {
  while (const auto n = whitespace_length(s)) s.remove_prefix(n);
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_key_start(char c) { return is_letter(c) || c == '_'; }
bool is_key_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '.'; }
// A bare $NAME reference is a run of letters and digits only, so "$HOST_1"
// reads HOST followed by the text "_1"; ${...} takes anything up to the brace.
bool is_name_char(char c) { return is_letter(c) || is_digit(c); }

std::optional<std::string> take_key(std::string_view& s) {
  if (s.empty() || !is_key_start(s.front())) return std::nullopt;
  std::size_t n = 1;
  while (n < s.size() && is_key_char(s[n])) ++n;
  std::string key(s.substr(0, n));
  s.remove_prefix(n);
  return key;
}

bool take_equals(std::string_view& s) {
  if (s.empty() || s.front() != '=') return false;
  s.remove_prefix(1);
  return true;
}

using Resolve = std::function<std::string(const std::string&)>;

// The value part of a line, read character by character; nullopt when malformed.
std::optional<std::string> parse_value(std::string_view v, const Resolve& resolve) {
  enum class Quote { none, single, twin };
  Quote quote = Quote::none;
  std::string out;
  std::size_t i = 0;
  while (i < v.size()) {
    const char c = v[i];
    if (quote == Quote::single) {  // taken literally
      if (c == '\'')
        quote = Quote::none;
      else
        out += c;
      ++i;
      continue;
    }
    if (c == '\\') {
      // A backslash at the very end escapes nothing and is dropped.
      if (i + 1 == v.size()) break;
      const char escaped = v[i + 1];
      switch (escaped) {
        case '\\':
        case '\'':
        case '"':
        case '$':
        case ' ': out += escaped; break;
        case 'n': out += '\n'; break;
        default: return std::nullopt;
      }
      i += 2;
      continue;
    }
    if (c == '$') {
      if (i + 1 < v.size() && v[i + 1] == '{') {
        const auto close = v.find('}', i + 2);
        if (close == std::string_view::npos) return std::nullopt;
        out += resolve(std::string(v.substr(i + 2, close - i - 2)));
        i = close + 1;
        continue;
      }
      std::size_t end = i + 1;
      while (end < v.size() && is_name_char(v[end])) ++end;
      out += resolve(std::string(v.substr(i + 1, end - i - 1)));
      i = end;  // the character after the name is read normally
      continue;
    }
    if (quote == Quote::twin) {
      if (c == '"')
        quote = Quote::none;
      else
        out += c;
      ++i;
      continue;
    }
    if (c == '\'') {
      quote = Quote::single;
    } else if (c == '"') {
      quote = Quote::twin;
    } else if (c == ' ' || c == '\t') {
      // The first blank ends an unquoted value; only blanks and a comment may follow.
      const auto next = v.find_first_not_of(" \t", i);
      if (next != std::string_view::npos && v[next] != '#') return std::nullopt;
      return out;
    } else {
      out += c;
    }
    ++i;
  }
  if (quote != Quote::none) return std::nullopt;
  return out;
}

enum class LineKind { blank, entry, malformed };

LineKind parse_line(std::string_view line, EnvEntry& entry, const Resolve& resolve) {
  skip_whitespace(line);
  if (line.empty() || line.front() == '#') return LineKind::blank;

  auto key = take_key(line);
  if (!key) return LineKind::malformed;
  skip_whitespace(line);
  if (!take_equals(line)) {
    // "export" is either a prefix or, followed by "=", a key of its own.
    if (*key != "export") return LineKind::malformed;
    key = take_key(line);
    if (!key) return LineKind::malformed;
    skip_whitespace(line);
    if (!take_equals(line)) return LineKind::malformed;
  }
  skip_whitespace(line);

  std::string value;
  if (!line.empty() && line.front() != '#') {
    auto parsed = parse_value(line, resolve);
    if (!parsed) return LineKind::malformed;
    value = std::move(*parsed);
  }
  entry = EnvEntry{std::move(*key), std::move(value)};
  return LineKind::entry;
}

// The nearest ".env" regular file from the working directory upwards.
std::optional<std::filesystem::path> find_env_file() {
  std::error_code error;
  auto dir = std::filesystem::current_path(error);
  if (error || dir.empty()) return std::nullopt;
  while (true) {
    const auto candidate = dir / ".env";
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0) {
      if (S_ISREG(info.st_mode)) return candidate;
    } else if (errno != ENOENT) {
      return std::nullopt;
    }
    auto parent = dir.parent_path();
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = std::move(parent);
  }
}

}  // namespace

std::vector<EnvEntry> parse_env_file(std::string_view text, const EnvLookup& lookup) {
  std::vector<EnvEntry> entries;
  // The first value each key got: later duplicates never reach the environment.
  std::unordered_map<std::string, std::string> earlier;
  const Resolve resolve = [&](const std::string& name) -> std::string {
    if (lookup) {
      if (auto value = lookup(name)) return std::move(*value);
    }
    if (const auto found = earlier.find(name); found != earlier.end()) return found->second;
    return {};
  };

  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(lf + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (line.find('\0') != std::string_view::npos || !is_valid_utf8(line)) break;

    EnvEntry entry;
    const auto kind = parse_line(line, entry, resolve);
    if (kind == LineKind::malformed) break;
    if (kind == LineKind::entry) {
      earlier.try_emplace(entry.key, entry.value);
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::optional<std::string> environment_value(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) return std::nullopt;
  const char* value = std::getenv(name.c_str());
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

void load_env_file() {
  try {
    const auto path = find_env_file();
    if (!path) return;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return;

    for (const auto& entry : parse_env_file(text, environment_value)) {
      if (environment_value(entry.key)) continue;  // the environment wins
      ::setenv(entry.key.c_str(), entry.value.c_str(), 1);
    }
  } catch (...) {
    // The file is optional; nothing about it may stop start-up.
  }
}

}  // namespace wrenspeak::startup
