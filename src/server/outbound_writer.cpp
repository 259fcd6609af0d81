#include "server/outbound_writer.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "logging/log.hpp"
#include "metrics/metrics.hpp"

namespace wrenspeak::server {

namespace asio = boost::asio;

namespace {

enum class End { failed, drained, closed };

void end_writer(const std::shared_ptr<ConnectionContext>& c, End how) {
  c->writer_ended = true;
  c->queue.abandon();
  boost::system::error_code ignored;
  if (how == End::closed) {
    // The reader goes on until the client has closed its side too.
    c->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  } else {
    // Nothing more will be written; a reader still waiting stops.
    c->socket.close(ignored);
  }
}

void written(const std::shared_ptr<ConnectionContext>& c, boost::system::error_code ec,
             std::size_t text_frames, bool urgent, bool going_away) {
  c->writing = false;
  if (text_frames) metrics::frames_sent.add(text_frames);
  c->queue.written(c->batch);
  c->batch.clear();
  if (c->batch.capacity() > 64) std::vector<OutboundMessage>().swap(c->batch);
  if (ec) return end_writer(c, End::failed);
  if (urgent) {
    c->close_sent = true;
    return end_writer(c, End::closed);
  }
  if (going_away) {
    // The reader waits for the client's answer, but not for ever (the watch
    // closes the socket after close_answer_timeout).
    if (!c->closing_since) c->closing_since = ConnectionContext::Clock::now();
    c->close_sent = true;
    c->writer_ended = true;
    c->queue.abandon();
    return;
  }
}

// Sends what fits in the socket's buffer at once, without an operation:
// most writes find room, and then nothing is allocated and no completion
// is queued. Only a socket already in non-blocking mode (the inbound loop
// sets it after the handshake) is written to this way.
std::size_t send_at_once(ConnectionContext& c, const std::vector<asio::const_buffer>& buffers,
                         boost::system::error_code& ec) {
  if (!c.socket.non_blocking()) return 0;
  const std::size_t sent = c.socket.send(buffers, 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec.clear();
  return sent;
}

// The buffers after the first `sent` bytes.
void drop_sent(std::vector<asio::const_buffer>& buffers, std::size_t sent) {
  std::size_t whole = 0;
  while (whole < buffers.size() && sent >= buffers[whole].size()) sent -= buffers[whole++].size();
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(whole));
  if (!buffers.empty()) buffers.front() += sent;
}

}  // namespace

void wake_writer(void* connection) {
  auto* const c = static_cast<ConnectionContext*>(connection);
  if (c->hand_over) {
    // Wake-ups from other threads travel in batches: one wake-up of this
    // connection's thread per round of theirs, not one per frame.
    c->hand_over->hand({[](std::shared_ptr<void>& object) {
                          run_writer(std::static_pointer_cast<ConnectionContext>(std::move(object)));
                        },
                        c->shared_from_this()});
    return;
  }
  auto self = c->shared_from_this();
  auto executor = self->socket.get_executor();
  asio::post(executor, [self = std::move(self)] { run_writer(self); });
}

void writer_overflowed(void* connection) {
  auto self = static_cast<ConnectionContext*>(connection)->shared_from_this();
  auto executor = self->socket.get_executor();
  asio::post(executor, [c = std::move(self)] {
    if (end_by_limit(*c, EndReason::queue_full)) {
      metrics::closed_queue_full.add();
      log::info(log::target::server, "Connection {} closed: its outbound queue would pass {} bytes.",
                short_id(c->id), c->queue.max_bytes());
    }
    release_now(c);
    if (c->writer_ended) return;
    if (!c->writing) return close_now(c, websocket::close_code::policy_violation);
    // A write is stuck behind a client that does not read: no close frame
    // can get through.
    boost::system::error_code ignored;
    c->socket.close(ignored);
  });
}

void run_writer(const std::shared_ptr<ConnectionContext>& c) {
  // Until the queue is empty or a write has to wait for the socket.
  while (!c->writing && !c->writer_ended) {
    if (c->urgent_close) {
      c->writing = true;
      asio::async_write(c->socket, asio::buffer(*c->urgent_close),
                        [c](boost::system::error_code ec, std::size_t) { written(c, ec, 0, true, false); });
      return;
    }
    switch (c->queue.take(c->batch)) {
      case OutboundQueue::Taken::idle:
        return;
      case OutboundQueue::Taken::closed:
        // An overflow emptied the queue: its own handler, posted, ends the
        // connection with a close frame.
        if (c->queue.overflowed()) return;
        return end_writer(c, End::drained);
      case OutboundQueue::Taken::items:
        break;
    }
    // Everything after a close item is dropped: nothing follows a close frame.
    std::size_t count = c->batch.size(), text_frames = 0;
    bool going_away = false;
    for (std::size_t i = 0; i < count; ++i) {
      if (c->batch[i].kind == OutboundMessage::Kind::text) ++text_frames;
      if (c->batch[i].kind == OutboundMessage::Kind::close) {
        going_away = true;
        count = i + 1;
        c->batch.resize(count);
        c->queue.abandon();
        break;
      }
    }
    c->writing = true;
    // Several frames leave in one gather write. The list is the thread's:
    // nothing below runs another connection's writer.
    thread_local std::vector<asio::const_buffer> buffers;
    buffers.clear();
    std::size_t total = 0;
    for (const auto& message : c->batch) {
      buffers.push_back(asio::buffer(*message.frame));
      total += buffers.back().size();
    }
    boost::system::error_code ec;
    const std::size_t sent = send_at_once(*c, buffers, ec);
    if (ec || sent == total) {
      written(c, ec, text_frames, false, going_away);
      continue;
    }
    // The rest waits for room in the socket's buffer.
    drop_sent(buffers, sent);
    asio::async_write(c->socket, std::vector<asio::const_buffer>(buffers),
                      [c, text_frames, going_away](boost::system::error_code ec, std::size_t) {
                        // The client read what was stuck: it is alive.
                        if (!ec) c->heard_at = ConnectionContext::Clock::now();
                        written(c, ec, text_frames, false, going_away);
                        run_writer(c);
                      });
    return;
  }
}

void close_now(const std::shared_ptr<ConnectionContext>& c, std::uint16_t code) {
  if (c->close_sent || c->urgent_close || c->writer_ended) return;
  if (!c->closing_since) c->closing_since = ConnectionContext::Clock::now();
  c->urgent_close = websocket::make_close_frame(code);
  c->queue.abandon();
  run_writer(c);
}

}  // namespace wrenspeak::server
