// The flood sender: the one authenticated user whose connections flood the
// non-readers, each on a schedule of its own below the request rate.

#include "siege_attackers.hpp"

namespace wrenspeak::bench::siege_detail {

using namespace std::chrono_literals;

// Large messages to the non-readers in turn at a fixed rate below
// RATE_LIMIT (it is not the one meant to be stopped), each non-reader until
// the log says the server ended it or it got its share.
void Raw::pace() {
  if (done_) return;
  const auto& targets = attack_->non_readers;
  const auto now = Clock::now();
  const auto due = static_cast<std::uint64_t>(seconds_between(flood_started_, now) * attack_->flood_rate);
  // Only atomics of the targets are read here: they live on other threads.
  auto takes = [&](std::size_t i) { return !targets[i]->ended_in_log && flood_sent[i] < attack_->flood_cap; };
  while (issued_ < due && pending_.size() < 4) {
    std::size_t pick = targets.size();
    for (std::size_t k = 0; k < targets.size() && pick == targets.size(); ++k) {
      const auto i = (next_target_ + k) % targets.size();
      if (takes(i) && targets[i]->ready) pick = i;
    }
    if (pick == targets.size()) break;
    next_target_ = (pick + 1) % targets.size();
    ++flood_sent[pick];
    ++issued_;
    push(attack_->to_non_reader[pick]);
  }
  // Time spent waiting (for a target to authenticate, for the server to
  // read) is not made up for later with a burst over the request rate.
  if (issued_ < due) {
    flood_started_ = now;
    issued_ = 0;
  }
  bool left = false;
  for (std::size_t i = 0; i < targets.size(); ++i) left = left || takes(i);
  if (!left) return;  // every non-reader is done with
  timer_.expires_after(5ms);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) pace();
  });
}

}  // namespace wrenspeak::bench::siege_detail
