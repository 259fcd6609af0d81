#include "siege.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "load.hpp"
#include "support/http_client.hpp"
#include "support/raw_socket.hpp"
#include "support/ws_client.hpp"

namespace wrenspeak::bench {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// ------------------------------------------------------------------ who is who

enum class Role : int {
  honest,
  silent,
  unauthenticated,
  non_reader,
  flood_sender,
  amplifier,
  auth_flood,
  presence_flood,
  big_message,
};
constexpr std::size_t role_count = 9;

struct RoleInfo {
  const char* key;
  // The metric reason of the limit meant to end it; empty: nothing should.
  const char* expected;
};
constexpr std::array<RoleInfo, role_count> role_info{{
    {"honest", ""},
    {"silent_tcp", "handshake_timeout"},
    {"unauthenticated", "auth_timeout"},
    {"non_readers", "queue_full"},
    {"flood_sender", ""},
    {"sync_amplifiers", "idle_timeout"},
    {"auth_flood", "rate_limit"},
    {"presence_flood", "rate_limit"},
    {"big_messages", "queue_full"},
}};
const RoleInfo& info(Role r) { return role_info[static_cast<std::size_t>(r)]; }

// The reasons of wrenspeak_connections_closed_total, by the words of their
// log lines ("Connection <id> closed: <words> ...").
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> end_reasons{{
    {"no upgrade request within", "handshake_timeout"},
    {"not authenticated within", "auth_timeout"},
    {"nothing received for", "idle_timeout"},
    {"the close handshake was not finished", "close_timeout"},
    {"its outbound queue would pass", "queue_full"},
    {"over the request rate", "rate_limit"},
}};

std::string reason_of(std::string_view why) {
  for (const auto& [words, reason] : end_reasons)
    if (why.starts_with(words)) return std::string(reason);
  return "other";
}

// Every connection of the run by its address and port, as the server's log
// names its peer, so that each line of the log can be put down to whoever
// caused it.
struct Who {
  Role role = Role::honest;
  std::size_t index = 0;
  std::atomic<bool>* ended = nullptr;  // raised once the log says the server ended it
};

std::string endpoint_text(const tcp::endpoint& e) {
  return e.address().to_string() + ":" + std::to_string(e.port());
}

class Registry {
 public:
  void add(const tcp::endpoint& local, Who who) {
    std::lock_guard lock(mutex_);
    by_peer_[endpoint_text(local)] = who;
  }
  std::optional<Who> find(const std::string& peer) const {
    std::lock_guard lock(mutex_);
    const auto it = by_peer_.find(peer);
    if (it == by_peer_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Who> by_peer_;
};

// ------------------------------------------------------------------- the log

// A line of the log about one connection.
struct LogLine {
  Clock::time_point at;  // when it reached us (polled every 50 ms)
  std::string id;
  std::string reason;  // for "closed" lines: the metric's reason
  std::string text;    // the message, its connection id replaced by <id>
};

// Ids, counts and numbers replaced, so that lines of one kind add up.
std::string normalised(std::string_view message) {
  std::string out;
  std::size_t i = 0;
  while (i < message.size()) {
    std::size_t j = i;
    while (j < message.size() && std::isalnum(static_cast<unsigned char>(message[j]))) ++j;
    if (j == i) {
      out += message[i++];
      continue;
    }
    const auto word = message.substr(i, j - i);
    const bool digits = std::all_of(word.begin(), word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    const bool hex = std::all_of(word.begin(), word.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    // Connection ids, and durations in milliseconds (slow statements), vary
    // from line to line; limits and counts in the lines are kept.
    if (hex && word.size() == 8)
      out += "<id>";
    else if (digits && message.substr(j).starts_with(" ms"))
      out += "N";
    else
      out += word;
    i = j;
  }
  return out;
}

// Follows the server's log while the run goes on: which connection id is
// which peer, and every end the server logged, when it arrived.
class LogWatcher {
 public:
  LogWatcher(std::function<std::string(std::size_t)> log_from, const Registry& registry)
      : log_from_(std::move(log_from)), registry_(registry), thread_([this] { run(); }) {}
  ~LogWatcher() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    poll();
    resolve();
  }

  // After stop().
  std::uint64_t lines = 0;
  std::unordered_map<std::string, std::string> peer_of;  // connection id -> "address:port"
  std::vector<LogLine> closed;                           // "Connection <id> closed: ..."
  std::vector<LogLine> other;                            // other lines naming a connection
  std::map<std::string, std::uint64_t> warnings;         // WARN and ERROR lines, normalised

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, 50ms, [&] { return stopping_; })) {
      lock.unlock();
      poll();
      resolve();
      lock.lock();
    }
  }

  void poll() {
    auto text = log_from_(offset_);
    offset_ += text.size();
    partial_ += text;
    const auto now = Clock::now();
    std::size_t start = 0;
    for (;;) {
      const auto end = partial_.find('\n', start);
      if (end == std::string::npos) break;
      line(std::string_view(partial_).substr(start, end - start), now);
      start = end + 1;
    }
    partial_.erase(0, start);
  }

  void line(std::string_view text, Clock::time_point at) {
    ++lines;
    // "[2026-12-14T09:30:00Z INFO  wrenspeak_server::server] message"
    if (!text.starts_with('[')) return;
    const auto close = text.find("] ");
    if (close == std::string_view::npos) return;
    const auto head = text.substr(1, close - 1);
    const auto message = text.substr(close + 2);
    const bool warning = head.find(" WARN ") != std::string_view::npos || head.find(" ERROR ") != std::string_view::npos;
    if (warning) ++warnings[normalised(message)];

    auto between = [&](std::string_view from, std::string_view to) -> std::string_view {
      const auto a = message.find(from);
      if (a == std::string_view::npos) return {};
      const auto b = message.find(to, a + from.size());
      if (b == std::string_view::npos) return {};
      return message.substr(a + from.size(), b - a - from.size());
    };
    if (message.starts_with("New connection from ")) {
      const auto peer = between("New connection from ", " (id: ");
      const auto id = between(" (id: ", ")");
      if (!peer.empty() && !id.empty()) peer_of[std::string(id)] = std::string(peer);
      return;
    }
    if (message.starts_with("Connection ") && message.find(" closed: ") != std::string_view::npos) {
      const auto id = between("Connection ", " closed: ");
      const auto why = message.substr(message.find(" closed: ") + 9);
      closed.push_back({at, std::string(id), reason_of(why), normalised(message)});
      unresolved_.push_back(closed.size() - 1);
      return;
    }
    std::string_view id;
    if (message.starts_with("Connection error for ")) id = between("Connection error for ", ":");
    else if (message.starts_with("Client ")) id = between("Client ", " ");
    else if (message.starts_with("Invalid message from ")) id = between("Invalid message from ", ":");
    else if (message.starts_with("Connection task for ")) id = between("Connection task for ", " ");
    if (!id.empty()) other.push_back({at, std::string(id), "", normalised(message)});
  }

  // Raises the ended flag of each connection the log says was ended, once
  // both its accept line and its own registration are there.
  void resolve() {
    std::vector<std::size_t> left;
    for (const auto i : unresolved_) {
      const auto peer = peer_of.find(closed[i].id);
      const auto who = peer == peer_of.end() ? std::nullopt : registry_.find(peer->second);
      if (!who) {
        left.push_back(i);
        continue;
      }
      if (who->ended) who->ended->store(true);
    }
    unresolved_ = std::move(left);
  }

  std::function<std::string(std::size_t)> log_from_;
  const Registry& registry_;
  std::size_t offset_ = 0;
  std::string partial_;
  std::vector<std::size_t> unresolved_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// The far ends ("address:port") of the TCP connections a process still
// holds a descriptor for: a connection its log calls closed but that is
// still listed here was not closed. (A socket the process closed while data
// was stuck in it lingers in the kernel without a descriptor: not held.)
std::unordered_set<std::string> peers_held_by(pid_t pid) {
  std::unordered_set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::unordered_set<std::string> peers;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (!inodes.count(inode) || remote.size() != 13) continue;
    // "0100007F:1F90": the address as a little-endian word, the port as a number.
    const auto address = static_cast<std::uint32_t>(std::stoul(remote.substr(0, 8), nullptr, 16));
    const auto port = std::stoul(remote.substr(9), nullptr, 16);
    peers.insert(std::to_string(address & 0xff) + "." + std::to_string((address >> 8) & 0xff) + "." +
                 std::to_string((address >> 16) & 0xff) + "." + std::to_string(address >> 24) + ":" +
                 std::to_string(port));
  }
  return peers;
}

// -------------------------------------------------- memory and /metrics

const std::array<std::string, 14> metric_series{
    R"(wrenspeak_connections_closed_total{reason="queue_full"})",
    R"(wrenspeak_connections_closed_total{reason="handshake_timeout"})",
    R"(wrenspeak_connections_closed_total{reason="auth_timeout"})",
    R"(wrenspeak_connections_closed_total{reason="idle_timeout"})",
    R"(wrenspeak_connections_closed_total{reason="close_timeout"})",
    R"(wrenspeak_connections_closed_total{reason="rate_limit"})",
    R"(wrenspeak_connections_refused_total{reason="max_connections"})",
    R"(wrenspeak_connections_refused_total{reason="max_connections_per_ip"})",
    "wrenspeak_requests_limited_total",
    "wrenspeak_frames_dropped_total",
    "wrenspeak_connections",
    "wrenspeak_outbound_queue_bytes",
    "wrenspeak_outbound_queue_max_bytes",
    "process_resident_memory_bytes",
};

// The server's RSS every 100 ms, and /metrics once a second, each on a
// thread of its own: a scrape that hangs (the endpoint waits for a busy I/O
// thread) must not leave gaps in the memory figures.
class Sampler {
 public:
  Sampler(pid_t pid, std::uint16_t metrics_port)
      : pid_(pid), port_(metrics_port), rss_thread_([this] { sample_rss(); }), scrape_thread_([this] { scrape_often(); }) {}
  ~Sampler() { stop(); }
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_all();
    if (rss_thread_.joinable()) rss_thread_.join();
    if (scrape_thread_.joinable()) scrape_thread_.join();
  }
  // A scrape now, kept with the others.
  std::optional<std::map<std::string, double>> scrape() {
    const auto asked = Clock::now();
    const auto r = testkit::http_get(port_, "/metrics", 3s);
    std::lock_guard lock(mutex_);
    if (!r || r->status != 200) {
      failed_scrapes.push_back(asked);
      return std::nullopt;
    }
    std::map<std::string, double> values;
    for (const auto& series : metric_series)
      if (const auto v = testkit::sample_value(r->body, series)) values[series] = *v;
    scrapes.push_back({asked, values});
    return values;
  }

  // After stop().
  std::uint64_t max_rss = 0;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> rss;  // once a second
  std::vector<std::pair<Clock::time_point, std::map<std::string, double>>> scrapes;
  std::vector<Clock::time_point> failed_scrapes;

 private:
  // Sleeps until `when`; false once stopping.
  bool sleep_until(Clock::time_point when) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_until(lock, when, [&] { return stopping_; });
  }
  void sample_rss() {
    auto next = Clock::now();
    for (unsigned tick = 0;; ++tick) {
      if (const auto r = process_rss_bytes(pid_)) {
        max_rss = std::max(max_rss, *r);
        if (tick % 10 == 0) rss.emplace_back(Clock::now(), *r);
      }
      next += 100ms;
      if (!sleep_until(next)) return;
    }
  }
  void scrape_often() {
    auto next = Clock::now() + 500ms;
    while (sleep_until(next)) {
      scrape();
      next = std::max(next + 1s, Clock::now());
    }
  }
  pid_t pid_;
  std::uint16_t port_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread rss_thread_;
  std::thread scrape_thread_;
};

// ---------------------------------------------------------------- honest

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

  void open_all(const tcp::endpoint& server, const std::string& secret, Registry& registry) {
    server_ = server;
    secret_ = &secret;
    registry_ = &registry;
    for (Client* c : clients) c->listener = this;
    for (int k = 0; k < 32; ++k) launch();
  }

  void begin(Clock::time_point start, Clock::time_point end) {
    start_ = start;
    end_ = end;
    rate_ = static_cast<double>(clients.size()) * o_.rate_per_client;
    phase_ = Phase::sending;
    timer_.expires_at(start_);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) tick();
    });
  }

  // Each client still connected catches up from `cursor` (the run's first
  // message less one), page after page.
  void begin_sync(std::int64_t cursor) {
    phase_ = Phase::syncing;
    for (Client* c : clients) {
      if (c->is_open())
        c->send(sync_request(cursor));
    }
  }

  void on_open(Client& c, bool ok) override {
    if (!ok) {
      ++failed;
      return launch();
    }
    registry_->add(c.local_endpoint(), Who{Role::honest, c.index, nullptr});
    c.send(auth_request(c.user_id, *secret_));
  }

  void on_message(Client& c, std::string_view text) override {
    const auto now = Clock::now();
    auto& state = states_[c.index];
    const auto type = string_member(text, "type");
    if (!c.ready) {
      if (type == "auth_success" || type == "error") {
        c.ready = type == "auth_success";
        ++(c.ready ? ready : failed);
        if (!c.ready) c.close();
        launch();
      }
      return;
    }
    if (type == "message") {
      const auto id = integer_member(text, "message_id").value_or(0);
      if (phase_ == Phase::syncing) {
        state.synced.push_back(id);
        return;
      }
      state.live.push_back(id);
      const auto body = string_member(text, "encrypted_body");
      std::int64_t due = 0;
      const auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), due);
      if (ec == std::errc{} && due >= to_ns(start_) && due < to_ns(end_)) samples.emplace_back(due, to_ns(now) - due);
      return;
    }
    if (type == "message_sent" || (type == "error" && phase_ != Phase::syncing)) {
      if (c.sent.empty()) return;
      const auto due = to_ns(c.sent.front());
      if (due >= to_ns(start_) && due < to_ns(end_)) acks.emplace_back(due, to_ns(now) - due);
      c.sent.pop_front();
      --outstanding;
      if (type == "error") {
        ++errors;
        ++error_texts[std::string(string_member(text, "message"))];
      } else {
        state.acked.push_back(integer_member(text, "message_id").value_or(0));
      }
      return;
    }
    if (type == "sync_done") {
      if (text.find("\"more\":true") != std::string_view::npos) {
        c.send(sync_request(integer_member(text, "last_id").value_or(0)));
      } else if (!state.synced_all) {
        state.synced_all = true;
        ++synced;
      }
      return;
    }
    if (type == "error") {
      // A sync that failed: left to the final check on a fresh connection.
      ++error_texts["sync: " + std::string(string_member(text, "message"))];
      return;
    }
    if (type == "presence") ++presence;
  }

  void on_close(Client& c) override {
    if (!c.ready) {
      ++failed;
      return launch();
    }
    auto& state = states_[c.index];
    if (state.closed) return;
    state.closed = true;
    state.closed_at = Clock::now();
    state.close_code = c.close_code();
    outstanding -= static_cast<std::int64_t>(c.sent.size());
    c.sent.clear();
    ++closed;
  }

 private:
  enum class Phase { opening, sending, syncing };

  static std::string sync_request(std::int64_t cursor) {
    return R"({"type":"sync","message_id":)" + std::to_string(cursor) + "}";
  }

  void launch() {
    if (next_ >= clients.size()) return;
    Client* c = clients[next_++];
    c->open(server_, asio::ip::address_v4::loopback());
  }

  void tick() {
    const auto now = Clock::now();
    // Message i is due at i / rate: once that time has come it is sent, so
    // the count due is one more than the whole intervals elapsed.
    const auto in_window = static_cast<std::uint64_t>(std::ceil(seconds_between(start_, end_) * rate_));
    const auto due = std::min(in_window, static_cast<std::uint64_t>(seconds_between(start_, now) * rate_) + 1);
    while (issued_ < due && !clients.empty()) {
      Client& c = *clients[issued_ % clients.size()];
      send_one(c, start_ + to_clock(Seconds(static_cast<double>(issued_) / rate_)));
      ++issued_;
    }
    if (now >= end_) return;
    timer_.expires_after(1ms);
    timer_.async_wait([this](boost::system::error_code ec) {
      if (!ec) tick();
    });
  }

  void send_one(Client& c, Clock::time_point due) {
    if (!c.is_open()) return;
    // The body carries the time it was due, so the recipient can time it.
    const auto digits = std::to_string(to_ns(due));
    std::string text;
    text.reserve(96 + o_.body_size);
    text += R"({"type":"message","to":)";
    text += std::to_string(c.peer->user_id);
    text += R"(,"encrypted_body":")";
    text += digits;
    text += '#';
    if (o_.body_size > digits.size() + 1) text.append(o_.body_size - digits.size() - 1, 'A');
    text += R"(","nonce":"NNNNNNNNNNNNNNNN"})";
    c.sent.push_back(due);
    ++outstanding;
    ++offered;
    c.send(std::move(text));
  }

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

// -------------------------------------------------------------- attackers

class Raw;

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
  double flood_rate = 80;
  std::size_t flood_cap = 0;  // messages to each non-reader at most
};

std::shared_ptr<const std::string> frames_of(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += testkit::ws_frame(0x81, t);
  return std::make_shared<const std::string>(std::move(out));
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "eof";
  if (ec == asio::error::connection_reset) return "reset";
  if (ec == asio::error::broken_pipe) return "broken pipe";
  return ec.message();
}

// One attacking connection on raw TCP, speaking just enough WebSocket to do
// what a WebSocket library would not: never upgrade, never read, write
// without waiting for answers.
class Raw {
 public:
  Raw(asio::io_context& loop, Role role, std::size_t index, std::int64_t user, asio::ip::address source)
      : role(role), index(index), user(user), source(source), socket_(loop), timer_(loop),
        // The crowds read an upgrade answer and a close frame at most.
        chunk_(role == Role::silent || role == Role::unauthenticated ? 1024 : 65536) {}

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
  std::uint64_t frames = 0, errors = 0, limited = 0, acked = 0, bytes_written = 0;
  std::map<std::string, std::uint64_t> error_texts;
  std::vector<std::size_t> flood_sent;  // the flood sender: messages sent to each non-reader
  std::string tcp_state_at_stop;
  std::string local;                      // "address:port", as the server sees it
  std::atomic<bool> ready{false};         // attacking
  std::atomic<bool> ended_in_log{false};  // the server logged its end

  void start(Attack& attack, std::function<void()> settled) {
    attack_ = &attack;
    settled_ = std::move(settled);
    boost::system::error_code ec;
    socket_.open(tcp::v4(), ec);
    if (!ec) {
      int one = 1;
      ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      socket_.bind(tcp::endpoint(source, 0), ec);
    }
    if (!ec && (role == Role::non_reader || role == Role::amplifier || role == Role::big_message)) {
      // A small receive window, set before the connection is made: what the
      // server writes backs up in its own queue almost at once.
      int size = 4096;
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (!ec) socket_.set_option(tcp::no_delay(true), ec);
    if (ec) {
      asio::post(socket_.get_executor(), [this, why = "socket: " + ec.message()] { fail(why); });
      return;
    }
    socket_.async_connect(attack.server, [this](boost::system::error_code ec) {
      if (ec) return fail("connect: " + describe(ec));
      opened_at = Clock::now();
      boost::system::error_code ignored;
      const auto me = socket_.local_endpoint(ignored);
      local = endpoint_text(me);
      attack_->registry->add(me, Who{role, index, &ended_in_log});
      if (role == Role::silent) {
        settle();
        return read_raw();
      }
      push(std::make_shared<const std::string>(attack_->upgrade));
      read_head();
    });
  }

  // The end of the run: drops the connection.
  void stop() {
    if (!done_) tcp_state_at_stop = tcp_state();
    done_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

 private:
  void settle() {
    if (!ready.exchange(true) && settled_) settled_();
  }
  void fail(const std::string& why) {
    if (done_) return;
    failure = why;
    done_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (settled_) settled_();
  }
  // The server ended the connection (as seen here).
  void ended(const std::string& how) {
    if (done_) return;
    if (!ready) return fail("ended before attacking: " + how);
    if (seen_end.empty()) {
      seen_end = how;
      seen_end_at = Clock::now();
    }
    done_ = true;
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  std::string tcp_state() {
    tcp_info ti{};
    socklen_t length = sizeof ti;
    if (::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &ti, &length) != 0) return "unknown";
    switch (ti.tcpi_state) {
      case TCP_ESTABLISHED: return "established";
      case TCP_CLOSE_WAIT: return "close_wait (server's FIN received)";
      case TCP_CLOSE: return "closed (reset)";
      default: return "state " + std::to_string(ti.tcpi_state);
    }
  }

  void read_raw() {
    socket_.async_read_some(asio::buffer(chunk_), [this](boost::system::error_code ec, std::size_t) {
      if (done_) return;
      if (ec) return ended(describe(ec));
      read_raw();
    });
  }

  void read_head() {
    socket_.async_read_some(asio::buffer(chunk_), [this](boost::system::error_code ec, std::size_t n) {
      if (done_) return;
      if (ec) return fail("upgrade: " + describe(ec));
      in_.append(chunk_.data(), n);
      const auto end = in_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (in_.size() > 16384) return fail("upgrade: answer too long");
        return read_head();
      }
      const auto status = in_.substr(0, in_.find("\r\n"));
      in_.erase(0, end + 4);
      if (status.rfind("HTTP/1.1 101", 0) != 0) return fail("upgrade answered: " + status);
      upgraded_at = Clock::now();
      switch (role) {
        case Role::unauthenticated:
          settle();
          break;
        case Role::auth_flood:
          settle();
          flood_ = attack_->auth_flood;
          write_next();
          break;
        default:
          push(std::make_shared<const std::string>(testkit::ws_frame(0x81, auth_request(user, attack_->secret))));
      }
      parse();
      read_frames();
    });
  }

  void read_frames() {
    if (!reading_ || done_) return;
    socket_.async_read_some(asio::buffer(chunk_), [this](boost::system::error_code ec, std::size_t n) {
      if (done_) return;
      if (ec) return ended(describe(ec));
      in_.append(chunk_.data(), n);
      parse();
      read_frames();
    });
  }

  void parse() {
    std::size_t at = 0;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in_[at + i]); };
    while (in_.size() - at >= 2) {
      const auto b0 = byte(0), b1 = byte(1);
      std::size_t header = 2;
      std::uint64_t length = b1 & 0x7f;
      if (length == 126) {
        if (in_.size() - at < 4) break;
        length = (std::uint64_t{byte(2)} << 8) | byte(3);
        header = 4;
      } else if (length == 127) {
        if (in_.size() - at < 10) break;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        header = 10;
      }
      if (b1 & 0x80) header += 4;  // a server never masks; skipped all the same
      if (in_.size() - at < header + length) break;
      frame(b0 & 0x0f, std::string_view(in_).substr(at + header, length));
      at += header + length;
      if (done_) return;
    }
    in_.erase(0, at);
  }

  void frame(unsigned opcode, std::string_view payload) {
    switch (opcode) {
      case 0x0:
      case 0x1:
        return text(payload);
      case 0x9:
        push(std::make_shared<const std::string>(testkit::ws_frame(0x8A, payload)));
        return;
      case 0x8: {
        const int code = payload.size() >= 2
                             ? (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1])
                             : 1005;
        if (seen_end.empty()) {
          seen_end = "close " + std::to_string(code);
          seen_end_at = Clock::now();
        }
        // Answered as any WebSocket library would; nothing else follows.
        flood_.reset();
        push(std::make_shared<const std::string>(testkit::ws_frame(0x88, payload.substr(0, 2))));
        return;
      }
      default:
        return;
    }
  }

  void text(std::string_view payload) {
    ++frames;
    const auto type = string_member(payload, "type");
    if (type == "auth_success") return authenticated();
    if (type == "message_sent") {
      ++acked;
      return;
    }
    if (type != "error") return;
    ++errors;
    const auto what = string_member(payload, "message");
    if (what == "Too many requests.")
      ++limited;
    else
      ++error_texts[std::string(what)];
    if (!ready && role != Role::auth_flood && role != Role::unauthenticated)
      fail("auth refused: " + std::string(what));
  }

  void authenticated() {
    if (ready) return;
    switch (role) {
      case Role::non_reader:
        reading_ = false;
        break;
      case Role::amplifier:
        reading_ = false;
        flood_ = attack_->syncs;
        break;
      case Role::big_message:
        reading_ = false;
        flood_ = attack_->big;
        break;
      case Role::presence_flood:
        flood_ = attack_->presence_flood;
        break;
      case Role::flood_sender:
        flood_sent.assign(attack_->non_readers.size(), 0);
        flood_started_ = Clock::now();
        asio::post(socket_.get_executor(), [this] { pace(); });
        break;
      default:
        break;
    }
    settle();
    write_next();
  }

  // The flood sender: large messages to the non-readers in turn at a fixed
  // rate below RATE_LIMIT (it is not the one meant to be stopped), each
  // non-reader until the log says the server ended it or it got its share.
  void pace() {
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

  void push(std::shared_ptr<const std::string> bytes) {
    pending_.push_back(std::move(bytes));
    write_next();
  }

  // One write at a time: queued frames first, then the flood, if any, again
  // and again.
  void write_next() {
    if (writing_ || done_) return;
    std::shared_ptr<const std::string> next;
    if (!pending_.empty()) {
      next = std::move(pending_.front());
      pending_.pop_front();
    } else if (flood_) {
      next = flood_;
    } else {
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(*next), [this, next](boost::system::error_code ec, std::size_t n) {
      writing_ = false;
      bytes_written += n;
      if (done_) return;
      if (ec) return ended("write: " + describe(ec));
      write_next();
    });
  }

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

// ------------------------------------------------------------ JSON helpers

json::object spread(std::vector<double> v) {
  json::object o;
  o["count"] = v.size();
  if (v.empty()) return o;
  std::sort(v.begin(), v.end());
  o["min"] = v.front();
  o["p50"] = v[(v.size() - 1) / 2];
  o["max"] = v.back();
  return o;
}

json::object counts_json(const std::map<std::string, std::uint64_t>& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

json::object latency_of(std::vector<std::pair<std::int64_t, std::int64_t>> samples) {
  std::vector<std::int64_t> ns;
  ns.reserve(samples.size());
  for (const auto& s : samples) ns.push_back(s.second);
  return latency_json(ns);
}

}  // namespace

// ----------------------------------------------------------------- the run

std::int64_t siege_users(const SiegeOptions& o) {
  return std::max<std::int64_t>(static_cast<std::int64_t>(2 * o.pairs),
                                o.first_attacker_user - 1 + static_cast<std::int64_t>(o.non_readers + 1 + o.amplifiers + 2));
}

std::vector<std::int64_t> siege_amplifier_users(const SiegeOptions& o) {
  std::vector<std::int64_t> users;
  const auto first = o.first_attacker_user + static_cast<std::int64_t>(o.non_readers + 1);
  for (std::size_t k = 0; k < o.amplifiers; ++k) users.push_back(first + static_cast<std::int64_t>(k));
  return users;
}

json::object siege(const Target& target, const SiegeServer& server, const SiegeOptions& o) {
  json::object result;
  result["mode"] = o.attack ? "siege" : "calm";
  result["pairs"] = o.pairs;
  result["rate_per_client"] = o.rate_per_client;
  result["body_bytes"] = o.body_size;
  result["duration_s"] = o.duration.count();
  {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    result["loadavg_before"] = one + " " + five + " " + fifteen;
  }

  Registry registry;
  LogWatcher watcher(server.log_from, registry);
  Sampler sampler(target.pid, server.metrics_port);

  // Declared before the connections, so that sockets go before their loops.
  Loops honest_loops(target.threads);
  std::unique_ptr<Loops> attack_loops;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<Raw>> raws;
  std::vector<HonestState> states(2 * o.pairs);
  std::vector<std::unique_ptr<HonestLoop>> honest;
  for (std::size_t i = 0; i < honest_loops.size(); ++i)
    honest.push_back(std::make_unique<HonestLoop>(honest_loops[i], o, states));
  for (std::size_t p = 0; p < o.pairs; ++p) {
    auto& loop = honest_loops[p];
    auto& a = *clients.emplace_back(std::make_unique<Client>(loop, 2 * p));
    auto& b = *clients.emplace_back(std::make_unique<Client>(loop, 2 * p + 1));
    a.user_id = static_cast<std::int64_t>(2 * p + 1);
    b.user_id = static_cast<std::int64_t>(2 * p + 2);
    a.peer = &b;
    b.peer = &a;
    honest[p % honest.size()]->clients.push_back(&a);
    honest[p % honest.size()]->clients.push_back(&b);
  }
  auto honest_total = [&](auto get) {
    std::size_t sum = 0;
    for (const auto& h : honest) sum += get(*h);
    return sum;
  };

  const auto opening = Clock::now();
  honest_loops.on_each([&](std::size_t i) { honest[i]->open_all(target.endpoint, target.secret, registry); });
  wait_until([&] { return honest_total([](const HonestLoop& h) { return h.ready + h.failed; }) >= clients.size(); },
             Seconds(120));
  json::object connect;
  connect["ready"] = honest_total([](const HonestLoop& h) { return h.ready.load(); });
  connect["failed"] = clients.size() - connect["ready"].as_uint64();
  connect["seconds"] = seconds_between(opening, Clock::now());
  result["honest_connect"] = connect;
  if (connect["failed"].as_uint64() > 0) {
    result["error"] = "not every honest client could authenticate";
    honest_loops.on_each([&](std::size_t i) {
      for (Client* c : honest[i]->clients) c->close();
    });
    honest_loops.finish(std::chrono::seconds(2));
    return result;
  }
  // Every login was announced to everyone online: let that settle.
  std::this_thread::sleep_for(1s);
  result["rss_before_bytes"] = process_rss_bytes(target.pid).value_or(0);

  // The attackers, built before the clock starts (the 60 MiB frame is
  // masked once here).
  Attack attack;
  std::vector<std::unique_ptr<AttackLoop>> attackers;
  if (o.attack) {
    attack.server = target.endpoint;
    attack.secret = target.secret;
    attack.registry = &registry;
    attack.upgrade = testkit::ws_upgrade_request(target.endpoint.port());
    attack_loops = std::make_unique<Loops>(target.threads);
    for (std::size_t i = 0; i < attack_loops->size(); ++i) attackers.push_back(std::make_unique<AttackLoop>());
    std::int64_t user = o.first_attacker_user;
    const auto here = asio::ip::address_v4((127u << 24) | 30u);
    auto add = [&](Role role, std::size_t index, std::int64_t as, asio::ip::address from) {
      auto& r = *raws.emplace_back(std::make_unique<Raw>((*attack_loops)[raws.size()], role, index, as, from));
      return &r;
    };
    // The few that do the most first, then the crowds, each crowd from
    // addresses of its own (250 connections an address).
    for (std::size_t k = 0; k < o.non_readers; ++k) attack.non_readers.push_back(add(Role::non_reader, k, user++, here));
    if (o.non_readers > 0) add(Role::flood_sender, 0, user, here);
    ++user;
    for (std::size_t k = 0; k < o.amplifiers; ++k) add(Role::amplifier, k, user++, here);
    if (o.auth_flood) add(Role::auth_flood, 0, 0, here);
    const auto presence_user = user++;
    if (o.presence_flood) add(Role::presence_flood, 0, presence_user, here);
    const auto big_user = user++;
    if (o.big_message > 0) add(Role::big_message, 0, big_user, here);
    for (std::size_t k = 0; k < std::max(o.silent, o.unauthenticated); ++k) {
      if (k < o.silent)
        add(Role::silent, k, 0, asio::ip::address_v4((127u << 24) | static_cast<std::uint32_t>(40 + k / 250)));
      if (k < o.unauthenticated)
        add(Role::unauthenticated, k, 0, asio::ip::address_v4((127u << 24) | static_cast<std::uint32_t>(80 + k / 250)));
    }
    // Raw k runs on loop k (mod the loops), as it was made.
    for (std::size_t k = 0; k < raws.size(); ++k) attackers[k % attackers.size()]->raws.push_back(raws[k].get());

    std::vector<std::string> texts;
    for (std::int64_t k = 0; k < 256; ++k) texts.push_back(auth_request(1, "not the server's secret", k));
    attack.auth_flood = frames_of(texts);
    texts.clear();
    for (int k = 0; k < 512; ++k)
      texts.push_back(std::string(R"({"type":"presence","status":")") + (k % 2 ? "online" : "away") + "\"}");
    attack.presence_flood = frames_of(texts);
    texts.assign(1024, R"({"type":"sync","message_id":0})");
    attack.syncs = frames_of(texts);
    if (o.big_message > 0)
      attack.big = frames_of({R"({"type":"message","to":)" + std::to_string(big_user) + R"(,"encrypted_body":")" +
                              std::string(o.big_message, 'G') + R"(","nonce":"n"})"});
    const std::string flood_body(o.flood_body, 'F');
    for (Raw* r : attack.non_readers)
      attack.to_non_reader.push_back(frames_of({R"({"type":"message","to":)" + std::to_string(r->user) +
                                                R"(,"encrypted_body":")" + flood_body + R"(","nonce":"n"})"}));
    attack.flood_rate = o.flood_rate;
    // Twice the bound and then some: more than its queue and both socket
    // buffers can take, unless the log shows the end first.
    attack.flood_cap = (2 * o.max_queue_bytes + (8u << 20)) / std::max<std::size_t>(o.flood_body, 1) + 1;
  }

  // The measured window: honest load for `duration`, attackers from its start.
  const auto t0 = Clock::now() + 500ms;
  const auto t_end = t0 + to_clock(o.duration);
  honest_loops.on_each([&](std::size_t i) { honest[i]->begin(t0, t_end); });
  std::this_thread::sleep_until(t0);
  const auto before = take_snapshot(target.pid, target.database_pid);
  if (o.attack) attack_loops->on_each([&](std::size_t i) { attackers[i]->start(attack, 100); });
  std::this_thread::sleep_until(t_end);
  const auto after = take_snapshot(target.pid, target.database_pid);
  const auto usage = usage_between(before, after);

  // The end of the siege: what the server ended before this counts, and the
  // attackers still connected are dropped here, so that the honest clients'
  // catching up below measures the server, not the attack going on.
  const auto stop_at = Clock::now();
  const auto held = peers_held_by(target.pid);
  const auto final_metrics = sampler.scrape();
  if (attack_loops) {
    attack_loops->on_each([&](std::size_t i) {
      for (Raw* r : attackers[i]->raws) r->stop();
    });
    attack_loops->finish(std::chrono::seconds(2));
  }

  // Every message sent in the window answered, then each client catches up.
  wait_until([&] {
    std::int64_t left = 0;
    for (const auto& h : honest) left += std::max<std::int64_t>(0, h->outstanding.load());
    return left == 0;
  }, Seconds(30));
  std::this_thread::sleep_for(1s);
  std::int64_t first_id = INT64_MAX;
  std::int64_t unanswered = 0;
  honest_loops.on_each([&](std::size_t i) {
    unanswered += std::max<std::int64_t>(0, honest[i]->outstanding.load());
    for (Client* c : honest[i]->clients)
      for (auto id : states[c->index].acked) first_id = std::min(first_id, id);
  });
  const std::int64_t cursor = first_id == INT64_MAX ? 0 : first_id - 1;
  honest_loops.on_each([&](std::size_t i) { honest[i]->begin_sync(cursor); });
  wait_until([&] { return honest_total([](const HonestLoop& h) { return h.synced + h.closed; }) >= clients.size(); },
             Seconds(60));
  const auto peak_rss = process_peak_rss_bytes(target.pid).value_or(0);

  std::vector<bool> synced_live(clients.size());
  honest_loops.on_each([&](std::size_t i) {
    for (Client* c : honest[i]->clients) {
      synced_live[c->index] = states[c->index].synced_all;
      c->close();
    }
  });
  honest_loops.finish(std::chrono::seconds(2));

  // A client the server closed (or whose sync did not finish) catches up on
  // a fresh connection.
  std::vector<bool> caught_up = synced_live;
  std::size_t fresh_syncs = 0;
  std::map<std::string, std::uint64_t> catch_up_failures;
  const auto catch_up_deadline = Clock::now() + 120s;
  for (std::size_t k = 0; k < clients.size(); ++k) {
    if (synced_live[k]) continue;
    ++fresh_syncs;
    if (Clock::now() > catch_up_deadline) {
      ++catch_up_failures["not tried: the catch-ups took over two minutes"];
      continue;
    }
    auto& state = states[k];
    std::string failure = "cannot connect";
    if (auto ws = testkit::WsClient::connect(target.endpoint.port())) {
      ws->send_text(auth_request(clients[k]->user_id, target.secret));
      // Presence of others (those leaving now) may come first.
      failure = "no auth_success within 10 s";
      bool authenticated = false;
      const auto auth_deadline = Clock::now() + 10s;
      while (!authenticated && Clock::now() < auth_deadline) {
        const auto got = ws->receive(10s);
        if (!got) break;
        const auto type = string_member(*got, "type");
        authenticated = type == "auth_success";
        if (type == "error") {
          failure = "auth refused: " + std::string(string_member(*got, "message"));
          break;
        }
      }
      std::int64_t from = cursor;
      for (bool more = authenticated; more;) {
        failure = "no sync_done within 30 s";
        ws->send_text(R"({"type":"sync","message_id":)" + std::to_string(from) + "}");
        more = false;
        while (auto got = ws->receive(30s)) {
          const auto type = string_member(*got, "type");
          if (type == "message") {
            state.synced.push_back(integer_member(*got, "message_id").value_or(0));
          } else if (type == "sync_done") {
            from = integer_member(*got, "last_id").value_or(from);
            more = got->find("\"more\":true") != std::string::npos;
            if (!more) failure.clear();
            break;
          } else if (type == "error") {
            failure = "sync: " + std::string(string_member(*got, "message"));
            break;
          }
        }
      }
      ws->close();
    }
    if (failure.empty())
      caught_up[k] = true;
    else
      ++catch_up_failures[failure];
  }
  watcher.stop();
  sampler.stop();

  // ---- the honest clients' figures
  std::uint64_t offered = 0, errors = 0, presence = 0;
  std::map<std::string, std::uint64_t> error_texts;
  std::vector<std::pair<std::int64_t, std::int64_t>> samples, acks;
  for (const auto& h : honest) {
    acks.insert(acks.end(), h->acks.begin(), h->acks.end());
    offered += h->offered;
    errors += h->errors;
    presence += h->presence;
    for (const auto& [k, v] : h->error_texts) error_texts[k] += v;
    samples.insert(samples.end(), h->samples.begin(), h->samples.end());
  }
  // Lost: acknowledged, and missing from a recipient that caught up; a
  // recipient that could not catch up leaves its messages unverified.
  std::uint64_t acknowledged = 0, delivered_live = 0, by_sync = 0, lost = 0, unverified = 0, closed_by_server = 0;
  json::array lost_examples;
  for (std::size_t k = 0; k < clients.size(); ++k) {
    const auto& mine = states[k];
    const auto& peer = states[clients[k]->peer->index];
    std::unordered_set<std::int64_t> live(peer.live.begin(), peer.live.end());
    std::unordered_set<std::int64_t> synced(peer.synced.begin(), peer.synced.end());
    for (const auto id : mine.acked) {
      ++acknowledged;
      if (live.count(id))
        ++delivered_live;
      else if (synced.count(id))
        ++by_sync;
      else if (!caught_up[clients[k]->peer->index])
        ++unverified;
      else if (++lost <= 10)
        lost_examples.push_back(id);
    }
    if (mine.closed) ++closed_by_server;
  }
  json::object h;
  h["offered"] = offered;
  h["acknowledged"] = acknowledged;
  h["unanswered_after_30s"] = unanswered;
  h["errors"] = errors;
  h["error_texts"] = counts_json(error_texts);
  h["delivered_live"] = delivered_live;
  h["reached_only_by_sync"] = by_sync;
  h["lost"] = lost;
  h["unverified"] = unverified;
  if (lost) h["lost_examples"] = lost_examples;
  h["forward_latency"] = latency_of(samples);
  h["sent_latency"] = latency_of(acks);  // until the sender has message_sent
  // Latency in slices of the window, by when each message was due.
  json::array slices;
  const double slice_s = o.duration.count() >= 30 ? 10 : std::max(1.0, o.duration.count() / 3);
  for (double from = 0; from < o.duration.count() - 1e-9; from += slice_s) {
    std::vector<std::pair<std::int64_t, std::int64_t>> in;
    const auto lo = to_ns(t0) + static_cast<std::int64_t>(from * 1e9);
    const auto hi = lo + static_cast<std::int64_t>(slice_s * 1e9);
    for (const auto& s : samples)
      if (s.first >= lo && s.first < hi) in.push_back(s);
    auto l = latency_of(std::move(in));
    l["from_s"] = from;
    l["to_s"] = std::min(from + slice_s, o.duration.count());
    slices.push_back(std::move(l));
  }
  h["forward_latency_by_slice"] = std::move(slices);
  h["presence_frames_received"] = presence;
  h["closed_by_server"] = closed_by_server;
  h["caught_up_on_a_fresh_connection"] = fresh_syncs;
  h["catch_up_failures"] = counts_json(catch_up_failures);
  result["honest"] = std::move(h);
  result["usage"] = usage_json(usage);
  result["siege_end_s"] = seconds_between(t0, stop_at);  // ends after this were not counted

  // ---- memory
  json::object memory;
  memory["rss_before_bytes"] = result["rss_before_bytes"];
  memory["peak_rss_bytes"] = peak_rss;  // VmHWM, the whole life of the process
  memory["peak_rss_sampled_bytes"] = sampler.max_rss;
  json::array rss_timeline;
  for (const auto& [at, bytes] : sampler.rss) rss_timeline.push_back(json::array{seconds_between(t0, at), bytes});
  memory["rss_timeline"] = std::move(rss_timeline);
  result["memory"] = std::move(memory);

  // ---- /metrics
  json::object metrics;
  if (final_metrics)
    for (const auto& [k, v] : *final_metrics) metrics[k] = v;
  json::array timeline;
  for (const auto& [at, values] : sampler.scrapes) {
    json::object point;
    point["t"] = seconds_between(t0, at);
    for (const auto& [k, v] : values) point[k] = v;
    timeline.push_back(std::move(point));
  }
  json::object metrics_json;
  metrics_json["final"] = std::move(metrics);
  metrics_json["timeline"] = std::move(timeline);
  json::array failed;
  for (const auto at : sampler.failed_scrapes) failed.push_back(seconds_between(t0, at));
  metrics_json["failed_scrapes_at"] = std::move(failed);
  result["metrics"] = std::move(metrics_json);

  // ---- who was ended, how and when, by the log
  struct Ends {
    std::vector<const LogLine*> closed;  // every closed line, in order
    std::vector<const LogLine*> other;
  };
  std::map<std::pair<int, std::size_t>, Ends> ends;  // by (role, index)
  std::map<std::string, std::uint64_t> unattributed;
  std::uint64_t closed_after_stop = 0;
  auto who_of = [&](const std::string& id) -> std::optional<Who> {
    const auto peer = watcher.peer_of.find(id);
    if (peer == watcher.peer_of.end()) return std::nullopt;
    return registry.find(peer->second);
  };
  for (const auto& line : watcher.closed) {
    if (line.at > stop_at) {
      ++closed_after_stop;
      continue;
    }
    const auto who = who_of(line.id);
    if (!who) {
      ++unattributed[line.reason];
      continue;
    }
    ends[{static_cast<int>(who->role), who->index}].closed.push_back(&line);
  }
  for (const auto& line : watcher.other) {
    if (const auto who = who_of(line.id)) ends[{static_cast<int>(who->role), who->index}].other.push_back(&line);
  }

  json::object log;
  log["lines"] = watcher.lines;
  log["warnings_and_errors"] = counts_json(watcher.warnings);
  log["ends_not_attributed"] = counts_json(unattributed);
  log["ends_after_the_run"] = closed_after_stop;
  result["log"] = std::move(log);

  // ---- every attacker class, and the honest clients, from all three sides
  json::object classes;
  for (std::size_t role = 0; role < role_count; ++role) {
    const auto r = static_cast<Role>(role);
    std::vector<const Raw*> mine;
    for (const auto& raw : raws)
      if (raw->role == r) mine.push_back(raw.get());
    const bool is_honest = r == Role::honest;
    const std::size_t members = is_honest ? clients.size() : mine.size();
    if (members == 0) continue;
    json::object c;
    c["connections"] = members;
    c["expected_end"] = info(r).expected;
    std::map<std::string, std::uint64_t> first_reason, all_reasons, lines, other_lines, failures, seen, tcp_states;
    std::vector<double> after_open, after_start, seen_after_open;
    std::uint64_t ended_as_expected = 0, not_ended = 0, opened = 0, ready = 0, still_held = 0;
    std::uint64_t errors_in = 0, limited = 0, acked = 0, frames = 0, bytes = 0;
    std::map<std::string, std::uint64_t> error_kinds;
    for (std::size_t k = 0; k < members; ++k) {
      const Raw* raw = is_honest ? nullptr : mine[k];
      const auto index = is_honest ? k : raw->index;
      Clock::time_point opened_at = t0;
      const std::string peer = raw ? raw->local : endpoint_text(clients[k]->local_endpoint());
      if (!peer.empty() && held.count(peer)) ++still_held;
      if (raw) {
        opened_at = raw->upgraded_at != Clock::time_point{} && r == Role::unauthenticated ? raw->upgraded_at : raw->opened_at;
        if (raw->opened_at != Clock::time_point{}) ++opened;
        if (raw->ready) ++ready;
        if (!raw->failure.empty()) ++failures[normalised(raw->failure)];
        if (raw->ready && raw->failure.empty()) {
          if (raw->seen_end.empty()) {
            ++seen["nothing (still open at the end)"];
            if (!raw->tcp_state_at_stop.empty()) ++tcp_states[raw->tcp_state_at_stop];
          } else {
            ++seen[normalised(raw->seen_end)];
            seen_after_open.push_back(seconds_between(opened_at, raw->seen_end_at));
          }
        }
        errors_in += raw->errors;
        limited += raw->limited;
        acked += raw->acked;
        frames += raw->frames;
        bytes += raw->bytes_written;
        for (const auto& [text, n] : raw->error_texts) error_kinds[text] += n;
        if (r == Role::flood_sender) {
          json::array sent;
          for (auto n : raw->flood_sent) sent.push_back(n);
          c["messages_sent_to_each_non_reader"] = std::move(sent);
        }
      } else {
        ++opened;
        ++ready;
        if (states[k].closed) ++seen["close " + std::to_string(states[k].close_code)];
      }
      const auto it = ends.find({static_cast<int>(role), index});
      if (it == ends.end() || it->second.closed.empty()) {
        ++not_ended;
      } else {
        const auto& first = *it->second.closed.front();
        ++first_reason[first.reason];
        if (first.reason == info(r).expected) ++ended_as_expected;
        after_open.push_back(seconds_between(opened_at, first.at));
        after_start.push_back(seconds_between(t0, first.at));
        for (const auto* line : it->second.closed) {
          ++all_reasons[line->reason];
          ++lines[line->text];
        }
      }
      if (it != ends.end())
        for (const auto* line : it->second.other) ++other_lines[line->text];
    }
    c["opened"] = opened;
    c["attacking"] = ready;
    if (!failures.empty()) c["could_not_attack"] = counts_json(failures);
    c["ended_by_server_first_reason"] = counts_json(first_reason);
    c["ended_by_server_all_lines_by_reason"] = counts_json(all_reasons);
    c["end_log_lines"] = counts_json(lines);
    c["other_log_lines"] = counts_json(other_lines);
    c["not_ended"] = not_ended;
    c["ended_as_expected"] = ended_as_expected;
    c["still_held_by_the_server"] = still_held;
    c["seconds_after_open"] = spread(after_open);      // for the unauthenticated: after the upgrade
    c["seconds_after_siege_start"] = spread(after_start);
    c["client_saw"] = counts_json(seen);
    c["client_saw_seconds_after_open"] = spread(seen_after_open);
    if (!tcp_states.empty()) c["socket_at_the_end"] = counts_json(tcp_states);
    if (!is_honest) {
      c["bytes_written"] = bytes;
      c["frames_received"] = frames;
      c["errors_received"] = errors_in;
      c["too_many_requests_received"] = limited;
      if (!error_kinds.empty()) c["other_errors_received"] = counts_json(error_kinds);
      if (acked) c["messages_acknowledged"] = acked;
    }
    const std::string expected = info(r).expected;
    // Met: every connection ended first by its own limit, and the server no
    // longer holds it at the end (where no limit is meant for it: none ended).
    c["met"] = expected.empty() ? not_ended == members : ended_as_expected == members && still_held == 0;
    classes[info(r).key] = std::move(c);
  }
  result["connections"] = std::move(classes);
  // A lost message fails the run. Under attack, how much got through live
  // (or could be checked) is a figure of the server; without attackers, the
  // bench itself must have worked.
  if (lost > 0)
    result["error"] = std::to_string(lost) + " acknowledged messages never reached their recipient";
  else if (!o.attack && unverified > 0)
    result["error"] = std::to_string(unverified) + " acknowledged messages could not be checked: their recipients " +
                      "could not catch up (" + json::serialize(counts_json(catch_up_failures)) + ")";
  else if (!o.attack && delivered_live == 0)
    result["error"] = "no message was delivered";
  return result;
}

json::object siege_goals(const json::object& calm, const json::object& siege, const SiegeOptions& o) {
  auto number = [](const json::object& at, std::initializer_list<const char*> path) -> double {
    const json::value* v = nullptr;
    const json::object* obj = &at;
    for (const char* key : path) {
      if (!obj || !(v = obj->if_contains(key))) return 0;
      obj = v->if_object();
    }
    if (!v) return 0;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return 0;
  };
  json::object goals;
  {
    const double c = number(calm, {"honest", "forward_latency", "p99_ms"});
    const double s = number(siege, {"honest", "forward_latency", "p99_ms"});
    goals["honest_p99"] = {{"calm_ms", c}, {"siege_ms", s}, {"limit_ms", 2 * c}, {"ratio", c > 0 ? s / c : 0.0},
                           {"met", c > 0 && s <= 2 * c}};
  }
  {
    const double c = number(calm, {"memory", "peak_rss_bytes"});
    const double s = number(siege, {"memory", "peak_rss_bytes"});
    const std::size_t flooded = o.non_readers + o.amplifiers + (o.big_message > 0 ? 1 : 0);
    const double limit = 64.0 * (1 << 20) + static_cast<double>(o.max_queue_bytes) * static_cast<double>(flooded);
    goals["rss_growth"] = {{"calm_peak_bytes", c}, {"siege_peak_bytes", s}, {"growth_bytes", s - c},
                           {"flooded_connections", flooded}, {"limit_bytes", limit}, {"met", s - c <= limit}};
  }
  {
    // Unchecked messages (a recipient that could not catch up) leave it open.
    const double c = number(calm, {"honest", "lost"});
    const double s = number(siege, {"honest", "lost"});
    const double unchecked = number(calm, {"honest", "unverified"}) + number(siege, {"honest", "unverified"});
    goals["acknowledged_lost"] = {{"calm", c}, {"siege", s}, {"unchecked", unchecked},
                                  {"met", c == 0 && s == 0 && unchecked == 0}};
  }
  json::object each;
  bool all = true;
  if (const auto* classes = siege.if_contains("connections"); classes && classes->is_object()) {
    for (const auto& [key, value] : classes->as_object()) {
      const auto& c = value.as_object();
      if (key == "honest") continue;
      const bool met = c.at("met").as_bool();
      all = all && met;
      each[key] = met;
    }
  }
  goals["attackers_ended_by_their_limit"] = {{"each", std::move(each)}, {"met", all}};
  const bool honest_untouched = number(siege, {"connections", "honest", "not_ended"}) == 2.0 * static_cast<double>(o.pairs);
  goals["honest_connections_untouched"] = {{"met", honest_untouched}};
  return goals;
}

}  // namespace wrenspeak::bench
