#pragma once
// A small WebSocket client for tests, benchmarks and tools. It reads on a
// thread of its own, so received messages queue up while the test works.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wrenspeak::testkit {

using namespace std::chrono_literals;

class WsClient {
 public:
  // Connects and completes the WebSocket handshake; nullptr on failure.
  static std::unique_ptr<WsClient> connect(std::uint16_t port, std::string* error = nullptr,
                                           std::string_view host = "127.0.0.1");
  ~WsClient();

  void send_text(std::string text);
  void send_binary(std::string data);
  void ping(std::string payload);

  // The next text message, or nothing when none arrives in time or the
  // connection has ended.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 5s);
  // True when no text message arrives within `wait`.
  bool quiet_for(std::chrono::milliseconds wait = 300ms);
  // The next pong payload seen.
  std::optional<std::string> receive_pong(std::chrono::milliseconds timeout = 5s);

  // Waits until the server has closed the connection (or it failed).
  bool wait_closed(std::chrono::milliseconds timeout = 5s);
  bool closed() const;
  // The code of the server's close frame, once one has arrived.
  std::optional<int> close_code() const;
  std::string close_reason() const;

  // A clean closing handshake.
  void close();
  // Drops the TCP connection with a reset, no closing handshake.
  void reset();
  // Stops reading: the server's writes then back up in the socket buffers
  // (kept small from here on).
  void pause_reading();
  // Reads again (the receive buffer stays small).
  void resume_reading();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace wrenspeak::testkit
