#pragma once
// The clients of the failover parts: senders that give every message a
// client_id and send it again under the same one on an error or silence
// (reconnecting when the connection went), a recipient that reads live,
// a catch-up with "sync" from 0, and the check that every acknowledged
// message is stored once and comes back in a sync without a gap.

#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.hpp"
#include "scenarios.hpp"

namespace wrenspeak::bench {

struct Ack {
  std::string client_id;
  std::int64_t message_id = 0;
  Clock::time_point attempted;  // the attempt that was answered
  Clock::time_point acked;
};

// One user sending to another, one message in flight, on a thread of its
// own, until stop().
class ResendingSender {
 public:
  ResendingSender(std::uint16_t port, std::int64_t user, std::int64_t to, std::string secret, std::string tag,
                  Seconds silence);
  ~ResendingSender();
  void start();
  // Stops making new messages; the one in flight is sent until answered,
  // at most for `grace`. Several senders: ask each, then join each.
  void ask_to_stop(Seconds grace);
  void join();
  void stop(Seconds grace) {
    ask_to_stop(grace);
    join();
  }

  std::atomic<std::uint64_t> acked{0};
  // After stop().
  std::vector<Ack> acks;
  std::uint64_t attempts = 0, errors = 0, silences = 0, reconnects = 0, given_up = 0;
  std::string first_error;

 private:
  void run();
  std::uint16_t port_;
  std::int64_t user_, to_;
  std::string secret_, tag_;
  Seconds silence_;
  std::atomic<bool> stopping_{false};
  Clock::time_point give_up_at_;
  std::mutex give_up_mutex_;
  std::thread thread_;
};

// A user reading live on one process, reconnecting when dropped.
class LiveReceiver {
 public:
  struct Received {
    std::string client_id;
    Clock::time_point sent;  // from the body
    Clock::time_point received;
  };
  LiveReceiver(std::uint16_t port, std::int64_t user, std::string secret);
  ~LiveReceiver();
  // Whether it is authenticated (waits up to 10 s).
  bool ready();
  void stop();
  // The first message received after `t` that was sent after `t`.
  std::optional<Received> first_sent_after(Clock::time_point t);
  std::vector<Received> all();
  std::uint64_t reconnects = 0;

 private:
  void run();
  std::uint16_t port_;
  std::int64_t user_;
  std::string secret_;
  std::atomic<bool> stopping_{false}, ready_{false};
  std::mutex mutex_;
  std::vector<Received> received_;
  std::thread thread_;
};

// Every acknowledged message stored once (rows of the receiver counted by
// client_id, each acknowledged one there with the id it was acknowledged
// with), and a sync from 0 that returns exactly the stored ids in order.
// `rows` reads "id:client_id,..." of the receiver's messages in id order.
boost::json::object check_stored_and_synced(const std::vector<Ack>& acks, const std::string& rows,
                                            std::uint16_t sync_port, std::int64_t receiver,
                                            const std::string& secret);

}  // namespace wrenspeak::bench
