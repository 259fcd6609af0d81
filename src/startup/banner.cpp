/*
 * Builds the start-up banner, padding the address line so that its right border lines up with the
 * box.
 */
#include "startup/banner.hpp"

#include "startup/utf8.hpp"

namespace wrenspeak::startup {

std::array<std::string, 6> banner_lines(std::string_view listen_address) {
  constexpr std::size_t address_width = 21;
  std::string listening = "║  Listening on: ";
  listening += listen_address;
  // The box characters are multi-byte, so width counts characters, not bytes.
  for (auto width = utf8_length(listen_address); width < address_width; ++width)
    listening += ' ';
  listening += " ║";

  return {
      "╔══════════════════════════════════════╗",
      "║     Wrenspeak WebSocket Server       ║",
      "║     v1.0.0                           ║",
      "╠══════════════════════════════════════╣",
      std::move(listening),
      "╚══════════════════════════════════════╝",
  };
}

}  // namespace wrenspeak::startup
