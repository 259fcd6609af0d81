#include "protocol/server_message.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace wrenspeak::protocol {
namespace {

// Longest decimal int64: "-9223372036854775808".
constexpr std::size_t max_integer_length = 20;

void append_integer(std::string& out, std::int64_t value) {
  char digits[max_integer_length];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

// Length of the leading part of [p, end) that needs no escape, found sixteen
// (or eight) bytes at a time: ciphertexts are long and rarely need any escape.
std::size_t plain_prefix(const char* p, const char* end) {
  const char* const start = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned byte < 0x20 is min(byte, 0x20) != 0x20.
    const __m128i control = _mm_xor_si128(_mm_cmpeq_epi8(_mm_min_epu8(bytes, space), space), _mm_set1_epi8(-1));
    const __m128i hit = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote),
                                                           _mm_cmpeq_epi8(bytes, backslash)));
    if (_mm_movemask_epi8(hit) != 0) break;
  }
#else
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t highs = 0x8080808080808080u;
  const auto has_zero_byte = [](std::uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const bool control = ((word - ones * 0x20) & ~word & highs) != 0;
    if (control || has_zero_byte(word ^ (ones * '"')) || has_zero_byte(word ^ (ones * '\\'))) break;
  }
#endif
  return static_cast<std::size_t>(p - start);
}

// Quotation mark and reverse solidus get a reverse solidus, the five control
// characters with a short form get it, the other controls get \u00xx; every
// other byte, "/" and UTF-8 sequences included, is copied as it is.
void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  const char* p = run;
  while (p != end) {
    p += plain_prefix(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    out.append(run, p);
    run = ++p;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\t': out.append("\\t", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\r': out.append("\\r", 2); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(run, end);
  out.push_back('"');
}

// Room for the literal parts plus the given texts unescaped and some integers,
// and for the few bytes of framing a transport puts in front; escapes, which
// are rare, may still make the string grow once.
constexpr std::size_t framing_room = 16;
std::string with_room(std::size_t literal, std::size_t texts, std::size_t integers) {
  std::string out;
  out.reserve(literal + texts + integers * max_integer_length + framing_room);
  return out;
}

template <std::size_t N>
void append(std::string& out, const char (&literal)[N]) {
  out.append(literal, N - 1);
}


}  // namespace

std::string auth_success(std::int64_t user_id, std::string_view username) {
  std::string out = with_room(48, username.size(), 1);
  append(out, R"({"type":"auth_success","user_id":)");
  append_integer(out, user_id);
  append(out, R"(,"username":)");
  append_string(out, username);
  out.push_back('}');
  return out;
}

std::string error_message(std::string_view text) {
  std::string out = with_room(32, text.size(), 0);
  append(out, R"({"message":)");
  append_string(out, text);
  append(out, R"(,"type":"error"})");
  return out;
}

std::string presence_online(std::int64_t user_id, std::string_view username) {
  std::string out = with_room(64, username.size(), 1);
  append(out, R"({"status":"online","type":"presence","user_id":)");
  append_integer(out, user_id);
  append(out, R"(,"username":)");
  append_string(out, username);
  out.push_back('}');
  return out;
}

std::string presence(std::int64_t user_id, std::string_view status) {
  std::string out = with_room(48, status.size(), 1);
  append(out, R"({"status":)");
  append_string(out, status);
  append(out, R"(,"type":"presence","user_id":)");
  append_integer(out, user_id);
  out.push_back('}');
  return out;
}

std::string presence_named(std::int64_t user_id, std::string_view status, std::string_view username) {
  std::string out = with_room(64, status.size() + username.size(), 1);
  append(out, R"({"status":)");
  append_string(out, status);
  append(out, R"(,"type":"presence","user_id":)");
  append_integer(out, user_id);
  append(out, R"(,"username":)");
  append_string(out, username);
  out.push_back('}');
  return out;
}

std::string contact_added(std::int64_t user_id) {
  std::string out = with_room(40, 0, 1);
  append(out, R"({"type":"contact_added","user_id":)");
  append_integer(out, user_id);
  out.push_back('}');
  return out;
}

std::string contact_removed(std::int64_t user_id) {
  std::string out = with_room(40, 0, 1);
  append(out, R"({"type":"contact_removed","user_id":)");
  append_integer(out, user_id);
  out.push_back('}');
  return out;
}

std::string roster(const std::vector<RosterEntry>& contacts) {
  std::size_t texts = 0;
  for (const auto& c : contacts) texts += c.username.size() + c.status.size();
  std::string out = with_room(32 + 40 * contacts.size(), texts, contacts.size());
  append(out, R"({"contacts":[)");
  for (std::size_t i = 0; i < contacts.size(); ++i) {
    if (i) out.push_back(',');
    append(out, R"({"status":)");
    append_string(out, contacts[i].status);
    append(out, R"(,"user_id":)");
    append_integer(out, contacts[i].user_id);
    append(out, R"(,"username":)");
    append_string(out, contacts[i].username);
    out.push_back('}');
  }
  append(out, R"(],"type":"roster"})");
  return out;
}

std::string message_sent(std::int64_t message_id, std::int64_t to) {
  std::string out = with_room(48, 0, 2);
  append(out, R"({"message_id":)");
  append_integer(out, message_id);
  append(out, R"(,"to":)");
  append_integer(out, to);
  append(out, R"(,"type":"message_sent"})");
  return out;
}

std::string direct_message(std::int64_t from, std::int64_t message_id,
                           std::string_view encrypted_body, std::string_view nonce,
                           std::string_view message_type, std::string_view timestamp,
                           std::optional<std::string_view> client_id) {
  std::string out = with_room(
      128, encrypted_body.size() + nonce.size() + message_type.size() + timestamp.size() +
               (client_id ? client_id->size() : 0),
      2);
  if (client_id) {
    append(out, R"({"client_id":)");
    append_string(out, *client_id);
    append(out, R"(,"encrypted_body":)");
  } else {
    append(out, R"({"encrypted_body":)");
  }
  append_string(out, encrypted_body);
  append(out, R"(,"from":)");
  append_integer(out, from);
  append(out, R"(,"message_id":)");
  append_integer(out, message_id);
  append(out, R"(,"message_type":)");
  append_string(out, message_type);
  append(out, R"(,"nonce":)");
  append_string(out, nonce);
  append(out, R"(,"timestamp":)");
  append_string(out, timestamp);
  append(out, R"(,"type":"message"})");
  return out;
}

std::string typing(std::int64_t from, bool is_typing) {
  std::string out = with_room(48, 0, 1);
  append(out, R"({"from":)");
  append_integer(out, from);
  if (is_typing) {
    append(out, R"(,"is_typing":true,"type":"typing"})");
  } else {
    append(out, R"(,"is_typing":false,"type":"typing"})");
  }
  return out;
}

std::string read_receipt(std::int64_t message_id, std::int64_t read_by) {
  std::string out = with_room(48, 0, 2);
  append(out, R"({"message_id":)");
  append_integer(out, message_id);
  append(out, R"(,"read_by":)");
  append_integer(out, read_by);
  append(out, R"(,"type":"read_receipt"})");
  return out;
}

std::string sync_done(std::int64_t last_id, bool more) {
  std::string out = with_room(48, 0, 1);
  append(out, R"({"last_id":)");
  append_integer(out, last_id);
  if (more) {
    append(out, R"(,"more":true,"type":"sync_done"})");
  } else {
    append(out, R"(,"more":false,"type":"sync_done"})");
  }
  return out;
}

}  // namespace wrenspeak::protocol
