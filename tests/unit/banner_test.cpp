/*
 * Checks the six-line start banner: its exact text for one address, then how the address line pads
 * or grows with addresses of other lengths. Widths are compared in characters through
 * utf8_length(), since the frame is drawn with multi-byte characters.
 */
#include "startup/banner.hpp"

#include <gtest/gtest.h>

#include "startup/utf8.hpp"

namespace {

using wrenspeak::startup::banner_lines;
using wrenspeak::startup::utf8_length;

TEST(Banner, ExactLinesForTheDefaultAddress) {
  const std::array<std::string, 6> expected = {
      "╔══════════════════════════════════════╗",
      "║     Wrenspeak WebSocket Server       ║",
      "║     v1.0.0                           ║",
      "╠══════════════════════════════════════╣",
      "║  Listening on: 127.0.0.1:9001        ║",
      "╚══════════════════════════════════════╝",
  };
  EXPECT_EQ(banner_lines("127.0.0.1:9001"), expected);
}

TEST(Banner, FifthLineWidth) {
  struct Case {
    std::string address;
    // The frame and label take 17 characters and the closing " ║" takes 2, leaving 21 for the
    // address. A 22-character address gives 17 + 22 + 2 = 41, the 27-character IPv6 one 46.
    std::size_t width;  // in characters
  };
  const Case cases[] = {
      {"", 40},
      {":9001", 40},
      {"abcdefghij.example:99", 40},              // exactly 21 characters
      {"h\xC3\xA9-w\xC3\xB6.example:9001", 40},  // padding counts characters, not bytes
      {"abcdefghij.example:999", 41},             // one too many sticks out
      {"[2001:db8::1234:5678]:65535", 46},
  };
  for (const auto& c : cases) {
    const auto lines = banner_lines(c.address);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i == 4) continue;
      EXPECT_EQ(utf8_length(lines[i]), 40u) << "line " << i + 1;
    }
    EXPECT_EQ(utf8_length(lines[4]), c.width) << c.address;
    // rfind from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(lines[4].rfind("║  Listening on: " + c.address, 0), 0u) << lines[4];
    EXPECT_TRUE(lines[4].ends_with(" ║")) << lines[4];
  }
}

}  // namespace
