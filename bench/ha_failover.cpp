// The failover parts' clients: resending senders, a live reader, the
// catch-up and the stored-once check (see ha_failover.hpp).
#include "ha_failover.hpp"

#include <boost/json/array.hpp>

#include <charconv>
#include <map>
#include <sstream>

#include "load.hpp"
#include "support/ws_client.hpp"

namespace wrenspeak::bench {

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Connects and authenticates; nothing when either fails within `timeout`.
std::unique_ptr<testkit::WsClient> connect_as(std::uint16_t port, std::int64_t user, const std::string& secret,
                                              std::chrono::milliseconds timeout, std::string* error) {
  auto c = testkit::WsClient::connect(port, error);
  if (!c) return nullptr;
  c->send_text(auth_request(user, secret));
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // The cast cuts to whole milliseconds; the extra one keeps a remainder of, say, 0.4 ms from
    // turning into a wait of zero.
    const auto got = c->receive(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()) + 1ms);
    if (!got) break;
    const auto type = string_member(*got, "type");
    if (type == "auth_success") return c;
    if (type == "error") {
      if (error) *error = *got;
      return nullptr;
    }
  }
  if (error) *error = "no auth_success";
  return nullptr;
}

std::chrono::milliseconds ms_of(Seconds s) { return std::chrono::duration_cast<std::chrono::milliseconds>(s); }

}  // namespace

ResendingSender::ResendingSender(std::uint16_t port, std::int64_t user, std::int64_t to, std::string secret,
                                 std::string tag, Seconds silence)
    : port_(port), user_(user), to_(to), secret_(std::move(secret)), tag_(std::move(tag)), silence_(silence) {}

// A joinable thread must not be destroyed, so this joins; with no earlier stop, the zero grace
// gives up on the message in flight at the next check in run().
ResendingSender::~ResendingSender() { stop(Seconds(0)); }

void ResendingSender::start() { thread_ = std::thread([this] { run(); }); }

void ResendingSender::ask_to_stop(Seconds grace) {
  std::lock_guard lock(give_up_mutex_);
  // The first call fixes the deadline and later ones, such as the destructor's, leave it alone. It
  // is set before stopping_ turns true, so run() never compares against an unset time.
  if (!stopping_) give_up_at_ = Clock::now() + to_clock(grace);
  stopping_ = true;
}

void ResendingSender::join() {
  if (thread_.joinable()) thread_.join();
}

void ResendingSender::run() {
  std::unique_ptr<testkit::WsClient> c;
  // The sequence number, client_id and pending flag outlive a connection: a message keeps its id
  // through errors and reconnects until a message_sent clears pending, and only then is the next
  // number used.
  std::uint64_t seq = 0;
  std::string client_id;
  bool pending = false;
  bool connected_once = false;
  const auto giving_up = [&] {
    if (!stopping_) return false;
    std::lock_guard lock(give_up_mutex_);
    return Clock::now() >= give_up_at_;
  };
  for (;;) {
    if (!pending) {
      if (stopping_) break;
      client_id = tag_ + "-" + std::to_string(++seq);
      pending = true;
    }
    // Tested once per attempt and not while waiting for an answer, so the thread can overrun the
    // grace by about one connect or one silence period.
    if (giving_up()) {
      ++given_up;
      break;
    }
    if (!c || c->closed()) {
      std::string error;
      c = connect_as(port_, user_, secret_, ms_of(silence_), &error);
      if (!c) {
        if (first_error.empty()) first_error = "connect: " + error;
        std::this_thread::sleep_for(50ms);
        continue;
      }
      if (connected_once) ++reconnects;
      connected_once = true;
    }
    // The body starts with this attempt's own steady-clock time in digits, which LiveReceiver
    // parses back; a resend therefore carries a new time under the old client_id.
    const auto attempt = Clock::now();
    c->send_text(R"({"type":"message","to":)" + std::to_string(to_) + R"(,"encrypted_body":")" +
                 std::to_string(to_ns(attempt)) + R"(#ha","nonce":"ha-nonce","client_id":")" + client_id + "\"}");
    ++attempts;
    const auto deadline = attempt + to_clock(silence_);
    for (;;) {
      const auto left = deadline - Clock::now();
      const auto got = left > Clock::duration::zero()
                           ? c->receive(std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms)
                           : std::nullopt;
      if (!got) {
        // Silence: the answer may still come, on this connection, after a
        // new attempt's; a fresh connection keeps answers and attempts paired.
        if (!c->closed()) ++silences;
        // The client's own reset() acts on the connection, then the pointer lets it go; pending
        // stays true, so the outer loop reconnects and sends the same message again.
        c->reset();
        c.reset();
        break;
      }
      const auto type = string_member(*got, "type");
      if (type == "message_sent") {
        acks.push_back({client_id, integer_member(*got, "message_id").value_or(0), attempt, Clock::now()});
        ++acked;
        pending = false;
        break;
      }
      if (type == "error") {
        // The connection is kept after an error; the short pause stops a server that refuses at
        // once from being asked in a tight loop.
        ++errors;
        if (first_error.empty()) first_error = *got;
        std::this_thread::sleep_for(20ms);
        break;
      }
    }
  }
  if (c) c->close();
}

// thread_ is the last member, so the mutex, flags and list that run() uses exist before the thread
// starts.
LiveReceiver::LiveReceiver(std::uint16_t port, std::int64_t user, std::string secret)
    : port_(port), user_(user), secret_(std::move(secret)), thread_([this] { run(); }) {}

LiveReceiver::~LiveReceiver() { stop(); }

bool LiveReceiver::ready() { return wait_until([&] { return ready_.load(); }, Seconds(10), 5ms); }

void LiveReceiver::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void LiveReceiver::run() {
  std::unique_ptr<testkit::WsClient> c;
  bool connected_once = false;
  while (!stopping_) {
    if (!c || c->closed()) {
      c = connect_as(port_, user_, secret_, 2s, nullptr);
      if (!c) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      if (connected_once) ++reconnects;
      connected_once = true;
      ready_ = true;
    }
    // The short wait lets the loop look at stopping_ about ten times a second, which bounds how
    // long stop() blocks on a quiet connection.
    const auto got = c->receive(100ms);
    if (!got || string_member(*got, "type") != "message") continue;
    const auto now = Clock::now();
    const auto body = string_member(*got, "encrypted_body");
    // Parsing stops at the first non-digit: 123#ha gives 123. A body that does not begin with a
    // number leaves 0.
    std::int64_t ns = 0;
    std::from_chars(body.data(), body.data() + body.size(), ns);
    std::lock_guard lock(mutex_);
    received_.push_back({std::string(string_member(*got, "client_id")), from_ns(ns), now});
  }
  if (c) c->close();
}

std::optional<LiveReceiver::Received> LiveReceiver::first_sent_after(Clock::time_point t) {
  std::lock_guard lock(mutex_);
  // Both times are tested because a message sent before t can arrive after it; the list is in
  // arrival order, so the first match is the earliest to arrive.
  for (const auto& r : received_)
    if (r.received > t && r.sent > t) return r;
  return std::nullopt;
}

std::vector<LiveReceiver::Received> LiveReceiver::all() {
  std::lock_guard lock(mutex_);
  return received_;
}

json::object check_stored_and_synced(const std::vector<Ack>& acks, const std::string& rows, std::uint16_t sync_port,
                                     std::int64_t receiver, const std::string& secret) {
  json::object r;
  std::vector<std::int64_t> stored_ids;
  std::map<std::string, std::vector<std::int64_t>> by_client_id;
  std::stringstream in(rows);
  // For rows of 12:a-1,13:a-2 this collects the ids 12 and 13 under a-1 and a-2; an entry without
  // a colon is skipped.
  for (std::string row; std::getline(in, row, ',');) {
    const auto colon = row.find(':');
    if (colon == std::string::npos) continue;
    const auto id = std::stoll(row.substr(0, colon));
    stored_ids.push_back(id);
    by_client_id[row.substr(colon + 1)].push_back(id);
  }
  std::size_t twice = 0, missing = 0, other_id = 0;
  // Counts client_ids, not surplus rows: one id stored three times adds one.
  for (const auto& [id, ids] : by_client_id)
    if (ids.size() > 1) ++twice;
  for (const auto& a : acks) {
    const auto it = by_client_id.find(a.client_id);
    if (it == by_client_id.end()) {
      ++missing;
    } else if (it->second.front() != a.message_id) {
      ++other_id;
    }
  }
  r["acknowledged"] = acks.size();
  r["stored"] = stored_ids.size();
  r["stored_twice"] = twice;
  r["acknowledged_not_stored"] = missing;
  r["acknowledged_with_another_id"] = other_id;

  // The catch-up, page after page from 0.
  std::vector<std::int64_t> synced;
  std::string error;
  auto c = connect_as(sync_port, receiver, secret, 10s, &error);
  if (!c) {
    r["sync_error"] = "cannot connect: " + error;
  } else {
    std::int64_t cursor = 0;
    bool more = true;
    while (more && !r.contains("sync_error")) {
      c->send_text(R"({"type":"sync","message_id":)" + std::to_string(cursor) + "}");
      for (;;) {
        const auto got = c->receive(30s);
        if (!got) {
          r["sync_error"] = "no sync_done within 30 s";
          break;
        }
        const auto type = string_member(*got, "type");
        if (type == "message") {
          synced.push_back(integer_member(*got, "message_id").value_or(0));
        } else if (type == "sync_done") {
          cursor = integer_member(*got, "last_id").value_or(cursor);
          more = got->find("\"more\":true") != std::string::npos;
          break;
        }
      }
    }
    c->close();
  }
  r["synced"] = synced.size();
  // Vector equality compares length, values and order: stored 12, 13, 14 against synced 12, 14 is
  // a gap and fails, as would a repeated id.
  const bool same = synced == stored_ids;
  r["sync_equals_stored_in_order"] = same;
  // With no acknowledgements the counts would all be zero and pass by default, hence the test for
  // an empty list.
  r["all_stored_once_and_synced"] = same && twice == 0 && missing == 0 && other_id == 0 && !acks.empty() &&
                                    !r.contains("sync_error");
  return r;
}

}  // namespace wrenspeak::bench
