// The siege's honest load: the pairs' schedule, what each end gets, and the
// final catch-up.

#include "siege_honest.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "support/ws_client.hpp"

namespace wrenspeak::bench::siege_detail {

using namespace std::chrono_literals;

void HonestLoop::open_all(const tcp::endpoint& server, const std::string& secret, Registry& registry) {
  server_ = server;
  secret_ = &secret;
  registry_ = &registry;
  for (Client* c : clients) c->listener = this;
  for (int k = 0; k < 32; ++k) launch();
}

void HonestLoop::begin(Clock::time_point start, Clock::time_point end) {
  start_ = start;
  end_ = end;
  rate_ = static_cast<double>(clients.size()) * o_.rate_per_client;
  phase_ = Phase::sending;
  timer_.expires_at(start_);
  timer_.async_wait([this](boost::system::error_code ec) {
    if (!ec) tick();
  });
}

void HonestLoop::begin_sync(std::int64_t cursor) {
  phase_ = Phase::syncing;
  for (Client* c : clients) {
    if (c->is_open())
      c->send(sync_request(cursor));
  }
}

void HonestLoop::on_open(Client& c, bool ok) {
  if (!ok) {
    ++failed;
    return launch();
  }
  registry_->add(c.local_endpoint(), Who{Role::honest, c.index, nullptr});
  c.send(auth_request(c.user_id, *secret_));
}

void HonestLoop::on_message(Client& c, std::string_view text) {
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

void HonestLoop::on_close(Client& c) {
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

void HonestLoop::launch() {
  if (next_ >= clients.size()) return;
  Client* c = clients[next_++];
  c->open(server_, asio::ip::address_v4::loopback());
}

void HonestLoop::tick() {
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

void HonestLoop::send_one(Client& c, Clock::time_point due) {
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

std::string catch_up_on_a_fresh_connection(std::uint16_t port, std::int64_t user, const std::string& secret,
                                           std::int64_t cursor, HonestState& state) {
  std::string failure = "cannot connect";
  if (auto ws = testkit::WsClient::connect(port)) {
    ws->send_text(auth_request(user, secret));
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
  return failure;
}

}  // namespace wrenspeak::bench::siege_detail
