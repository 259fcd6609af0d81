#pragma once
// The server side of RFC 6455 framing after the opening handshake: an
// incremental parser of what clients send (masked frames, fragmented
// messages, control frames, strict UTF-8 in text) and the encoding of what
// the server sends (unmasked, unfragmented frames). It refuses exactly what
// the handshake library's own stream refuses, with the same error codes, so
// the log lines stay as they were.

#include <boost/beast/websocket/detail/utf8_checker.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace wrenspeak::server::websocket {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xa,
};

namespace close_code {
inline constexpr std::uint16_t none = 0;  // a close frame without a code
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t going_away = 1001;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t bad_payload = 1007;
inline constexpr std::uint16_t policy_violation = 1008;
inline constexpr std::uint16_t too_big = 1009;
// The application's own range: the user connected once too often.
inline constexpr std::uint16_t replaced = 4409;
}  // namespace close_code

// A whole unmasked frame with FIN set.
std::string make_frame(Opcode opcode, std::string_view payload);
// The same, made of the payload itself.
std::string make_frame(Opcode opcode, std::string&& payload);
// A close frame with a code (none: an empty close frame) and a reason (at
// most 123 bytes of UTF-8).
std::string make_close_frame(std::uint16_t code, std::string_view reason = {});
// Largest header `make_frame` writes.
inline constexpr std::size_t max_header_bytes = 10;
// The size of the header `make_frame` writes before a payload of this size.
constexpr std::uint8_t header_size(std::uint64_t payload_size) {
  return payload_size < 126 ? 2 : payload_size <= 0xffff ? 4 : 10;
}

// One thing the parser found in the bytes it was given.
struct FrameEvent {
  enum class Kind {
    need_more,  // everything given was consumed; nothing complete yet
    text,       // a whole text message (valid UTF-8)
    binary,     // a whole binary message
    ping,
    pong,
    close,  // the client's close frame: answer with `close_code`
    error,  // the connection must fail: send a close with `close_code`
    // A whole data message larger than the parser's drop limit: its payload
    // was read and dropped as it came (`text` says of which kind it was).
    too_large,
  };
  Kind kind = Kind::need_more;
  // The message or control payload, unmasked. It points into the bytes given
  // or into the parser, and stays valid until the next call.
  std::string_view payload;
  std::uint16_t close_code = close_code::none;
  boost::system::error_code error;
  bool text = false;       // too_large: the message was a text message
  std::uint64_t size = 0;  // too_large: how long it was
};

class FrameParser {
 public:
  // A message longer than `message_limit` fails the connection (1009); one
  // longer than `drop_limit` (at most the other) is read without being kept
  // and reported as too_large once it has ended.
  explicit FrameParser(std::uint64_t message_limit, std::uint64_t drop_limit = static_cast<std::uint64_t>(-1))
      : message_limit_(message_limit), drop_limit_(std::min(drop_limit, message_limit)) {}

  // Consumes bytes from the front of `data` up to and including the next
  // complete message or control frame, unmasking them in place, and says how
  // many it consumed. After an error it consumes nothing more.
  FrameEvent next(char* data, std::size_t size, std::size_t& consumed);

  // Gives back the memory of a large finished message.
  void release_buffers();

 private:
  FrameEvent fail(boost::system::error_code error, std::uint16_t code);
  // Parses the header in `header_`; false with an error set when it breaks a rule.
  bool parse_header(FrameEvent& event);
  void unmask(char* data, std::size_t size);

  std::uint64_t message_limit_;
  std::uint64_t drop_limit_;
  bool failed_ = false;

  // The frame header, collected until complete.
  unsigned char header_[14];
  std::size_t header_size_ = 0;

  // The frame being read.
  bool in_frame_ = false;
  Opcode frame_opcode_ = Opcode::continuation;
  bool frame_fin_ = false;
  std::uint64_t frame_remaining_ = 0;
  unsigned char key_[4] = {};
  std::size_t key_offset_ = 0;

  // The data message being assembled, across frames.
  bool in_message_ = false;
  Opcode message_opcode_ = Opcode::text;
  std::uint64_t message_size_ = 0;
  bool dropping_ = false;  // the message is past the drop limit: nothing of it is kept
  std::string message_;
  // A control frame's payload when it arrives in pieces.
  std::string control_;
  // Strict UTF-8 over the text message so far: the library's own checker,
  // so that text is accepted or refused exactly as before. (It points into
  // itself, which is why the parser is neither copied nor moved.)
  boost::beast::websocket::detail::utf8_checker utf8_;

 public:
  FrameParser(const FrameParser&) = delete;
  FrameParser& operator=(const FrameParser&) = delete;
};

}  // namespace wrenspeak::server::websocket
