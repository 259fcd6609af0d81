// Hostile bytes over a raw TCP socket: broken handshakes, frames that break
// RFC 6455, oversized and undecodable messages. Each must end in its one
// documented log line and leave every other connection as it was.

#include <algorithm>
#include <cstring>

#include "e2e/chat_fixture.hpp"
#include "support/raw_socket.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

// 67108864 bytes. The cases below go past it by a single byte, and mostly just announce that
// length in a frame header, so the payload need not be sent.
constexpr std::uint64_t message_limit = 64ull * 1024 * 1024;

// Each prefix stops before the part of the line that varies, such as the reason or the peer, so
// that occurrences() can count one kind of line whatever its details.
const std::string handshake_failed = "ERROR wrenspeak_server::server] WebSocket handshake failed: ";
const std::string connection_error = "ERROR wrenspeak_server::server] Connection error for ";
const std::string invalid_message = "WARN  wrenspeak_server::server] Invalid message from ";

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// std::string's own fill constructor repeats one character only; this takes longer pieces, such as
// the opening of a nested object.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace

class Hostile : public ChatServerTest {
 protected:
  void SetUp() override {
    ChatServerTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the logins
    // would run with no server set up.
    if (IsSkipped()) return;
    alice_ = login(1, "alice");
    bob_ = login(2, "bob");
    // Takes bob's online presence off alice's connection. Left there, it would be met by the later
    // checks that nothing unexpected reached her.
    expect_online(*alice_, 2, "bob");
  }

  // Waits until `line` has been logged `count` times.
  bool wait_count(const std::string& line, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The server writes its log in its own time, so the log is read afresh on each turn. A count
    // already above the one asked for also succeeds.
    while (occurrences(log(), line) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // An authenticated connection that was there all along still works both ways.
  void expect_others_unaffected(const std::string& name) {
    // A ping may carry at most 125 bytes, so the name is cut to fit.
    EXPECT_TRUE(ping_pong(*alice_, name.substr(0, 100))) << name;
    alice_->send_text(R"({"type":"typing","to":2,"is_typing":true})");
    EXPECT_EQ(bob_->receive(), R"({"from":1,"is_typing":true,"type":"typing"})") << name;
    // Checked last: by now anything a case had leaked to alice ahead of these exchanges would be
    // waiting on her connection.
    EXPECT_TRUE(alice_->quiet_for(0ms)) << name;
  }

  // Logged in once per test and kept across its cases, so damage done by one case shows in the
  // checks after it or after a later one.
  std::unique_ptr<WsClient> alice_;
  std::unique_ptr<WsClient> bob_;
};

// Each case gets a connection of its own, sends its bytes, ends its side and must see the server
// hang up and log one more handshake line. The count grows by one per case, so a case that logs
// nothing fails under its own name.
TEST_F(Hostile, BrokenHandshakesEndInTheHandshakeLine) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string upgrade = ws_upgrade_request(server_.port);
  // Erases from the header's name through the CRLF ending its line. The header must be present in
  // the request: erase() throws when given npos as its start.
  auto without = [&](std::string_view header) {
    std::string request = upgrade;
    const auto at = request.find(header);
    request.erase(at, request.find("\r\n", at) + 2 - at);
    return request;
  };
  // Bytes containing NUL are given with an explicit length, since a plain literal would end at the
  // first one. The POST case swaps the three letters of GET and keeps the rest of the valid
  // request.
  const Case cases[] = {
      {"a TLS client hello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + repeat("\x7f", 64)},
      {"binary garbage", std::string("\0\xff\xfe garbage\r\n\r\n", 15)},
      {"HTTP without the upgrade headers", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"an upgrade by POST", "POST" + upgrade.substr(3)},
      {"an upgrade without a key", without("Sec-WebSocket-Key")},
      {"an upgrade for protocol version 8", without("Sec-WebSocket-Version") + "Sec-WebSocket-Version: 8\r\n\r\n"},
      {"a request head of 1 MiB", "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(1 << 20, 'a') + "\r\n\r\n"},
      {"a request cut short", "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"},
      {"nothing at all", ""},
  };
  std::size_t expected = occurrences(log(), handshake_failed);
  for (const auto& c : cases) {
    auto raw = RawSocket::connect(server_.port);
    ASSERT_TRUE(raw) << c.name;
    raw->send(c.bytes);  // the server may hang up before reading it all
    // The last two cases are merely incomplete, and the server would go on waiting for the rest;
    // the end of input is what makes them fail.
    raw->shutdown_write();
    EXPECT_TRUE(raw->wait_closed()) << c.name << ": the server kept the connection open";
    ++expected;
    EXPECT_TRUE(wait_count(handshake_failed, expected)) << c.name << "\n" << log();
    expect_others_unaffected(c.name);
  }
  // Failures before the upgrade belong to the handshake line alone; the connection line is for
  // what goes wrong afterwards.
  EXPECT_EQ(occurrences(log(), connection_error), 0u) << log();
  std::printf("[ figures  ] %zu broken handshakes refused\n", std::size(cases));
}

TEST_F(Hostile, AHandshakeThatNeverCompletesWaitsQuietly) {
  auto raw = RawSocket::connect(server_.port);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->send("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: web"));
  // No handshake timeout: the server waits and logs nothing meanwhile.
  EXPECT_TRUE(raw->still_open(300ms));
  expect_others_unaffected("during a pending handshake");
  EXPECT_EQ(occurrences(log(), handshake_failed), 0u);
  // The reset ends the wait, and only then is the line due; the check just above saw none, so a
  // count of 1 is this connection's.
  raw->reset();
  EXPECT_TRUE(wait_count(handshake_failed, 1)) << log();
  expect_others_unaffected("after a pending handshake");
}

// Here the handshake succeeds first, so the failure must be logged as a connection error. A
// violation ends its connection, hence a new one for each case.
TEST_F(Hostile, ProtocolViolationsEndInTheConnectionErrorLine) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // A frame whose header spells its length the long way round (126 for 5).
  const std::string non_minimal = std::string("\x81\xFE\x00\x05\0\0\0\0hello", 13);
  // Two header bytes, eight of length (0x80, six zeros, 0x01) and four of mask make 14; no payload
  // follows.
  const std::string top_bit_length = std::string("\x81\xFF\x80\0\0\0\0\0\0\x01\0\0\0\0", 14);
  // 40 MiB are really sent, then a final fragment announces 24 MiB + 1. Neither frame is over the
  // limit by itself, so only a check on the running total can refuse them.
  const std::string over_limit_in_fragments =
      ws_frame(0x01, std::string(40 << 20, ' ')) +
      ws_frame(0x80, "", true, message_limit - (40ull << 20) + 1);
  // In a frame's first byte 0x80 marks the final fragment, 0x40, 0x20 and 0x10 are the reserved
  // bits, and the low four bits are the opcode: 0xC1 is a final text frame with reserved bit 1
  // set, 0x09 a ping that is not final. In close bodies the first two bytes are the code, 0x03ED
  // being 1005. The last case splits a three-byte character after E2 82, and "(" cannot complete
  // it, so the decoder must carry its state across fragments.
  const Case cases[] = {
      {"an unmasked frame", ws_frame(0x81, R"({"type":"typing"})", false)},
      {"reserved bit 1", ws_frame(0xC1, "{}")},
      {"reserved bit 2", ws_frame(0xA1, "{}")},
      {"reserved bit 3", ws_frame(0x91, "{}")},
      {"reserved data opcode 3", ws_frame(0x83, "{}")},
      {"reserved control opcode 11", ws_frame(0x8B, "")},
      {"a fragmented ping", ws_frame(0x09, "a") + ws_frame(0x80, "b")},
      {"a ping of 126 bytes", ws_frame(0x89, std::string(126, 'p'))},
      {"a close of 126 bytes", ws_frame(0x88, std::string("\x03\xe8", 2) + std::string(124, 'c'))},
      {"a close with a one-byte body", ws_frame(0x88, "\x03")},
      {"a close with reserved code 1005", ws_frame(0x88, "\x03\xed")},
      {"a continuation with nothing to continue", ws_frame(0x80, "{}")},
      {"a new message inside a fragmented one", ws_frame(0x01, "{") + ws_frame(0x81, "}")},
      {"a length not in its shortest form", non_minimal},
      {"a 64-bit length with its top bit set", top_bit_length},
      {"a frame announcing 64 MiB + 1", ws_frame(0x81, "", true, message_limit + 1)},
      {"fragments adding up to 64 MiB + 1", over_limit_in_fragments},
      {"invalid UTF-8", ws_frame(0x81, "{\"type\":\"\xff\xfe\"}")},
      {"an overlong UTF-8 encoding", ws_frame(0x81, "\xc0\xaf")},
      {"a UTF-16 surrogate in UTF-8", ws_frame(0x81, "\"\xed\xa0\x80\"")},
      {"invalid UTF-8 across fragments", ws_frame(0x01, "{\"type\":\"\xe2\x82") + ws_frame(0x80, "(\"}")},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    auto raw = RawSocket::connect(server_.port);
    ASSERT_TRUE(raw) << c.name;
    ASSERT_TRUE(raw->upgrade(server_.port)) << c.name;
    ASSERT_TRUE(raw->send(c.bytes)) << c.name;
    // The server fails the connection by itself, with a close frame, before
    // the client has ended anything.
    std::optional<ServerFrame> frame;
    // Skips whatever precedes the close frame. If none comes, read_frame yields nothing, the loop
    // ends, and the empty frame fails the check below.
    while ((frame = raw->read_frame(20s)) && frame->opcode != 0x8) {
    }
    EXPECT_TRUE(frame) << c.name << ": no close frame from the server";
    raw->shutdown_write();
    EXPECT_TRUE(raw->wait_closed()) << c.name;
    ++expected;
    EXPECT_TRUE(wait_count(connection_error, expected)) << c.name << "\n" << log();
    expect_others_unaffected(c.name);
  }
  // One copy of the log, so that the three checks judge the same text.
  const auto out = log();
  EXPECT_EQ(occurrences(out, invalid_message), 0u) << out;
  EXPECT_EQ(occurrences(out, handshake_failed), 0u) << out;
  EXPECT_EQ(out.find("disconnected gracefully"), std::string::npos) << out;
  std::printf("[ figures  ] %zu protocol violations refused\n", std::size(cases));
}

// These are valid frames whose text cannot be decoded. One connection serves every case, so an
// answer to one also proves that the case before it left the connection usable.
TEST_F(Hostile, UndecodableMessagesAreAnsweredAndTheConnectionSurvives) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The enclosing object counts as a level: 128 arrays inside it make 129 and are refused, while
  // the 127 sent after the loop make 128 and pass. The 20001 closing braces are the 20000 nested
  // ones plus the outer one.
  const Case cases[] = {
      // Unknown members are skipped, so only their depth can refuse them.
      {"arrays nested 100000 deep",
       R"({"type":"typing","to":2,"x":)" + repeat("[", 100000) + repeat("]", 100000) + "}"},
      {"objects nested 20000 deep",
       R"({"type":"typing","to":2,"x":)" + repeat(R"({"a":)", 20000) + "1" + repeat("}", 20001)},
      {"nesting one level past the limit",
       R"({"type":"x","y":)" + repeat("[", 128) + repeat("]", 128) + "}"},
      {"a number too large for any integer", R"({"type":"read","message_id":1)" + std::string(400, '0') + "}"},
      {"a NUL inside a string", std::string("{\"type\":\"a\0b\"}", 14)},
      {"an unterminated string of 512 KiB", "{\"type\":\"" + std::string(1 << 19, 'x')},
  };
  auto raw = RawSocket::connect(server_.port);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->upgrade(server_.port));
  std::size_t expected = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(raw->send(ws_frame(0x81, c.text))) << c.name;
    const auto reply = raw->read_frame(20s);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->opcode, 0x1) << c.name;
    EXPECT_EQ(reply->payload, error("Invalid message format.")) << c.name;
    ++expected;
    EXPECT_TRUE(wait_count(invalid_message, expected)) << c.name;
    expect_others_unaffected(c.name);
  }
  // The same connection still speaks the protocol, up to the deepest nesting allowed.
  ASSERT_TRUE(raw->send(ws_frame(0x81, R"({"type":"x","y":)" + repeat("[", 127) + repeat("]", 127) + "}")));
  auto reply = raw->read_frame();
  ASSERT_TRUE(reply);
  // Being refused for its type shows that the message was decoded, nesting included.
  EXPECT_EQ(reply->payload, error("Unknown message type: x"));
  // Carol, since alice and bob are already connected from SetUp.
  ASSERT_TRUE(raw->send(ws_frame(0x81, auth(3))));
  reply = raw->read_frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->payload, R"({"type":"auth_success","user_id":3,"username":"carol"})");
  // Code 1000, a normal closure, so the server must log a graceful end and no connection error.
  ASSERT_TRUE(raw->send(ws_frame(0x88, "\x03\xe8")));
  raw->shutdown_write();
  EXPECT_TRUE(raw->wait_closed());
  EXPECT_TRUE(wait_log("disconnected gracefully."));
  EXPECT_EQ(occurrences(log(), connection_error), 0u) << log();
  std::printf("[ figures  ] %zu undecodable messages answered\n", std::size(cases));
}
