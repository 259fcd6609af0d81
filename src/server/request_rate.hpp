#pragma once
// A connection's request rate: a token bucket of `burst` requests that
// refills at `rate` a second. A request may be held to the top of the bucket:
// it is refused when taking it would leave less than `floor`. A connection
// whose requests keep being refused (no second without a refusal) for
// `rate_close_after` is to be closed.

#include <algorithm>
#include <chrono>

#include "server/limits.hpp"

namespace wrenspeak::server {

class RequestRate {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { allowed, refused, close };

  Verdict take(Clock::time_point now, double rate, double burst, double cost = 1, double floor = 0) {
    if (rate <= 0) return Verdict::allowed;
    burst = std::max(burst, 1.0);
    if (!started_) {
      started_ = true;
      tokens_ = burst;
    } else {
      tokens_ = std::min(burst, tokens_ + rate * std::chrono::duration<double>(now - refilled_).count());
    }
    refilled_ = now;
    if (tokens_ - std::min(cost, burst) >= std::max(0.0, floor)) {
      tokens_ -= std::min(cost, burst);
      return Verdict::allowed;
    }
    // A second without a refusal ends an episode of going over the rate.
    if (!over_ || now - last_refused_ > std::chrono::seconds(1)) {
      over_ = true;
      over_since_ = now;
    }
    last_refused_ = now;
    return now - over_since_ >= rate_close_after ? Verdict::close : Verdict::refused;
  }

  // A cost found once the request was carried out: the bucket may go below
  // empty, and the requests after wait until it has refilled.
  void charge(double cost) { tokens_ -= cost; }
  // How long until the bucket is out of debt, at `rate` a second (0 when
  // it is not in debt).
  double owed_seconds(Clock::time_point now, double rate) const {
    if (rate <= 0 || !started_) return 0;
    const double tokens = tokens_ + rate * std::chrono::duration<double>(now - refilled_).count();
    return tokens < 0 ? -tokens / rate : 0;
  }

 private:
  bool started_ = false;
  bool over_ = false;
  double tokens_ = 0;
  Clock::time_point refilled_;
  Clock::time_point over_since_;
  Clock::time_point last_refused_;
};

}  // namespace wrenspeak::server
