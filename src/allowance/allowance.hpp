#pragma once
// How often one user may do something costly to others over a period,
// whatever connections or processes it uses: at most `limit` times in any
// window of `window`. A contact addition is one (each shows the added
// user's name to whoever adds it). One process keeps the count itself;
// several on one Redis share it there.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace wrenspeak::allowance {

class Allowance {
 public:
  virtual ~Allowance() = default;
  // True when the user may do it once more now (to `of`, when what is
  // counted is per pair, such as a claim of another user's keys), counting
  // this time; false (counting nothing) when it has done it `limit` times
  // within the window.
  virtual boost::asio::awaitable<bool> take(std::int64_t user, std::int64_t of = 0) = 0;
};

}  // namespace wrenspeak::allowance
