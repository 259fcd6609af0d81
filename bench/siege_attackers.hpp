#pragma once
// The siege's attacking connections: raw TCP speaking just enough WebSocket
// to do what a WebSocket library would not (never upgrade, never read,
// write without waiting for answers), the frames they share, and the loops
// that start them a few at a time.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "load.hpp"
#include "siege_roles.hpp"

namespace wrenspeak::bench::siege_detail {

class Raw;

// What an attacker that waits for its answers does once authenticated (the
// heavy requests, the self-syncer): told of each text frame the server
// sends it, it writes through its connection. Its loop thread only.
class Conduct {
 public:
  virtual ~Conduct() = default;
  virtual void authenticated(Raw& raw) = 0;
  // A text frame, its "type" member read (auth_success goes to authenticated()).
  virtual void text(Raw& raw, std::string_view type, std::string_view payload) = 0;
  // What it did, in numbers that add up over a class's connections.
  virtual boost::json::object figures() const = 0;
};

// What the attackers share: the server, frames built once (masked once and
// written again and again, so that the generator's cost stays small beside
// the server's) and the non-readers the flood sender aims at.
struct Attack {
  tcp::endpoint server;
  std::string secret;
  Registry* registry = nullptr;
  std::string upgrade;
  std::shared_ptr<const std::string> auth_flood;      // auth frames with badly signed tokens
  std::shared_ptr<const std::string> presence_flood;  // presence frames, away and online in turn
  std::shared_ptr<const std::string> syncs;           // {"type":"sync","message_id":0} frames
  std::shared_ptr<const std::string> big;             // one large message to the big client itself
  std::vector<Raw*> non_readers;
  std::vector<std::shared_ptr<const std::string>> to_non_reader;  // one flood message for each
  double flood_rate = 5;
  std::size_t flood_cap = 0;  // messages to each non-reader at most
};

// Text frames, masked once, one after the other.
std::shared_ptr<const std::string> frames_of(const std::vector<std::string>& texts);
// How a socket's error shows in the figures: "eof", "reset", ...
std::string describe(const boost::system::error_code& ec);

// One attacking connection on raw TCP, speaking just enough WebSocket to do
// what a WebSocket library would not: never upgrade, never read, write
// without waiting for answers.
class Raw {
 public:
  Raw(asio::io_context& loop, Role role, std::size_t index, std::int64_t user, asio::ip::address source)
      : role(role), index(index), user(user), source(source), socket_(loop), timer_(loop),
        // The crowds read an upgrade answer and a close frame at most; the
        // connection crowd, presence frames besides.
        chunk_(role == Role::silent || role == Role::unauthenticated ? 1024
               : role == Role::connection_crowd                      ? 4096
                                                                     : 65536) {}

  const Role role;
  const std::size_t index;
  const std::int64_t user;
  const asio::ip::address source;

  // What this end saw (loop thread; read once the loops have stopped).
  Clock::time_point opened_at{};
  Clock::time_point upgraded_at{};
  Clock::time_point seen_end_at{};
  std::string failure;   // why it never began its attack
  std::string seen_end;  // how the server's end showed here: "close 1008", "eof", ...
  Clock::time_point authenticated_at{};
  std::uint64_t frames = 0, errors = 0, limited = 0, acked = 0, bytes_written = 0, bytes_received = 0;
  std::map<std::string, std::uint64_t> error_texts;
  std::vector<std::size_t> flood_sent;  // the flood sender: messages sent to each non-reader
  std::string tcp_state_at_stop;
  std::string local;                      // "address:port", as the server sees it
  std::atomic<bool> ready{false};         // attacking
  std::atomic<bool> ended_in_log{false};  // the server logged its end
  std::unique_ptr<Conduct> conduct;       // set before start(), for the kinds that wait for answers

  void start(Attack& attack, std::function<void()> settled);
  // The end of the run: drops the connection.
  void stop();

  // For its conduct: one text frame, queued behind what is queued.
  void send_text(std::string_view text);
  // ... frames built beforehand.
  void send_frames(std::shared_ptr<const std::string> frames);
  // `then` after `wait`, unless the connection is gone by then (one such
  // wait at a time).
  void after(Clock::duration wait, std::function<void()> then);

 private:
  void settle();
  void fail(const std::string& why);
  // The server ended the connection (as seen here).
  void ended(const std::string& how);
  std::string tcp_state();
  void read_raw();
  void read_head();
  void read_frames();
  void parse();
  void frame(unsigned opcode, std::string_view payload);
  void text(std::string_view payload);
  void authenticated();
  // The flood sender's schedule (siege_flood_sender.cpp).
  void pace();
  void push(std::shared_ptr<const std::string> bytes);
  // One write at a time: queued frames first, then the flood, if any, again
  // and again.
  void write_next();

  tcp::socket socket_;
  asio::steady_timer timer_;
  Attack* attack_ = nullptr;
  std::function<void()> settled_;
  std::vector<char> chunk_;
  std::string in_;
  bool reading_ = true;
  bool writing_ = false;
  bool done_ = false;
  std::deque<std::shared_ptr<const std::string>> pending_;
  std::shared_ptr<const std::string> flood_;
  Clock::time_point flood_started_;
  std::uint64_t issued_ = 0;
  std::size_t next_target_ = 0;
};

// Starts one generator thread's attackers, a limited number at a time
// (each once it has connected, upgraded or authenticated, as its kind goes).
class AttackLoop {
 public:
  std::vector<Raw*> raws;
  std::atomic<std::size_t> settled{0};
  void start(Attack& attack, std::size_t at_once) {
    attack_ = &attack;
    for (std::size_t k = 0; k < at_once; ++k) launch();
  }

 private:
  void launch() {
    if (next_ >= raws.size()) return;
    Raw* r = raws[next_++];
    r->start(*attack_, [this] {
      ++settled;
      launch();
    });
  }
  Attack* attack_ = nullptr;
  std::size_t next_ = 0;
};

}  // namespace wrenspeak::bench::siege_detail
