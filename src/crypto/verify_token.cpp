#include "crypto/verify_token.hpp"

#include <openssl/crypto.h>

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

#include "crypto/base64url.hpp"
#include "crypto/hs256.hpp"
#include "logging/log.hpp"

namespace wrenspeak::crypto {
namespace {

namespace json = boost::json;

// The reader recurses once per nesting level, so claims other than "exp" and
// "sub" may nest only this deep (the payload object is the first level); the
// bound keeps the stack use of one verification under about 25 KiB.
constexpr std::size_t max_payload_depth = 128;

// Reads "exp" and "sub" from the payload object in one pass. A claim counts
// only when written as an integer (no fraction, no exponent, not -0) within the
// signed 64-bit range; when a name occurs more than once the last occurrence
// decides, whatever its value.
class ClaimsReader {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::optional<std::int64_t> exp;
  std::optional<std::int64_t> sub;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    if (depth_ == 1) value_is_not_an_integer();
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_array_begin(json::error_code& ec) {
    if (depth_ == 0) return refuse(ec);  // the payload must be an object
    if (depth_ == 1) value_is_not_an_integer();
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1) append_key(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ != 1) return true;
    append_key(s);
    const std::string_view name(key_, std::min(key_len_, sizeof key_));
    claim_ = key_len_ != 3 ? nullptr : name == "exp" ? &exp : name == "sub" ? &sub : nullptr;
    key_len_ = 0;
    return true;
  }

  bool on_string_part(json::string_view, std::size_t, json::error_code& ec) { return scalar(ec); }
  bool on_string(json::string_view, std::size_t, json::error_code& ec) { return scalar(ec); }
  bool on_bool(bool, json::error_code& ec) { return scalar(ec); }
  bool on_null(json::error_code& ec) { return scalar(ec); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return scalar(ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return scalar(ec); }

  bool on_number_part(json::string_view s, json::error_code&) {
    if (depth_ == 1 && !number_started_) {
      number_started_ = true;
      number_negative_ = !s.empty() && s.front() == '-';
    }
    return true;
  }

  bool on_int64(std::int64_t value, json::string_view s, json::error_code& ec) {
    if (depth_ != 1) return scalar(ec);
    const bool negative = number_started_ ? number_negative_ : !s.empty() && s.front() == '-';
    number_started_ = false;
    // The reader hands fractions and exponents to on_double, so only -0 is
    // left to tell apart from an integer.
    if (claim_) *claim_ = (value == 0 && negative) ? std::nullopt : std::optional(value);
    return true;
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  std::size_t depth_ = 0;
  std::optional<std::int64_t>* claim_ = nullptr;  // claim the current member's value sets
  char key_[3] = {};
  std::size_t key_len_ = 0;
  bool number_started_ = false;
  bool number_negative_ = false;

  static bool refuse(json::error_code& ec) {
    ec = json::error::syntax;
    return false;
  }

  bool scalar(json::error_code& ec) {
    if (depth_ == 0) return refuse(ec);  // the payload must be an object
    if (depth_ == 1) {
      number_started_ = false;
      value_is_not_an_integer();
    }
    return true;
  }

  void value_is_not_an_integer() {
    if (claim_) claim_->reset();
    claim_ = nullptr;
  }

  void append_key(json::string_view s) {
    for (char c : s) {
      if (key_len_ < sizeof key_) key_[key_len_] = c;
      ++key_len_;
    }
  }
};

struct Claims {
  std::optional<std::int64_t> exp;
  std::optional<std::int64_t> sub;
};

std::optional<Claims> read_claims(std::string_view payload) {
  json::parse_options options;
  options.max_depth = max_payload_depth;
  json::basic_parser<ClaimsReader> reader(options);
  json::error_code ec;
  const std::size_t used = reader.write_some(false, payload.data(), payload.size(), ec);
  // The reader stops after the value and its trailing white space.
  if (ec || used != payload.size()) return std::nullopt;
  return Claims{reader.handler().exp, reader.handler().sub};
}

std::int64_t current_unix_seconds() {
  using namespace std::chrono;
  return floor<seconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::int64_t> verify(std::string_view token, std::string_view secret,
                                   std::int64_t now_unix_seconds) {
  const std::size_t parts = static_cast<std::size_t>(std::count(token.begin(), token.end(), '.')) + 1;
  if (parts != 3) {
    log::warn(log::target::crypto, "JWT: Invalid format (expected 3 parts, got {})", parts);
    return std::nullopt;
  }
  const std::size_t first_dot = token.find('.');
  const std::size_t second_dot = token.find('.', first_dot + 1);
  const std::string_view signing_input = token.substr(0, second_dot);
  const std::string_view payload_text = token.substr(first_dot + 1, second_dot - first_dot - 1);
  const std::string_view signature = token.substr(second_dot + 1);

  // Compared as text: any other encoding of the same MAC is a mismatch.
  Hs256Signature expected;
  if (!hs256_signature(signing_input, secret, expected)) return std::nullopt;
  if (signature.size() != expected.size() ||
      CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) != 0) {
    log::warn(log::target::crypto, "JWT: Signature mismatch");
    return std::nullopt;
  }

  std::string payload;
  if (!base64url_decode(payload_text, payload)) return std::nullopt;
  const std::optional<Claims> claims = read_claims(payload);
  if (!claims || !claims->exp) return std::nullopt;
  if (*claims->exp < now_unix_seconds) {
    log::warn(log::target::crypto, "JWT: Token expired (exp: {}, now: {})", *claims->exp,
              now_unix_seconds);
    return std::nullopt;
  }
  return claims->sub;
}

}  // namespace

std::optional<std::int64_t> verify_token(std::string_view token, std::string_view secret,
                                         std::int64_t now_unix_seconds) {
  try {
    return verify(token, secret, now_unix_seconds);
  } catch (const std::exception&) {
    return std::nullopt;  // only allocation can fail, and then the token is refused
  }
}

std::optional<std::int64_t> verify_token(std::string_view token, std::string_view secret) {
  return verify_token(token, secret, current_unix_seconds());
}

}  // namespace wrenspeak::crypto
