#pragma once
// A bare TCP client for feeding the server bytes that no WebSocket library
// would send: broken handshakes, unmasked or malformed frames, partial writes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wrenspeak::testkit {

using namespace std::chrono_literals;

// A TCP connection to 127.0.0.1:port whose reads give up after
// `read_timeout` (none when zero): its descriptor, or -1.
int connect_loopback(std::uint16_t port, std::chrono::seconds read_timeout = 0s);

// One WebSocket frame as a client sends it (masked unless `masked` is false).
// `declared_length`, when given, is written into the header instead of the
// payload's real length, for frames whose payload is never sent.
std::string ws_frame(std::uint8_t first_byte, std::string_view payload, bool masked = true,
                     std::optional<std::uint64_t> declared_length = std::nullopt);

// The upgrade request a well-behaved client sends.
std::string ws_upgrade_request(std::uint16_t port);

struct ServerFrame {
  std::uint8_t opcode = 0;
  bool fin = false;
  std::string payload;
};

class RawSocket {
 public:
  // Connects to 127.0.0.1:port; nullptr on failure.
  static std::unique_ptr<RawSocket> connect(std::uint16_t port);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // Writes everything; false once the peer has gone.
  bool send(std::string_view bytes);
  // Sends the upgrade request and reads the response head; true on "101".
  bool upgrade(std::uint16_t port);
  // The next frame from the server; nothing on time-out or end of stream.
  std::optional<ServerFrame> read_frame(std::chrono::milliseconds timeout = 5s);
  // Ends our sending side (the server reads end of stream).
  void shutdown_write();
  // Reads and discards until the server closes; false when it is still open
  // after `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout = 5s);
  // True when the server has neither sent anything nor closed within `wait`.
  bool still_open(std::chrono::milliseconds wait);
  // Drops the connection with a TCP reset.
  void reset();
  // From now on reads at most `bytes_per_second`, through a receive buffer of
  // `receive_buffer` bytes: a slow reader on a slow link.
  void limit_reading(std::size_t receive_buffer, double bytes_per_second);
  int fd() const { return fd_; }

 private:
  explicit RawSocket(int fd) : fd_(fd) {}
  // Fills `buffered_` to at least `n` bytes; false on time-out or end.
  bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffered_;
  double read_rate_ = 0;  // bytes a second; 0: as fast as they come
  std::size_t read_chunk_ = 65536;
  std::chrono::steady_clock::time_point read_since_;
  double read_total_ = 0;
};

}  // namespace wrenspeak::testkit
