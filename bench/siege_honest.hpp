#pragma once
// The siege's honest load: pairs of users, each end sending to the other on
// a fixed schedule whatever the server answers (open loop), each message
// timed from when it was due; at the end each catches up with `sync`, and
// what they sent, got and lost is counted.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "load.hpp"
#include "siege.hpp"
#include "siege_roles.hpp"

namespace wrenspeak::bench::siege_detail {

// What one honest client sent and got, for the loss count.
struct HonestState {
  std::vector<std::int64_t> acked;   // its messages the server acknowledged (all to its peer)
  std::vector<std::int64_t> live;    // message ids that reached it live
  std::vector<std::int64_t> synced;  // ... through the final sync
  bool synced_all = false;
  bool closed = false;
  Clock::time_point closed_at;
  int close_code = 0;
};

// The honest clients of one generator thread: both ends of its pairs, each
// sending to the other on a fixed schedule whatever the server answers
// (open loop), each message timed from when it was due.
class HonestLoop : public Listener {
 public:
  HonestLoop(asio::io_context& loop, const SiegeOptions& o, std::vector<HonestState>& states)
      : timer_(loop), o_(o), states_(states) {}

  std::vector<Client*> clients;
  std::atomic<std::size_t> ready{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::int64_t> outstanding{0};  // messages not yet answered
  std::atomic<std::size_t> synced{0};        // clients whose final sync is complete
  std::atomic<std::size_t> closed{0};        // clients the server closed

  // Loop thread; read once the loops have stopped or through Loops::on_each.
  std::uint64_t offered = 0;
  std::uint64_t errors = 0;
  std::uint64_t presence = 0;
  std::map<std::string, std::uint64_t> error_texts;
  std::vector<std::pair<std::int64_t, std::int64_t>> samples;  // (due, forward latency) in ns
  std::vector<std::pair<std::int64_t, std::int64_t>> acks;     // (due, until message_sent) in ns

  void open_all(const tcp::endpoint& server, const std::string& secret, Registry& registry);
  void begin(Clock::time_point start, Clock::time_point end);
  // Each client still connected catches up from `cursor` (the run's first
  // message less one), page after page.
  void begin_sync(std::int64_t cursor);

  void on_open(Client& c, bool ok) override;
  void on_message(Client& c, std::string_view text) override;
  void on_close(Client& c) override;

 private:
  enum class Phase { opening, sending, syncing };

  static std::string sync_request(std::int64_t cursor) {
    return R"({"type":"sync","message_id":)" + std::to_string(cursor) + "}";
  }

  void launch();
  void tick();
  void send_one(Client& c, Clock::time_point due);

  asio::steady_timer timer_;
  const SiegeOptions& o_;
  std::vector<HonestState>& states_;
  tcp::endpoint server_;
  const std::string* secret_ = nullptr;
  Registry* registry_ = nullptr;
  std::size_t next_ = 0;
  Phase phase_ = Phase::opening;
  Clock::time_point start_, end_;
  double rate_ = 0;
  std::uint64_t issued_ = 0;
};

// A client that did not finish its sync on its own connection (the server
// closed it, or its pages did not come) catches up on a fresh one, from
// `cursor`, page after page. The messages it gets go to `state.synced`; an
// empty string is success, else why it could not.
std::string catch_up_on_a_fresh_connection(std::uint16_t port, std::int64_t user, const std::string& secret,
                                           std::int64_t cursor, HonestState& state);

}  // namespace wrenspeak::bench::siege_detail
