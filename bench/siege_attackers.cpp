// The siege's attacking connections: connecting, the upgrade, WebSocket
// frames read and written by hand, and what each kind does once it is in.

#include "siege_attackers.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "support/raw_socket.hpp"

namespace wrenspeak::bench::siege_detail {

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

void Raw::start(Attack& attack, std::function<void()> settled) {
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

void Raw::stop() {
  if (!done_) tcp_state_at_stop = tcp_state();
  done_ = true;
  boost::system::error_code ignored;
  timer_.cancel();
  socket_.close(ignored);
}

void Raw::settle() {
  if (!ready.exchange(true) && settled_) settled_();
}

void Raw::fail(const std::string& why) {
  if (done_) return;
  failure = why;
  done_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  if (settled_) settled_();
}

void Raw::ended(const std::string& how) {
  if (done_) return;
  // A close frame tells more than the eof or reset after it (a connection
  // replaced while its authentication was under way never had its auth_success).
  if (!ready) return fail("ended before attacking: " + (seen_end.empty() ? how : seen_end));
  if (seen_end.empty()) {
    seen_end = how;
    seen_end_at = Clock::now();
  }
  done_ = true;
  boost::system::error_code ignored;
  timer_.cancel();
  socket_.close(ignored);
}

std::string Raw::tcp_state() {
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

void Raw::read_raw() {
  socket_.async_read_some(asio::buffer(chunk_), [this](boost::system::error_code ec, std::size_t) {
    if (done_) return;
    if (ec) return ended(describe(ec));
    read_raw();
  });
}

void Raw::read_head() {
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

void Raw::read_frames() {
  if (!reading_ || done_) return;
  socket_.async_read_some(asio::buffer(chunk_), [this](boost::system::error_code ec, std::size_t n) {
    if (done_) return;
    if (ec) return ended(describe(ec));
    in_.append(chunk_.data(), n);
    parse();
    read_frames();
  });
}

void Raw::parse() {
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

void Raw::frame(unsigned opcode, std::string_view payload) {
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

void Raw::text(std::string_view payload) {
  ++frames;
  bytes_received += payload.size();
  const auto type = string_member(payload, "type");
  if (type == "auth_success") return authenticated();
  if (type == "message_sent") ++acked;
  if (type == "error") {
    ++errors;
    const auto what = string_member(payload, "message");
    if (what == "Too many requests.")
      ++limited;
    else
      ++error_texts[std::string(what)];
    if (!ready && role != Role::auth_flood && role != Role::unauthenticated)
      return fail("auth refused: " + std::string(what));
  }
  if (conduct && ready) conduct->text(*this, type, payload);
}

void Raw::authenticated() {
  if (ready) return;
  authenticated_at = Clock::now();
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
  if (conduct) conduct->authenticated(*this);
}

void Raw::send_text(std::string_view text) {
  send_frames(std::make_shared<const std::string>(testkit::ws_frame(0x81, text)));
}

void Raw::send_frames(std::shared_ptr<const std::string> frames) {
  // Nothing follows the answer to the server's close.
  if (seen_end.empty()) push(std::move(frames));
}

void Raw::after(Clock::duration wait, std::function<void()> then) {
  timer_.expires_after(wait);
  timer_.async_wait([this, then = std::move(then)](boost::system::error_code ec) {
    if (!ec && !done_) then();
  });
}

void Raw::push(std::shared_ptr<const std::string> bytes) {
  pending_.push_back(std::move(bytes));
  write_next();
}

void Raw::write_next() {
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

}  // namespace wrenspeak::bench::siege_detail
