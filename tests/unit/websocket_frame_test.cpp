// The frame parser: what clients send, whole or in any split, and every way a
// frame can break the protocol with the close code the connection answers.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/websocket_frame.hpp"

namespace {

namespace ws = wrenspeak::server::websocket;
using Kind = ws::FrameEvent::Kind;

// A client frame: masked unless told otherwise. `first` is the first header
// byte (FIN, RSV bits, opcode); the length is encoded in the shortest form
// unless `length_form` forces 126 or 127.
std::string client_frame(unsigned first, std::string_view payload, bool masked = true,
                         int length_form = 0) {
  std::string out;
  out += static_cast<char>(first);
  const std::uint64_t n = payload.size();
  const unsigned mask_bit = masked ? 0x80 : 0;
  // Lengths up to 125 fit in the second byte, up to 65535 they follow 126 in two bytes, and beyond
  // that they follow 127 in eight, highest byte first. For 70000 the eight bytes end in 01 11 70.
  // Forcing 126 on "short" writes 00 05, a longer form than needed, which the parser must refuse.
  if (length_form == 127 || (length_form == 0 && n > 0xffff)) {
    out += static_cast<char>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
  } else if (length_form == 126 || (length_form == 0 && n >= 126)) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>((n >> 8) & 0xff);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(mask_bit | n);
  }
  // Any key would do. Byte i is XORed with key[i % 4], so 'h' (0x68) goes out as 0x5f, and the
  // same operation restores it.
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return out;
}

constexpr unsigned fin = 0x80;
constexpr unsigned text = 0x1, binary = 0x2, continuation = 0x0, close = 0x8, ping = 0x9, pong = 0xa;

struct Seen {
  // The payload is copied into a string of its own, so the events can be examined after the parser
  // is gone.
  Kind kind;
  std::string payload;
  std::uint16_t close_code;
};

// Feeds `bytes` in pieces of `step` bytes (0: all at once), as reads would
// deliver them, and collects every event up to the first error or close.
std::vector<Seen> parse(std::string bytes, std::size_t step = 0, std::uint64_t limit = 1 << 20) {
  // One parser takes all the pieces, so a frame or message cut between two of them depends on the
  // state it keeps from call to call.
  ws::FrameParser parser(limit);
  std::vector<Seen> seen;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = step ? std::min(bytes.size(), at + step) : bytes.size();
    // A piece may hold several frames, and each call returns at most one event. The loop therefore
    // goes on from where the last call stopped until the piece is used up.
    while (at < end) {
      std::size_t consumed = 0;
      const auto event = parser.next(bytes.data() + at, end - at, consumed);
      at += consumed;
      if (event.kind == Kind::need_more) {
        // Asking for more is right only when the whole piece has been taken in. Bytes left over
        // here would mean that the parser stopped early.
        EXPECT_EQ(at, end);
        break;
      }
      seen.push_back({event.kind, std::string(event.payload), event.close_code});
      if (event.kind == Kind::error || event.kind == Kind::close) return seen;
    }
  }
  return seen;
}

TEST(FrameParser, WholeMessagesInAnySplit) {
  const std::string big(70'000, 'x');
  // Ten frames give eight events, because "fragm", "ented" and the last continuation form one
  // message. The close payload is split into two literals since "\xe8bye" would read the 'b' as
  // another hex digit.
  const std::string bytes = client_frame(fin | text, "hello") + client_frame(fin | binary, "\x01\x02") +
                            client_frame(text, "fragm") + client_frame(fin | ping, "p") +
                            client_frame(continuation, "ented \xc3") +
                            client_frame(fin | continuation, "\xa9") + client_frame(fin | pong, "") +
                            client_frame(fin | text, big) + client_frame(fin | text, "") +
                            client_frame(fin | close, "\x03\xe8" "bye");
  // Steps of one byte cut every header, masking key and multi-byte character. Larger steps also
  // let a piece end in one frame after starting in another.
  for (const std::size_t step : {0, 1, 3, 7, 1000}) {
    SCOPED_TRACE(step);
    const auto seen = parse(bytes, step);
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[0].kind, Kind::text);
    EXPECT_EQ(seen[0].payload, "hello");
    EXPECT_EQ(seen[1].kind, Kind::binary);
    EXPECT_EQ(seen[1].payload, "\x01\x02");
    // A ping between fragments is answered at once; the message follows whole,
    // its UTF-8 split across frames.
    EXPECT_EQ(seen[2].kind, Kind::ping);
    EXPECT_EQ(seen[2].payload, "p");
    EXPECT_EQ(seen[3].kind, Kind::text);
    EXPECT_EQ(seen[3].payload, "fragmented \xc3\xa9");
    EXPECT_EQ(seen[4].kind, Kind::pong);
    EXPECT_EQ(seen[5].payload, big);
    EXPECT_EQ(seen[6].kind, Kind::text);
    EXPECT_EQ(seen[6].payload, "");
    EXPECT_EQ(seen[7].kind, Kind::close);
  }
  // The close answers with the client's own code; without one, normal.
  auto seen = parse(client_frame(fin | close, "\x03\xe8" "bye"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, Kind::close);
  EXPECT_EQ(seen[0].close_code, 1000);
  seen = parse(client_frame(fin | close, ""));
  EXPECT_EQ(seen.at(0).close_code, 1000);
  seen = parse(client_frame(fin | close, "\x0b\xb8"));  // 3000
  EXPECT_EQ(seen.at(0).close_code, 3000);
}

// Breaking the framing rules gives 1002, bad UTF-8 in a text message 1007, and a message over the
// limit 1009. Bad UTF-8 in a close reason still counts as 1002. The limit covers the whole
// message: two fragments of 600 bytes fit singly, but their 1200 bytes exceed 1024.
TEST(FrameParser, BrokenFramesFailWithTheirCloseCode) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint16_t code;
  };
  const Case cases[] = {
      {"unmasked", client_frame(fin | text, "hi", false), 1002},
      {"reserved bit", client_frame(fin | 0x40 | text, "hi"), 1002},
      {"reserved data opcode", client_frame(fin | 0x3, "hi"), 1002},
      {"reserved control opcode", client_frame(fin | 0xb, "hi"), 1002},
      {"fragmented ping", client_frame(ping, "p"), 1002},
      {"control over 125 bytes", client_frame(fin | ping, std::string(126, 'p')), 1002},
      {"continuation first", client_frame(fin | continuation, "hi"), 1002},
      {"new message mid-message", client_frame(text, "a") + client_frame(fin | text, "b"), 1002},
      {"16-bit length under 126", client_frame(fin | text, "short", true, 126), 1002},
      {"64-bit length under 65536", client_frame(fin | text, "short", true, 127), 1002},
      {"close of one byte", client_frame(fin | close, "\x03"), 1002},
      {"close code 1005", client_frame(fin | close, "\x03\xed"), 1002},
      {"close code 999", client_frame(fin | close, "\x03\xe7"), 1002},
      {"close reason not UTF-8", client_frame(fin | close, "\x03\xe8\xff"), 1002},
      {"text not UTF-8", client_frame(fin | text, "a\xff"), 1007},
      {"text ends mid-character", client_frame(fin | text, "a\xc3"), 1007},
      {"fragment not UTF-8", client_frame(text, "a\xc0\xaf"), 1007},
      {"message over the limit", client_frame(fin | binary, std::string(1025, 'b')), 1009},
      {"fragments over the limit",
       client_frame(binary, std::string(600, 'b')) + client_frame(fin | continuation, std::string(600, 'b')),
       1009},
  };
  for (const auto& c : cases) {
    for (const std::size_t step : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << ", step " << step);
      const auto seen = parse(c.bytes, step, 1024);
      // Must be fatal, since back() on an empty vector is undefined.
      ASSERT_FALSE(seen.empty());
      // Only the last event is checked, because valid frames before the broken one may produce
      // events of their own.
      EXPECT_EQ(seen.back().kind, Kind::error);
      EXPECT_EQ(seen.back().close_code, c.code);
    }
  }
}

TEST(FrameParser, AHugeDeclaredLengthFailsBeforeAnyPayload) {
  // 2^63 bytes declared: refused from the header alone, nothing allocated.
  std::string bytes = "\x82\xff\x80";
  bytes += std::string(7, '\0');
  bytes += "\x01\x02\x03\x04";
  const auto seen = parse(bytes, 0, 64 << 20);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, Kind::error);
  EXPECT_EQ(seen[0].close_code, 1009);
}

}  // namespace
