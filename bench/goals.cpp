// The goals' shared reading and writing of figures.

#include "goals.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace wrenspeak::bench {

namespace json = boost::json;

// Walks down one key at a time: `v` is the value last found and `at` the same value as an object,
// or null when it is something else, so a further key under a plain number ends in 0. A missing
// figure, one that is not a number and an empty path read as 0 too, so a caller that must tell
// these from a measured 0 has to look for the key itself.
double number_at(const json::object& o, std::initializer_list<const char*> path) {
  const json::object* at = &o;
  const json::value* v = nullptr;
  for (const char* key : path) {
    if (!at || !(v = at->if_contains(key))) return 0;
    at = v->if_object();
  }
  return v && v->is_number() ? v->to_number<double>() : 0;
}

json::object goal(const std::string& what, double measured, const std::string& shown, bool met) {
  return {{"goal", what}, {"measured", measured}, {"shown", shown}, {"met", met}};
}

std::string fixed(double v, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

void PartFaults::fault(const std::string& part, const std::string& what) {
  errors += (errors.empty() ? "" : "; ") + part + ": " + what;
}

void PartFaults::tail_of(const json::object& part) {
  if (const auto* t = part.if_contains("server_stderr_tail")) {
    // Each tail's first line may be cut short: the check passes over only
    // the first line of what it is given.
    std::string_view tail = t->as_string();
    // Without a newline, find gives npos, npos + 1 wraps to 0 and nothing is removed; "ed\n[x"
    // loses its first 3 characters.
    if (!tail.empty() && tail.front() != '[') tail.remove_prefix(std::min(tail.size(), tail.find('\n') + 1));
    tails += std::string(tail) + "\n";
  }
}

void PartFaults::gather(const std::string& name, const json::object& part) {
  if (const auto* e = part.if_contains("error")) fault(name, json::serialize(*e));
  tail_of(part);
}

void PartFaults::into(json::object& result) const {
  if (!errors.empty()) result["error"] = errors;
  if (!tails.empty()) result["server_stderr_tail"] = tails;
}

}  // namespace wrenspeak::bench
