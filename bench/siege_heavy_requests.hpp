#pragma once
// The heavy requests: connections of one account asking, each one request
// at a time and the next as soon as the last is answered, for its roster, a
// sync from the start, and a contact added and removed in turn. Past
// MAX_CONNECTIONS_PER_USER the oldest of them are to be replaced; the rest
// are to be held to the request rate (refused, not served faster), and
// contact_add refused once CONTACT_ADDS_PER_HOUR is used up.

#include <boost/json/object.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "siege_attackers.hpp"
#include "siege_ends.hpp"

namespace wrenspeak::bench::siege_detail {

class HeavyRequests : public Conduct {
 public:
  // `contact`: the other account it adds and removes.
  explicit HeavyRequests(std::int64_t contact) : contact_(contact) {}

  void authenticated(Raw& raw) override { next(raw); }
  void text(Raw& raw, std::string_view type, std::string_view payload) override;
  boost::json::object figures() const override;

 private:
  enum Kind : std::size_t { roster, sync, contact_add, contact_remove, kinds };
  void next(Raw& raw);

  const std::int64_t contact_;
  std::size_t turn_ = 0;
  std::optional<Kind> waiting_;  // the request sent and not yet answered
  std::array<std::uint64_t, kinds> sent_{}, answered_{}, refused_{}, failed_{};
  std::map<std::string, std::uint64_t> errors_;  // other error answers, "kind: text"
};

// The class's figures into `c`, and whether it ended as meant: the
// connections past `per_user` replaced (and let go), the others not cut by
// anything but the request rate, and requests refused. The contacts added
// are shown against `adds_per_hour` (the run is shorter than the hour).
bool judge_heavy_requests(boost::json::object& c, const std::vector<Outcome>& each, std::size_t per_user,
                          std::size_t adds_per_hour);

}  // namespace wrenspeak::bench::siege_detail
