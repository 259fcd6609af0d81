#include "server/connection_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

#include "logging/log.hpp"
#include "metrics/metrics.hpp"
#include "server/outbound_writer.hpp"

namespace wrenspeak::server {

namespace asio = boost::asio;
using Clock = ConnectionContext::Clock;

namespace {

// Each I/O thread runs one io_context, its connections and its watch, so
// the list needs no lock.
std::vector<std::weak_ptr<ConnectionContext>>& watched() {
  thread_local std::vector<std::weak_ptr<ConnectionContext>> connections;
  return connections;
}

double seconds(std::chrono::milliseconds d) { return static_cast<double>(d.count()) / 1000.0; }

// Often enough that a limit is kept within a tenth of itself, at most once
// a second and at least every 50 ms.
Clock::duration tick_for(const Limits& limits) {
  std::chrono::milliseconds shortest = std::chrono::duration_cast<std::chrono::milliseconds>(close_answer_timeout);
  for (const auto limit : {limits.handshake_timeout, limits.auth_timeout, limits.ping_interval, limits.idle_timeout})
    if (limit.count() > 0) shortest = std::min(shortest, limit);
  return std::clamp<Clock::duration>(shortest / 10, std::chrono::milliseconds(50), std::chrono::seconds(1));
}

void end(const std::shared_ptr<ConnectionContext>& c, EndReason reason, metrics::Counter& counter,
         std::string_view why, double limit_seconds) {
  if (!end_by_limit(*c, reason)) return;
  counter.add();
  log::info(log::target::server, "Connection {} closed: {} {:g} s.", short_id(c->id), why, limit_seconds);
}

void check(const std::shared_ptr<ConnectionContext>& c, const Limits& limits, const ClientRegistry& registry,
           Clock::time_point now) {
  if (!c->upgraded) {
    if (limits.handshake_timeout.count() > 0 && now - c->started_at >= limits.handshake_timeout &&
        c->ended_by == EndReason::none && c->socket.is_open()) {
      end(c, EndReason::handshake_timeout, metrics::closed_handshake_timeout,
          "no upgrade request within", seconds(limits.handshake_timeout));
      boost::system::error_code ignored;
      c->socket.close(ignored);
    }
    return;
  }
  if (c->closing_since) {
    if (now - *c->closing_since >= close_answer_timeout && c->socket.is_open()) {
      // A shutdown's close that goes unanswered is the shutdown's business,
      // and a limit's end is logged as that limit's (its connection is no
      // longer read, so no answer could be seen).
      if (!c->stopping && c->ended_by == EndReason::none) {
        metrics::closed_close_timeout.add();
        log::info(log::target::server, "Connection {} closed: the close handshake was not finished within {} s.",
                  short_id(c->id), close_answer_timeout.count());
      }
      boost::system::error_code ignored;
      c->socket.close(ignored);
    }
    return;
  }
  if (c->writer_ended) return;
  // Time the server spent on the client's requests (an authentication held
  // up by a slow database) is the server's delay, not the client's: the
  // deadline moves on by as much.
  if (limits.auth_timeout.count() > 0 && !c->authenticated && !c->handling &&
      now - c->upgraded_at - c->handled_for >= limits.auth_timeout) {
    if (registry.user_of(c->id)) {
      c->authenticated = true;
    } else {
      end(c, EndReason::auth_timeout, metrics::closed_auth_timeout, "not authenticated within",
          seconds(limits.auth_timeout));
      close_now(c, websocket::close_code::policy_violation);
      return release_now(c);
    }
  }
  if (limits.idle_timeout.count() > 0 && now - c->heard_at >= limits.idle_timeout) {
    end(c, EndReason::idle_timeout, metrics::closed_idle_timeout, "nothing received for",
        seconds(limits.idle_timeout));
    close_now(c, websocket::close_code::policy_violation);
    return release_now(c);
  }
  if (limits.ping_interval.count() > 0 && now - std::max(c->heard_at, c->pinged_at) >= limits.ping_interval) {
    c->pinged_at = now;
    c->queue.push(OutboundMessage::ping());
  }
}

}  // namespace

void watch(const std::shared_ptr<ConnectionContext>& connection) { watched().push_back(connection); }

asio::awaitable<void> watch_connections(std::weak_ptr<AppState> weak_state) {
  Clock::duration tick;
  {
    const auto state = weak_state.lock();
    if (!state) co_return;
    tick = tick_for(state->limits);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(tick);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const auto state = weak_state.lock();
    if (!state) co_return;
    auto& connections = watched();
    const auto now = Clock::now();
    for (std::size_t i = 0; i < connections.size();) {
      auto c = connections[i].lock();
      if (!c) {
        // Gone: the last entry takes its place.
        connections[i] = std::move(connections.back());
        connections.pop_back();
        continue;
      }
      check(c, state->limits, state->registry, now);
      ++i;
    }
    if (connections.capacity() > 64 && connections.size() < connections.capacity() / 4)
      connections.shrink_to_fit();
  }
}

}  // namespace wrenspeak::server
