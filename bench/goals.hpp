#pragma once
// What the scenario sets judged against goals share: a figure read out of a
// part's JSON, a goal's row, a number as the goals show it, and the parts'
// faults and server logs gathered where the run's check looks for them.

#include <boost/json/object.hpp>

#include <initializer_list>
#include <string>

namespace wrenspeak::bench {

// The number at `path` (objects inside objects); 0 where there is none.
double number_at(const boost::json::object& o, std::initializer_list<const char*> path);

boost::json::object goal(const std::string& what, double measured, const std::string& shown, bool met);

// `v` with `digits` decimals.
std::string fixed(double v, int digits);

// The faults of a run's parts ("error") and their servers' standard error
// ("server_stderr_tail"), put into the run's result as one of each.
struct PartFaults {
  std::string errors, tails;
  void fault(const std::string& part, const std::string& what);
  void tail_of(const boost::json::object& part);
  // Both of a part, its fault named after it.
  void gather(const std::string& name, const boost::json::object& part);
  void into(boost::json::object& result) const;
};

}  // namespace wrenspeak::bench
