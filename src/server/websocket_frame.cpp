/*
 * Turns a client's byte stream into whole messages and control frames, and puts frame headers
 * before outgoing payloads. `next` gathers a header, has `parse_header` check it and set up the
 * frame's state, then unmasks, checks and collects the payload as it comes. Frame state and
 * message state are kept apart, since a control frame may come between two fragments of a message.
 * Bytes must be given in stream order, and an event's payload used before the next call. The first
 * failure is final.
 */
#include "server/websocket_frame.hpp"

#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <cstring>

namespace wrenspeak::server::websocket {

namespace errors = boost::beast::websocket;
using Kind = FrameEvent::Kind;

namespace {

constexpr std::size_t kept_buffer_bytes = 64 * 1024;

// Control opcodes have the top bit of their four set (0x8 and up); data opcodes lie below.
bool is_control(Opcode op) { return (static_cast<unsigned>(op) & 0x8) != 0; }

bool is_reserved(unsigned op) { return (op >= 0x3 && op <= 0x7) || op >= 0xb; }

// The close codes a peer may send.
bool is_valid_close_code(std::uint16_t code) {
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008:
    case 1009: case 1010: case 1011: case 1012: case 1013:
      return true;
    case 1004: case 1005: case 1006: case 1014: case 1015:
      return false;
    default:
      // Codes from 3000 up pass; those below 1000 and from 1016 to 2999 are refused.
      return code >= 3000;
  }
}

// Writes the shortest length form that fits: 5 becomes the byte 5, 300 becomes 126, 0x01, 0x2c,
// and 70000 becomes 127 and eight bytes, high byte first. `out` needs room for 10 bytes.
std::size_t encode_header(unsigned char* out, Opcode opcode, std::uint64_t length) {
  out[0] = static_cast<unsigned char>(0x80 | static_cast<unsigned>(opcode));
  if (length < 126) {
    out[1] = static_cast<unsigned char>(length);
    return 2;
  }
  if (length <= 0xffff) {
    out[1] = 126;
    out[2] = static_cast<unsigned char>(length >> 8);
    out[3] = static_cast<unsigned char>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
  return 10;
}

}  // namespace

std::string make_frame(Opcode opcode, std::string_view payload) {
  unsigned char header[max_header_bytes];
  const auto n = encode_header(header, opcode, payload.size());
  std::string frame;
  frame.reserve(n + payload.size());
  frame.append(reinterpret_cast<const char*>(header), n);
  frame.append(payload);
  return frame;
}

std::string make_frame(Opcode opcode, std::string&& payload) {
  unsigned char header[max_header_bytes];
  const auto n = encode_header(header, opcode, payload.size());
  // In place: a payload built with room to spare (the encoders leave some)
  // takes its header without a second copy of a large body.
  payload.insert(0, reinterpret_cast<const char*>(header), n);
  return std::move(payload);
}

std::string make_close_frame(std::uint16_t code, std::string_view reason) {
  if (code == close_code::none) return make_frame(Opcode::close, std::string_view());
  std::string body{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  // With the two bytes of the code, 123 bytes of reason make 125, the most a control frame may
  // carry.
  body.append(reason.substr(0, 123));
  return make_frame(Opcode::close, std::string_view(body));
}

FrameEvent FrameParser::fail(boost::system::error_code error, std::uint16_t code) {
  failed_ = true;
  FrameEvent event;
  event.kind = Kind::error;
  event.error = error;
  event.close_code = code;
  return event;
}

// The key position outlives the call, so a payload may be split anywhere: after a piece of 5 bytes
// the next one starts with key byte 1. `parse_header` sets it back to 0 for each frame.
void FrameParser::unmask(char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ key_[key_offset_]);
    key_offset_ = (key_offset_ + 1) & 3;
  }
}

void FrameParser::release_buffers() {
  // Swapping with an empty string frees the memory, which `clear` would keep. It also ends any
  // payload view into `message_`, so this belongs between messages, after the last event has been
  // used.
  if (message_.capacity() > kept_buffer_bytes) std::string().swap(message_);
}

// The checks, and their order, are those of the handshake library's stream.
bool FrameParser::parse_header(FrameEvent& event) {
  const unsigned char* h = header_;
  const unsigned op = h[0] & 0x0f;
  const bool fin = (h[0] & 0x80) != 0;
  const bool rsv = (h[0] & 0x70) != 0;
  const bool masked = (h[1] & 0x80) != 0;
  std::uint64_t length = h[1] & 0x7f;
  const bool continuing = in_message_;

  if (op == static_cast<unsigned>(Opcode::text) || op == static_cast<unsigned>(Opcode::binary)) {
    if (continuing) return event = fail(errors::error::bad_data_frame, close_code::protocol_error), false;
    if (rsv) return event = fail(errors::error::bad_reserved_bits, close_code::protocol_error), false;
  } else if (op == static_cast<unsigned>(Opcode::continuation)) {
    if (!continuing) return event = fail(errors::error::bad_continuation, close_code::protocol_error), false;
    if (rsv) return event = fail(errors::error::bad_reserved_bits, close_code::protocol_error), false;
  } else {
    if (is_reserved(op)) return event = fail(errors::error::bad_opcode, close_code::protocol_error), false;
    if (!fin) return event = fail(errors::error::bad_control_fragment, close_code::protocol_error), false;
    if (length > 125) return event = fail(errors::error::bad_control_size, close_code::protocol_error), false;
    if (rsv) return event = fail(errors::error::bad_reserved_bits, close_code::protocol_error), false;
  }
  if (!masked) return event = fail(errors::error::bad_unmasked_frame, close_code::protocol_error), false;

  std::size_t at = 2;
  if (length == 126) {
    length = (std::uint64_t{h[2]} << 8) | h[3];
    at = 4;
    // A length must use the shortest form that holds it: 126 followed by 0x00 0x7d (125) is
    // refused.
    if (length < 126) return event = fail(errors::error::bad_size, close_code::protocol_error), false;
  } else if (length == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | h[2 + i];
    at = 10;
    if (length < 65536) return event = fail(errors::error::bad_size, close_code::protocol_error), false;
  }
  std::memcpy(key_, h + at, 4);
  key_offset_ = 0;

  frame_opcode_ = static_cast<Opcode>(op);
  frame_fin_ = fin;
  frame_remaining_ = length;
  if (!is_control(frame_opcode_)) {
    if (frame_opcode_ != Opcode::continuation) {
      // A new message: the last one's text is no longer referred to.
      in_message_ = true;
      message_opcode_ = frame_opcode_;
      message_size_ = 0;
      dropping_ = false;
      message_.clear();
      utf8_.reset();
    }
    // Subtracting instead of adding keeps a huge length from wrapping round: with a limit of 100
    // and 80 bytes counted, a frame of 30 fails because 80 > 70. This is decided from the header,
    // before any of the frame's payload is stored.
    if (length > message_limit_ || message_size_ > message_limit_ - length)
      return event = fail(errors::error::message_too_big, close_code::too_big), false;
    message_size_ += length;
    if (message_size_ > drop_limit_ && !dropping_) {
      // What was kept of it goes too: the message is refused whole.
      dropping_ = true;
      std::string().swap(message_);
    }
  } else {
    // The message fields stay untouched here, so an interrupted message goes on with its next
    // fragment.
    control_.clear();
  }
  return true;
}

FrameEvent FrameParser::next(char* data, std::size_t size, std::size_t& consumed) {
  consumed = 0;
  FrameEvent event;
  // After a failure the input is discarded: it is reported as used up with a need_more event, so a
  // caller looping over its bytes comes to an end.
  if (failed_) {
    consumed = size;
    return event;
  }
  for (;;) {
    bool started_here = false;
    if (!in_frame_) {
      // The first two bytes tell how long the header is.
      while (header_size_ < 2 && consumed < size) header_[header_size_++] = static_cast<unsigned char>(data[consumed++]);
      if (header_size_ < 2) return event;
      const unsigned length7 = header_[1] & 0x7f;
      // Two bytes, the longer length if there is one, and the key: at most 2 + 8 + 4 = 14, the
      // size of `header_`. Bytes of a header cut short stay there for the next call.
      const std::size_t need =
          2 + (length7 == 126 ? 2 : length7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
      while (header_size_ < need && consumed < size) header_[header_size_++] = static_cast<unsigned char>(data[consumed++]);
      if (header_size_ < need) return event;
      // Only the count is reset; `parse_header` still reads the bytes.
      header_size_ = 0;
      if (!parse_header(event)) return event;
      in_frame_ = true;
      started_here = true;
    }

    // Never reaches past this frame, as the bytes after it belong to the next header. For an empty
    // frame this is 0, and the frame ends in the same pass.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(frame_remaining_, size - consumed));
    char* piece = data + consumed;
    unmask(piece, take);
    consumed += take;
    frame_remaining_ -= take;
    // True only when header end and full payload fell into this call, so that `piece` is the
    // entire payload.
    const bool whole_here = started_here && frame_remaining_ == 0;

    if (is_control(frame_opcode_)) {
      std::string_view payload(piece, take);
      // A payload in pieces is gathered in `control_`, and the view is moved there once the last
      // piece is in.
      if (!whole_here) {
        control_.append(piece, take);
        if (frame_remaining_ > 0) return event;
        payload = control_;
      }
      in_frame_ = false;
      switch (frame_opcode_) {
        case Opcode::ping:
          event.kind = Kind::ping;
          event.payload = payload;
          return event;
        case Opcode::pong:
          event.kind = Kind::pong;
          event.payload = payload;
          return event;
        default: {  // close
          // A close body is either empty or starts with a two-byte code, so a single byte cannot
          // be right.
          if (payload.size() == 1) return fail(errors::error::bad_close_size, close_code::protocol_error);
          std::uint16_t code = close_code::none;
          if (payload.size() >= 2) {
            code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                              static_cast<unsigned char>(payload[1]));
            if (!is_valid_close_code(code))
              return fail(errors::error::bad_close_code, close_code::protocol_error);
            const auto reason = payload.substr(2);
            boost::beast::websocket::detail::utf8_checker reason_check;
            if (!reason.empty() &&
                (!reason_check.write(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()) ||
                 !reason_check.finish()))
              return fail(errors::error::bad_close_payload, close_code::protocol_error);
          }
          event.kind = Kind::close;
          event.payload = payload;
          // A close frame without a code is answered with 1000, since `none` is no code to send.
          event.close_code = code == close_code::none ? close_code::normal : code;
          return event;
        }
      }
    }

    // A data frame.
    if (message_opcode_ == Opcode::text &&
        !utf8_.write(reinterpret_cast<const std::uint8_t*>(piece), take))
      return fail(errors::error::bad_frame_payload, close_code::bad_payload);
    // A single-frame message that arrived whole is handed over where it lies.
    const bool in_place = whole_here && frame_fin_ && message_.empty() &&
                          frame_opcode_ != Opcode::continuation && !dropping_;
    // Text being dropped has still gone through the UTF-8 check above, so bad text fails the
    // connection even past the drop limit.
    if (!in_place && !dropping_) message_.append(piece, take);
    if (frame_remaining_ > 0) return event;
    in_frame_ = false;
    // The message needs another frame: the loop takes its header from the bytes left, or returns
    // need_more if they run out.
    if (!frame_fin_) continue;

    // A piece or frame may end inside a character, but the message as a whole may not.
    if (message_opcode_ == Opcode::text && !utf8_.finish())
      return fail(errors::error::bad_frame_payload, close_code::bad_payload);
    // `message_` is not cleared here because the event may point into it; the next message's
    // header does that.
    in_message_ = false;
    if (dropping_) {
      dropping_ = false;
      event.kind = Kind::too_large;
      event.text = message_opcode_ == Opcode::text;
      event.size = message_size_;
      return event;
    }
    event.kind = message_opcode_ == Opcode::text ? Kind::text : Kind::binary;
    event.payload = in_place ? std::string_view(piece, take) : std::string_view(message_);
    return event;
  }
}

}  // namespace wrenspeak::server::websocket
