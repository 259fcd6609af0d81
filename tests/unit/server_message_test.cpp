/*
 * Builds the server's JSON messages and timestamps and compares each with a literal, byte for
 * byte, so a change in key order, spacing or escaping fails even where the JSON would still mean
 * the same. The expected texts keep their keys in alphabetical order with no white space between
 * them. The message tests go from whole messages to the escaping of single bytes. Timestamps are
 * formatted on their own in the last test, while the message tests pass them in as ready text.
 */
#include "protocol/server_message.hpp"
#include "protocol/timestamp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace wrenspeak::protocol {
namespace {

struct Built {
  std::string actual;
  std::string expected;
};

// The table is filled before the loop runs, so every message is built before the first comparison.
// Keys are expected in sorted order whatever the order of the arguments: direct_message takes the
// sender first, yet "encrypted_body" leads its output.
TEST(ServerMessage, EachKindHasExactBytes) {
  const std::vector<Built> cases = {
      {auth_success(7, "alice"), R"({"type":"auth_success","user_id":7,"username":"alice"})"},
      {error_message("Invalid message format."), R"({"message":"Invalid message format.","type":"error"})"},
      {presence_online(-5, "bob"), R"({"status":"online","type":"presence","user_id":-5,"username":"bob"})"},
      {presence(12, "away"), R"({"status":"away","type":"presence","user_id":12})"},
      {presence(12, "offline"), R"({"status":"offline","type":"presence","user_id":12})"},
      {message_sent(4294967296, 42), R"({"message_id":4294967296,"to":42,"type":"message_sent"})"},
      {direct_message(3, 1001, "q83v+/==", "AAEC", "text", "2026-12-14T09:30:00.250+00:00"),
       R"({"encrypted_body":"q83v+/==","from":3,"message_id":1001,"message_type":"text",)"
       R"("nonce":"AAEC","timestamp":"2026-12-14T09:30:00.250+00:00","type":"message"})"},
      {typing(9, true), R"({"from":9,"is_typing":true,"type":"typing"})"},
      {typing(9, false), R"({"from":9,"is_typing":false,"type":"typing"})"},
      {read_receipt(1001, 42), R"({"message_id":1001,"read_by":42,"type":"read_receipt"})"},
      {sync_done(1200, true), R"({"last_id":1200,"more":true,"type":"sync_done"})"},
      {sync_done(INT64_MAX, false), R"({"last_id":9223372036854775807,"more":false,"type":"sync_done"})"},
      // Ids use the whole signed 64-bit range and are never written in floating-point form.
      {message_sent(INT64_MAX, INT64_MIN),
       R"({"message_id":9223372036854775807,"to":-9223372036854775808,"type":"message_sent"})"},
      {read_receipt(0, -1), R"({"message_id":0,"read_by":-1,"type":"read_receipt"})"},
      // Empty texts stay empty strings.
      {auth_success(1, ""), R"({"type":"auth_success","user_id":1,"username":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(ServerMessage, EscapesStringsMinimally) {
  // A received type with a quotation mark ends up escaped in the error text.
  EXPECT_EQ(error_message("Unknown message type: a\"b"),
            R"({"message":"Unknown message type: a\"b","type":"error"})");
  // Short escapes where JSON has them, \u00xx with lower-case hex for the other
  // controls, and "/", DEL and UTF-8 copied as they are.
  EXPECT_EQ(auth_success(1, "\\ \b\t\n\f\r / \x7f Zoë 名前 😀"),
            "{\"type\":\"auth_success\",\"user_id\":1,\"username\":"
            "\"\\\\ \\b\\t\\n\\f\\r / \x7f Zoë 名前 😀\"}");
  EXPECT_EQ(presence(1, std::string("\0\x01\x1a\x1f\x0b", 5)),
            R"({"status":"\u0000\u0001\u001a\u001f\u000b","type":"presence","user_id":1})");
  // Three different fields each carry one character to escape, so a field copied in raw would
  // show.
  EXPECT_EQ(direct_message(1, 2, "tab\there", "n\"", "a\\b", "t"),
            R"({"encrypted_body":"tab\there","from":1,"message_id":2,"message_type":"a\\b",)"
            R"("nonce":"n\"","timestamp":"t","type":"message"})");
  // Every byte value at every offset of an eight-byte word, and across words.
  const auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\t': return "\\t";
      case '\n': return "\\n";
      case '\f': return "\\f";
      case '\r': return "\\r";
    }
    if (c < 0x20) return "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    // Bytes from 0x80 up are expected unchanged even when they stand alone and form no valid
    // UTF-8.
    return std::string(1, static_cast<char>(c));
  };
  // An int counter is needed here, since an unsigned char would wrap from 255 to 0 and the loop
  // would not end.
  for (int c = 0; c < 256; ++c) {
    // Nineteen bytes make two eight-byte words and a tail of three, so the special byte visits
    // each place in both words and in the tail.
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'x');
      text[at] = static_cast<char>(c);
      const std::string expected = std::string(at, 'x') + escaped(static_cast<unsigned char>(c)) +
                                   std::string(18 - at, 'x');
      ASSERT_EQ(error_message(text), R"({"message":")" + expected + R"(","type":"error"})") << c << " at " << at;
    }
  }
  // A long text with escapes far apart is copied whole.
  const std::string long_text = std::string(5000, 'x') + "\"" + std::string(5000, 'y');
  EXPECT_EQ(error_message(long_text),
            R"({"message":")" + std::string(5000, 'x') + R"(\")" + std::string(5000, 'y') + R"(","type":"error"})");
}

// Digits come in groups of three, with none for a whole second: 123400 microseconds give .123400,
// not .1234. The 1969 case lies 250 ms before the epoch, so its second must be rounded down to -1,
// leaving .750; rounding towards zero would leave a negative fraction.
TEST(ServerMessage, TimestampHasTheFewestFractionDigitsThatAreExact) {
  using namespace std::chrono;
  // 2026-12-14T09:30:00Z
  const sys_seconds base = sys_days{year{2026} / 12 / 14} + hours{9} + minutes{30};
  const struct {
    system_clock::time_point when;
    const char* expected;
  } cases[] = {
      {base, "2026-12-14T09:30:00+00:00"},
      {base + milliseconds{250}, "2026-12-14T09:30:00.250+00:00"},
      {base + milliseconds{5}, "2026-12-14T09:30:00.005+00:00"},
      {base + microseconds{5}, "2026-12-14T09:30:00.000005+00:00"},
      {base + microseconds{123400}, "2026-12-14T09:30:00.123400+00:00"},
      {base + nanoseconds{1}, "2026-12-14T09:30:00.000000001+00:00"},
      {base + nanoseconds{999999999}, "2026-12-14T09:30:00.999999999+00:00"},
      {base + seconds{59} + hours{14} + minutes{29}, "2026-12-14T23:59:59+00:00"},
      {sys_days{year{1970} / 1 / 1}, "1970-01-01T00:00:00+00:00"},
      {sys_days{year{2024} / 2 / 29} + milliseconds{1}, "2024-02-29T00:00:00.001+00:00"},
      // Before the epoch the fraction still counts forward from the second.
      {sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + milliseconds{750},
       "1969-12-31T23:59:59.750+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.when), c.expected);
}

}  // namespace
}  // namespace wrenspeak::protocol
