// Arbitrary client bytes through the frame parser, once whole and once split
// at a point the input chooses. Checks: no crash, and both ways see the same
// events (a read may end anywhere, so the split must never change what is
// accepted, refused or delivered).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/websocket_frame.hpp"

namespace {

namespace ws = wrenspeak::server::websocket;
using Kind = ws::FrameEvent::Kind;

struct Seen {
  Kind kind;
  std::string payload;
  std::uint16_t code;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> run(std::string bytes, std::size_t step) {
  ws::FrameParser parser(4096);
  std::vector<Seen> seen;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = std::min(bytes.size(), at + step);
    while (at < end) {
      std::size_t consumed = 0;
      const auto event = parser.next(bytes.data() + at, end - at, consumed);
      if (consumed > end - at) std::abort();
      at += consumed;
      if (event.kind == Kind::need_more) {
        if (at != end) std::abort();
        break;
      }
      seen.push_back({event.kind, std::string(event.payload), event.close_code});
      if (event.kind == Kind::error || event.kind == Kind::close) return seen;
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 16;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto whole = run(bytes, bytes.size() ? bytes.size() : 1);
  const auto split = run(bytes, step);
  if (!(whole == split)) {
    std::fprintf(stderr, "whole and split parses differ (step %zu)\n", step);
    std::abort();
  }
  return 0;
}
