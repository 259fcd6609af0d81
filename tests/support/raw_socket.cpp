/*
 * Builds WebSocket frames and the upgrade request by hand and moves them over a plain loopback TCP
 * connection. Received bytes go through fill() into buffered_, from which upgrade() and
 * read_frame() cut complete pieces, leaving the rest for the next call. upgrade() comes before
 * read_frame(), since it strips the response head that would otherwise be parsed as a frame.
 * wait_closed() and still_open() look at the socket itself. Waits for incoming data use poll()
 * against a deadline, so the descriptor needs no read time-out of its own.
 */
#include "support/raw_socket.hpp"

#include <algorithm>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace wrenspeak::testkit {

// The header takes its length from `declared_length` when given, but the bytes appended are those
// of `payload`, so the two may disagree on purpose.
std::string ws_frame(std::uint8_t first_byte, std::string_view payload, bool masked,
                     std::optional<std::uint64_t> declared_length) {
  const std::uint64_t length = declared_length.value_or(payload.size());
  std::string out;
  out += static_cast<char>(first_byte);
  const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
  // The shortest length form is chosen. Masked, 5 bytes give 0x85, and 300 bytes give 0xFE 0x01
  // 0x2C: the marker 126 with the mask bit, then the length in network byte order.
  if (length < 126) {
    out += static_cast<char>(mask_bit | length);
  } else if (length <= 0xFFFF) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  }
  if (!masked) {
    out.append(payload);
    return out;
  }
  // One generator per thread, seeded once, so threads building frames share no state.
  static thread_local std::mt19937 random(std::random_device{}());
  char key[4];
  for (auto& k : key) k = static_cast<char>(random());
  out.append(key, 4);
  const auto start = out.size();
  out.append(payload);
  // The key repeats every four bytes, so payload byte 5 is combined with key byte 1.
  for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] ^= key[i % 4];
  return out;
}

// The key can be fixed because upgrade() looks only at the status line and does not check the
// server's accept value.
std::string ws_upgrade_request(std::uint16_t port) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

int connect_loopback(std::uint16_t port, std::chrono::seconds read_timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (read_timeout > 0s) {
    timeval timeout{static_cast<time_t>(read_timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The constructor is private, so std::make_unique cannot reach it.
std::unique_ptr<RawSocket> RawSocket::connect(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return nullptr;
  return std::unique_ptr<RawSocket>(new RawSocket(fd));
}

RawSocket::~RawSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawSocket::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error instead of a SIGPIPE that would end the test process. There is no deadline: a
    // peer that stops reading can block this.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The deadline is a point in time, so several calls for one frame share it. Bytes that arrived
// before a time-out stay in buffered_, and a request already covered by the buffer succeeds even
// after the deadline.
bool RawSocket::fill(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (buffered_.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    const auto got = ::recv(fd_, chunk, std::min(sizeof chunk, read_chunk_), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(got));
    if (read_rate_ > 0) {
      // Not ahead of the rate: the next read waits until these bytes are due.
      read_total_ += static_cast<double>(got);
      // With 1000 bytes a second and 500 read so far, this sleeps until half a second after
      // read_since_. Counting from the start keeps rounding and late wake-ups from adding up. The
      // sleep ignores the caller's deadline.
      std::this_thread::sleep_until(read_since_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(read_total_ / read_rate_)));
    }
  }
  return true;
}

void RawSocket::limit_reading(std::size_t receive_buffer, double bytes_per_second) {
  const int size = static_cast<int>(receive_buffer);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Small reads keep the pace even; fill()'s chunk array sets the upper bound of 65536.
  read_chunk_ = std::min<std::size_t>(receive_buffer, 65536);
  read_rate_ = bytes_per_second;
  read_since_ = std::chrono::steady_clock::now();
  read_total_ = 0;
}

// `port` only fills the Host header; the connection already exists.
bool RawSocket::upgrade(std::uint16_t port) {
  if (!send(ws_upgrade_request(port))) return false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
    // Asking for one byte more than is held forces at least one read, whatever its size.
    if (!fill(buffered_.size() + 1, deadline)) return false;
  }
  const bool switched = buffered_.rfind("HTTP/1.1 101", 0) == 0;
  // Frames sent right behind the head stay buffered for read_frame().
  buffered_.erase(0, end + 4);
  return switched;
}

// Nothing is erased until the whole frame is there, so after a time-out a later call starts again
// at the same header.
std::optional<ServerFrame> RawSocket::read_frame(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!fill(2, deadline)) return std::nullopt;
  ServerFrame frame;
  const auto b0 = static_cast<std::uint8_t>(buffered_[0]);
  const auto b1 = static_cast<std::uint8_t>(buffered_[1]);
  frame.fin = (b0 & 0x80) != 0;
  frame.opcode = b0 & 0x0F;
  std::uint64_t length = b1 & 0x7F;
  std::size_t header = 2;
  if (length == 126 || length == 127) {
    const std::size_t extra = length == 126 ? 2 : 8;
    if (!fill(2 + extra, deadline)) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < extra; ++i)
      length = (length << 8) | static_cast<std::uint8_t>(buffered_[2 + i]);
    header += extra;
  }
  if (b1 & 0x80) header += 4;  // servers never mask, but be tolerant
  if (!fill(header + length, deadline)) return std::nullopt;
  frame.payload = buffered_.substr(header, length);
  buffered_.erase(0, header + length);
  return frame;
}

void RawSocket::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool RawSocket::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    const auto got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    // End of stream and errors such as a reset both count as closed.
    if (got <= 0) return true;
  }
}

bool RawSocket::still_open(std::chrono::milliseconds wait) {
  // Bytes already buffered mean the server has sent something. Below, poll() returns 0 only on
  // time-out; data and a close both make the socket readable.
  if (!buffered_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

void RawSocket::reset() {
  // Lingering for zero seconds makes close() send a reset and drop unsent data.
  const linger abort_on_close{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd_);
  // The destructor must not close this number again, as another descriptor may have it by then.
  fd_ = -1;
}

}  // namespace wrenspeak::testkit
