// A connection's inbound loop: reads what the client sends, parses frames,
// holds each request to the connection's rate and hands it to the handler,
// one at a time, until the client or a limit ends the connection.

// g++ 12, inlining Asio's coroutine frame allocation here, takes the
// frames' own operator delete for a mismatched one: a false report.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/inbound_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <array>

#include "logging/log.hpp"
#include "metrics/metrics.hpp"
#include "protocol/client_message.hpp"
#include "protocol/error_text.hpp"
#include "server/hand_over.hpp"
#include "server/outbound_writer.hpp"

namespace wrenspeak::server {

namespace asio = boost::asio;
using websocket::FrameEvent;

namespace {

constexpr std::size_t scratch_bytes = 64 * 1024;
// Every this many bytes of a request count as one request more: a
// connection's sustained rate (100 requests a second by default) is then at
// most 1.6 MB/s of large messages, and a burst 8 MB.
constexpr std::size_t bytes_per_request = 16 * 1024;

// Reads land in a buffer of the thread's own: a connection holds no read
// buffer while it waits, only what is left over when a request is handled.
// This relies on each I/O thread running its own io_context: a read is made
// only when the socket is ready, and handled before anything else runs here.
char* scratch() {
  thread_local std::array<char, scratch_bytes> buffer;
  return buffer.data();
}

// Waits until the socket is readable, then reads what is there. A read
// that finds data at once first lets the thread's other work run: a client
// that keeps its socket full must not keep the thread to itself.
asio::awaitable<std::size_t> read_some(asio::ip::tcp::socket& socket, char* into,
                                       boost::system::error_code& ec, bool& yield) {
  if (yield) co_await asio::post(socket.get_executor(), asio::use_awaitable);
  yield = true;
  for (;;) {
    const auto n = socket.read_some(asio::buffer(into, scratch_bytes), ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return n;
    yield = false;
    co_await socket.async_wait(asio::ip::tcp::socket::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return 0;
  }
}

// After a close frame was exchanged or the connection failed: reads and drops
// whatever still comes until the client closes its side.
asio::awaitable<void> drain_until_closed(asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  bool yield = false;
  while (!ec && co_await read_some(socket, scratch(), ec, yield) > 0) {
  }
}

// Waits, reading nothing, until the close frame's time to be answered is up
// (or the socket is closed sooner).
asio::awaitable<void> linger_until_closed(ConnectionContext& c) {
  const auto from = c.closing_since.value_or(ConnectionContext::Clock::now());
  asio::steady_timer timer(c.socket.get_executor(), from + close_answer_timeout);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  c.socket.close(ignored);
}

// Waits `seconds`. A coroutine of its own: its timer is then held only while
// it waits, not by every connection's inbound loop for its whole life.
asio::awaitable<void> pause(asio::ip::tcp::socket& socket, double seconds) {
  asio::steady_timer timer(socket.get_executor(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> inbound_loop(std::shared_ptr<ConnectionContext> connection, AppState& state) {
  auto& c = *connection;
  const ConnectionId id = c.id;
  boost::system::error_code closed;
  c.socket.non_blocking(true, closed);
  if (closed) co_return;  // a limit ended it before its first read
  bool yield = false;

  // Once the writer has ended (the client is gone, or a going-away close is
  // out), no further request is read.
  const Limits& limits = state.limits;
  // Set by a refused request: the rest of what was read waits until the
  // bucket has refilled by one request (at most half a second, well within
  // the second that ends an episode of going over), so a flood costs the
  // server about two requests' work per 1/RATE_LIMIT s, not one per request
  // it sends.
  bool pace = false;
  while (!c.writer_ended) {
    // What the last read's requests sent to connections on other threads
    // goes now, in one batch per thread, before anything here waits.
    HandOver::flush_here();
    // A connection in debt (a request that turned out to cost more than the
    // bucket held: a large message, a sync of large messages) is read a
    // buffer at a time until it is out of it: what it costs is bounded by
    // the rate even within one request.
    const double owed = c.rate.owed_seconds(ConnectionContext::Clock::now(), limits.rate_limit);
    if (pace || owed > 0) {
      pace = false;
      co_await pause(c.socket, std::min(std::max(owed, 1.0 / limits.rate_limit), 0.5));
      if (c.writer_ended) break;
    }
    // Bytes left from the last read come first; otherwise read.
    char* data;
    std::size_t size;
    const bool from_pending = !c.pending.empty();
    if (from_pending) {
      data = c.pending.data();
      size = c.pending.size();
    } else {
      // A limit ended the connection: nothing more of it is read (a client
      // that keeps sending would keep the thread busy). Its socket is
      // closed once its time to answer the close is up.
      if (c.ended_by != EndReason::none) {
        co_await linger_until_closed(c);
        break;
      }
      // A client that does not read its replies gets no more requests read
      // until they have gone out: it cannot make the server work for a
      // queue it leaves full.
      if (c.queue.bytes() > c.queue.max_bytes() / 2 &&
          !co_await c.queue.wait_for_room(0, c.queue.max_bytes() / 2))
        break;
      boost::system::error_code ec;
      data = scratch();
      size = co_await read_some(c.socket, data, ec, yield);
      if (c.writer_ended) break;  // the writer failed meanwhile: nothing to log
      if (!ec && size == 0) ec = asio::error::eof;
      if (ec == asio::error::eof || ec == asio::error::operation_aborted ||
          ec == asio::error::bad_descriptor)
        break;
      if (ec) {
        log::error(log::target::server, "Connection error for {}: {}", short_id(id), ec.message());
        break;
      }
      c.heard_at = ConnectionContext::Clock::now();
    }
    // Requests (pings included) beyond the connection's rate are not carried
    // out; an `auth` or `presence` costs more, as each one is announced to
    // others, and only a few of them may come at once.
    const auto admit = [&](double cost, double floor = 0) {
      switch (c.rate.take(ConnectionContext::Clock::now(), limits.rate_limit, limits.rate_burst, cost, floor)) {
        case RequestRate::Verdict::allowed:
          return true;
        case RequestRate::Verdict::refused:
          metrics::requests_limited.add();
          pace = true;
          return false;
        case RequestRate::Verdict::close:
          metrics::requests_limited.add();
          if (end_by_limit(c, EndReason::rate_limit)) {
            metrics::closed_rate_limit.add();
            log::info(log::target::server, "Connection {} closed: over the request rate for {} s.",
                      short_id(id), rate_close_after.count());
          }
          close_now(connection, websocket::close_code::policy_violation);
          release_now(connection);
          return false;
      }
      return false;
    };
    // Once the server has sent (or queued) its close, nothing more is carried
    // out: what still comes is read only to find the client's close.
    const auto closing = [&] { return c.stopping || c.closing_since.has_value(); };

    // Every complete message or control frame in what was read, in order.
    std::size_t offset = 0;
    bool ended = false;
    while (offset < size && !ended) {
      std::size_t consumed = 0;
      if (pace) {
        // The rest waits (see `pace`), kept by the connection.
        if (from_pending) {
          c.pending.erase(0, offset);
        } else {
          c.pending.assign(data + offset, size - offset);
        }
        ended = true;
        break;
      }
      const FrameEvent event = c.parser.next(data + offset, size - offset, consumed);
      offset += consumed;
      switch (event.kind) {
        case FrameEvent::Kind::need_more:
        case FrameEvent::Kind::pong:
          break;
        case FrameEvent::Kind::binary:
          metrics::frames_received.add();
          c.parser.release_buffers();
          if (!closing()) admit(1);
          break;
        case FrameEvent::Kind::too_large:
          // Read and dropped as it came: it cost the server its reading, one
          // request for every 16 KiB. A binary one is ignored as every binary
          // message is.
          metrics::frames_received.add();
          metrics::messages_too_large.add();
          if (!closing() && admit(1)) {
            c.rate.charge(static_cast<double>(event.size / bytes_per_request));
            if (event.text) state.registry.send_error(id, protocol::error_text::message_too_large);
          }
          break;
        case FrameEvent::Kind::ping:
          // Queued like any reply, so it follows what was queued before it.
          if (!closing() && admit(1))
            state.registry.send_to_connection(id, OutboundMessage::pong(event.payload));  // a reply by its kind
          break;
        case FrameEvent::Kind::close:
          // The client closes: its close is answered (or was the answer to
          // ours), and the connection ends once it has closed its side too.
          if (c.close_sent) {
            boost::system::error_code ignored;
            c.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
          } else {
            close_now(connection, event.close_code);
          }
          co_await drain_until_closed(c.socket);
          if (!c.stopping || !c.close_sent)
            log::info(log::target::server, "Client {} disconnected gracefully.", short_id(id));
          co_return;
        case FrameEvent::Kind::error:
          close_now(connection, event.close_code);
          co_await drain_until_closed(c.socket);
          log::error(log::target::server, "Connection error for {}: {}", short_id(id),
                     event.error.message());
          co_return;
        case FrameEvent::Kind::text: {
          metrics::frames_received.add();
          // After a shutdown began, or a limit ended the connection,
          // requests still arriving are not handled; reading goes on only to
          // complete the closing handshake.
          if (closing()) {
            c.parser.release_buffers();
            break;
          }
          std::string error;
          auto message = protocol::decode_client_message(event.payload, &error);
          c.parser.release_buffers();  // the message is decoded: its text is not needed
          // Weighed by what the request costs the server; an announcement is
          // also held to the top of the bucket.
          const RequestCost cost =
              message && state.handler.cost ? state.handler.cost(*message) : RequestCost{};
          const double tokens = cost.tokens + static_cast<double>(event.payload.size() / bytes_per_request);
          const bool admitted =
              cost.announced ? admit(tokens, limits.rate_burst - announced_request_burst * tokens) : admit(tokens);
          if (!admitted) {
            // A typing indicator is worth nothing late; anything else is answered.
            if (!closing() && !(message && message->type == "typing"))
              state.registry.send_error(id, protocol::error_text::too_many_requests);
            break;
          }
          if (!message) {
            log::warn(log::target::server, "Invalid message from {}: {}", short_id(id), error);
            state.registry.send_error(id, protocol::error_text::invalid_format);
            break;
          }
          // What follows this message waits, kept by the connection, while
          // the request is handled (other connections use the read buffer).
          if (from_pending) {
            c.pending.erase(0, offset);
          } else {
            c.pending.assign(data + offset, size - offset);
          }
          c.handling = true;
          const auto began = ConnectionContext::Clock::now();
          c.rate.charge(co_await state.handler.request(std::move(*message), id));
          c.handled_for += ConnectionContext::Clock::now() - began;
          c.handling = false;
          if (c.stopping) c.queue_close();
          // The server decided to close it meanwhile: let its user go now.
          if (c.stopping || c.ended_by != EndReason::none) release_now(connection);
          ended = true;  // go round again: the rest is in `pending`
          break;
        }
      }
    }
    // All of it was parsed (bytes of an unfinished frame are held by the parser).
    if (!ended && from_pending) c.pending.clear();
    if (c.pending.empty() && c.pending.capacity() > scratch_bytes) std::string().swap(c.pending);
  }
}

}  // namespace wrenspeak::server
