/*
 * Tests HS256 token checking from end to end, along with the base64url coding under it. Helpers
 * build tokens with correct signatures over chosen text, so a test can break one thing and still
 * get past the signature check. The fixture passes each token to verify_token with a chosen time,
 * then compares both the returned user and what was logged. A wrong segment count, a mismatched
 * signature and an expired token each log one warning, while a correctly signed payload that can't
 * be decoded or read fails silently. The fixture sets the log filter first so that those warnings
 * come out.
 */
#include "crypto/verify_token.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/base64url.hpp"
#include "crypto/hs256.hpp"
#include "crypto/sign_token.hpp"
#include "logging/log.hpp"

namespace wrenspeak::crypto {
namespace {

// Stands in for the clock. Many payloads below carry exp 1700000000, exactly this second, which is
// the last one at which they are still accepted.
constexpr std::int64_t now = 1'700'000'000;
constexpr std::string_view secret = "test-secret";

// base64url of {"alg":"HS256","typ":"JWT"}
constexpr std::string_view hs256_header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// A token over the given segments with a correct signature.
std::string signed_with(std::string_view header_segment, std::string_view payload_segment,
                        std::string_view key = secret) {
  // The signature is computed over the two segments as given, joined by a dot. Neither is decoded
  // or checked, so a test can sign text that is not base64url at all.
  std::string input = std::string(header_segment) + "." + std::string(payload_segment);
  Hs256Signature signature{};
  EXPECT_TRUE(hs256_signature(input, key, signature));
  return input + "." + std::string(signature.data(), signature.size());
}

std::string signed_payload(std::string_view payload_json, std::string_view key = secret) {
  return signed_with(hs256_header, base64url_encode(payload_json), key);
}

struct Outcome {
  std::optional<std::int64_t> user;
  std::string log;  // everything written to standard error
};

class VerifyToken : public testing::Test {
 protected:
  // The filter lets warnings of the crypto target through. Without it the tests that expect a
  // warning would capture nothing.
  static void SetUpTestSuite() { log::init(log::parse_filter("wrenspeak_server::crypto=warn"), false); }
  static void TearDownTestSuite() { log::init(log::parse_filter(""), false); }

  static Outcome run(std::string_view token, std::string_view key = secret, std::int64_t at = now) {
    // Capturing starts right before the call and ends right after it, so the log holds only what
    // this one verification wrote.
    testing::internal::CaptureStderr();
    Outcome outcome;
    outcome.user = verify_token(token, key, at);
    outcome.log = testing::internal::GetCapturedStderr();
    return outcome;
  }

  // `warning` empty: the failure (or success) must be silent.
  static void expect(std::string_view token, std::string_view key, std::int64_t at,
                     std::optional<std::int64_t> user, std::string_view warning) {
    const Outcome outcome = run(token, key, at);
    EXPECT_EQ(outcome.user, user) << token;
    if (warning.empty()) {
      EXPECT_EQ(outcome.log, "") << token;
    } else {
      // Only the end of the line is compared, which leaves whatever the logger puts before the
      // level free to vary. The newline count below makes sure there is one line and no second
      // message.
      const std::string tail = "WARN  wrenspeak_server::crypto] " + std::string(warning) + "\n";
      EXPECT_EQ(std::count(outcome.log.begin(), outcome.log.end(), '\n'), 1) << token << "\n" << outcome.log;
      EXPECT_TRUE(outcome.log.ends_with(tail)) << token << "\n  got: " << outcome.log << "  want: " << tail;
    }
    // Neither the key nor the token may appear in the log. Short ones are skipped because they
    // could match by chance, and because find reports an empty string at position 0 of any text.
    if (key.size() > 8) {
      EXPECT_EQ(outcome.log.find(key), std::string::npos);
    }
    if (token.size() > 8) {
      EXPECT_EQ(outcome.log.find(token), std::string::npos);
    }
  }
};

constexpr std::string_view mismatch = "JWT: Signature mismatch";

TEST_F(VerifyToken, CountsEverySegment) {
  const struct {
    std::string token;
    std::string_view warning;
  } cases[] = {
      {"", "JWT: Invalid format (expected 3 parts, got 1)"},
      {"abc", "JWT: Invalid format (expected 3 parts, got 1)"},
      {"a.b", "JWT: Invalid format (expected 3 parts, got 2)"},
      {"a.b.c.d", "JWT: Invalid format (expected 3 parts, got 4)"},
      {"....", "JWT: Invalid format (expected 3 parts, got 5)"},
      {sign_token(1, now, secret) + ".", "JWT: Invalid format (expected 3 parts, got 4)"},
      // Three pieces, one of them empty: the format is fine, the signature is not.
      {"a..b", mismatch},
      {"..", mismatch},
  };
  // The number of parts is the number of dots plus one, so an empty token has 1 part and four dots
  // make 5.
  for (const auto& c : cases) expect(c.token, secret, now, std::nullopt, c.warning);
}

TEST_F(VerifyToken, ComparesTheSignatureAsText) {
  const std::string good = sign_token(42, now, secret);
  // The unchanged token must pass first. Otherwise the refusals below would prove nothing about
  // the changes made to it.
  expect(good, secret, now, 42, "");
  std::string flipped = good;
  // Picks a letter that is sure to differ from the present one, so the signature really changes.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  std::string upper = good;
  // A 32-byte HMAC takes 43 base64url characters, so this is the first character of the signature.
  // Flipping bit 0x20 turns its 'g' (0x67) into 'G' (0x47).
  upper[upper.size() - 43] ^= 0x20;  // letter case is part of the text
  const std::string cases[] = {
      good + "=",                       // the same bytes with padding
      good.substr(0, good.size() - 1),  // truncated
      flipped,
      upper,
      sign_token(42, now, "other-secret"),
      sign_token(42, now, "test-secret "),
      signed_payload(R"({"sub":42,"exp":1700000000})") + "A",
      // The signature covers the segments as received, not their decoding.
      std::string(hs256_header) + "=" + good.substr(hs256_header.size()),
  };
  for (const auto& token : cases) expect(token, secret, now, std::nullopt, mismatch);
  // Another secret verifies only its own tokens.
  expect(good, "other-secret", now, std::nullopt, mismatch);
}

TEST_F(VerifyToken, NeverReadsTheHeader) {
  // The payload stays valid, so only the header varies. None of the headers contains a dot, which
  // keeps the token at three parts, and HS256 is used whatever algorithm the header names.
  const std::string payload = base64url_encode(R"({"sub":7,"exp":1700000000})");
  for (std::string_view header : {std::string_view("!!not base64!!"), std::string_view(""),
                                  std::string_view("eyJhbGciOiJub25lIn0"),  // {"alg":"none"}
                                  std::string_view("eyJhbGciOiJSUzI1NiJ9")}) {  // {"alg":"RS256"}
    expect(signed_with(header, payload), secret, now, 7, "");
  }
}

// A token is refused only when exp is less than the current second. With now at 1700000000, an exp
// of 1700000000 passes and 1699999999 fails. INT64_MAX must pass as well, where adding anything to
// exp would overflow.
TEST_F(VerifyToken, ChecksExpiryAgainstWholeSeconds) {
  expect(sign_token(5, now, secret), secret, now, 5, "");  // expiring this very second
  expect(sign_token(5, now + 1, secret), secret, now, 5, "");
  expect(sign_token(5, INT64_MAX, secret), secret, now, 5, "");
  expect(sign_token(5, now - 1, secret), secret, now, std::nullopt,
         "JWT: Token expired (exp: 1699999999, now: 1700000000)");
  expect(sign_token(5, -3, secret), secret, now, std::nullopt, "JWT: Token expired (exp: -3, now: 1700000000)");
  // Expiry is tested before the subject is even looked at.
  expect(signed_payload(R"({"exp":1})"), secret, now, std::nullopt, "JWT: Token expired (exp: 1, now: 1700000000)");
}

// A claim counts only when it is written as a plain integer that fits 64 bits: 9223372036854775807
// is taken, one more is refused, and so are 42.0, 4e1 and -0. Names are compared after escapes are
// resolved, and claims inside nested values are ignored. With the outer object, 127 arrays make
// 128 levels and pass, while 128 arrays make 129 and fail. The three million open brackets check
// that deep input is refused without exhausting the stack.
TEST_F(VerifyToken, ReadsOnlyIntegerClaims) {
  const struct {
    std::string payload;
    std::optional<std::int64_t> user;
  } cases[] = {
      {R"({"sub":-5,"exp":1700000000})", -5},
      {R"({"exp":1700000000,"sub":0})", 0},
      {R"({"exp":1700000000,"sub":9223372036854775807})", INT64_MAX},
      {R"({"exp":1700000000,"sub":-9223372036854775808})", INT64_MIN},
      {R"({"iat":1.5,"sub":3,"nbf":"x","exp":1700000000,"iss":"me","aud":["a"],"x":{"exp":1,"sub":"a"}})", 3},
      {" \t\r\n{ \"sub\" : 3 , \"exp\" : 1700000000 } \t\r\n", 3},
      {R"({"\u0073ub":3,"\u0065xp":1700000000})", 3},
      // The last occurrence of a name counts, whatever the earlier ones held.
      {R"({"sub":1,"exp":1,"exp":1700000000,"sub":"x","sub":3})", 3},
      {R"({"sub":3,"exp":1700000000,"sub":"3"})", std::nullopt},
      {R"({"sub":3,"exp":1700000000,"exp":null})", std::nullopt},
      // Not a JSON object, or not only one.
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"([{"sub":3,"exp":1700000000}])", std::nullopt},
      {R"("sub")", std::nullopt},
      {"42", std::nullopt},
      {R"({"sub":3,"exp":1700000000}x)", std::nullopt},
      {R"({"sub":3,"exp":1700000000}{})", std::nullopt},
      {R"({"sub":3,"exp":1700000000,})", std::nullopt},
      {"{\"sub\":3,\"exp\":1700000000,\"n\":\"\xff\"}", std::nullopt},
      {std::string("{\"sub\":3,\"exp\":1700000000}\0", 27), std::nullopt},
      // "exp" that is missing or not a signed 64-bit integer.
      {R"({"sub":3})", std::nullopt},
      {R"({"sub":3,"exp":"1700000000"})", std::nullopt},
      {R"({"sub":3,"exp":1700000000.0})", std::nullopt},
      {R"({"sub":3,"exp":1.7e9})", std::nullopt},
      {R"({"sub":3,"exp":17E8})", std::nullopt},
      {R"({"sub":3,"exp":9223372036854775808})", std::nullopt},
      {R"({"sub":3,"exp":null})", std::nullopt},
      {R"({"sub":3,"exp":[1700000000]})", std::nullopt},
      {R"({"sub":3,"exp":{"exp":1700000000}})", std::nullopt},
      {R"({"sub":3,"Exp":1700000000})", std::nullopt},
      // "sub" that is missing or not a signed 64-bit integer.
      {R"({"exp":1700000000})", std::nullopt},
      {R"({"sub":"42","exp":1700000000})", std::nullopt},
      {R"({"sub":42.0,"exp":1700000000})", std::nullopt},
      {R"({"sub":4e1,"exp":1700000000})", std::nullopt},
      {R"({"sub":-0,"exp":1700000000})", std::nullopt},
      {R"({"sub":true,"exp":1700000000})", std::nullopt},
      {R"({"sub":null,"exp":1700000000})", std::nullopt},
      {R"({"sub":9223372036854775808,"exp":1700000000})", std::nullopt},
      {R"({"sub":-9223372036854775809,"exp":1700000000})", std::nullopt},
      // Other claims may nest, up to a bound.
      {R"({"sub":3,"exp":1700000000,"x":)" + std::string(127, '[') + std::string(127, ']') + "}", 3},
      {R"({"sub":3,"exp":1700000000,"x":)" + std::string(128, '[') + std::string(128, ']') + "}", std::nullopt},
      {R"({"sub":3,"exp":1700000000,"x":)" + std::string(3'000'000, '['), std::nullopt},
  };
  // Every payload is correctly signed and no case expects a warning, so a refusal here can come
  // neither from the signature nor from expiry, both of which would log.
  for (const auto& c : cases) expect(signed_payload(c.payload), secret, now, c.user, "");
}

TEST_F(VerifyToken, DecodesThePayloadStrictly) {
  // The same claims with 0, 1 and 2 blanks behind them end in groups of 4, 2 and 3 characters.
  std::vector<std::string> refused;
  for (std::size_t blanks = 0; blanks < 3; ++blanks) {
    // The JSON text already ends in one blank, which makes 27 bytes. With 0, 1 and 2 more it has
    // 27, 28 and 29 bytes, which encode to 36, 38 and 39 characters.
    const std::string segment = base64url_encode(R"({"sub":3,"exp":1700000000} )" + std::string(blanks, ' '));
    ASSERT_EQ(segment.size() % 4, std::size_t{blanks == 0 ? 0u : blanks == 1 ? 2u : 3u});
    expect(signed_with(hs256_header, segment), secret, now, 3, "");
    refused.push_back(segment + "=");
    // For 36 characters this leaves a single character over, which can't hold a byte. For 38 and
    // 39 it decodes to an extra zero byte behind the object, which the JSON reader must refuse.
    refused.push_back(segment + "A");
    // Replacing one character keeps the length, so the refusal can only come from the character
    // itself. The plus and the slash belong to the standard base64 alphabet, not to the URL one.
    refused.push_back(segment.substr(0, 20) + "+" + segment.substr(21));
    refused.push_back(segment.substr(0, 20) + "/" + segment.substr(21));
    refused.push_back(segment.substr(0, 20) + " " + segment.substr(21));
    // With no extra blanks the 36 characters hold exactly 27 bytes, so there are no leftover bits
    // to set and no padding to add.
    if (blanks != 0) {
      std::string dirty = segment;
      // The last character is 'A' in both cases, because the final byte is a blank whose low bits
      // are zero. It becomes 'B', which leaves the decoded bytes the same but the text no longer
      // canonical.
      dirty.back() = static_cast<char>(dirty.back() + 1);  // sets a leftover bit
      refused.push_back(dirty);
      refused.push_back(segment + (blanks == 1 ? "==" : "="));
    }
  }
  // The signature is made over the altered segment and so matches. The refusal must come from
  // reading the payload, and it is silent.
  for (const auto& segment : refused) expect(signed_with(hs256_header, segment), secret, now, std::nullopt, "");
}

// Tokens issued by PyJWT 2.6 (jwt.encode(payload, key, algorithm="HS256")).
TEST_F(VerifyToken, AcceptsTokensFromAnotherIssuer) {
  // Fixed tokens from another implementation catch an error that signing and verifying here might
  // share, which round trips through sign_token can't show. The first two rows hold the same token
  // one second apart, on either side of its expiry.
  const struct {
    std::string_view token;
    std::string_view key;
    std::int64_t at;
    std::optional<std::int64_t> user;
    std::string_view warning;
  } cases[] = {
      // {"sub":42,"exp":1700000000}
      {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOjQyLCJleHAiOjE3MDAwMDAwMDB9."
       "ghmxD71X12mMuT8jF695pANRIbf6h1rr4Rv7NCpZxHc",
       "test-secret", now, 42, ""},
      {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOjQyLCJleHAiOjE3MDAwMDAwMDB9."
       "ghmxD71X12mMuT8jF695pANRIbf6h1rr4Rv7NCpZxHc",
       "test-secret", now + 1, std::nullopt, "JWT: Token expired (exp: 1700000000, now: 1700000001)"},
      // {"sub":-5,"exp":1700000000,"iat":1690000000,"iss":"auth.example"}
      {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOi01LCJleHAiOjE3MDAwMDAwMDAsImlhdCI6MTY5MDAwMDAwMCwiaXNz"
       "IjoiYXV0aC5leGFtcGxlIn0.qvqeI6-xsAdPpTlU3JJZmZUmbYeMU9sBS7hD_lFjFuw",
       "test-secret", now, -5, ""},
      // {"exp":1700000000,"sub":9223372036854775807,"name":"Zo\u00eb"} under a non-ASCII key
      {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwMDAwMDAsInN1YiI6OTIyMzM3MjAzNjg1NDc3NTgwNywibmFt"
       "ZSI6IlpvXHUwMGViIn0.NVvZyzTF3w518os3Yocm3UDAr8BI3qkMZObSMqf9ipY",
       "sécret-ключ", now, INT64_MAX, ""},
      // {"sub":7,"exp":1700000000} under a key longer than the hash block
      {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOjcsImV4cCI6MTcwMDAwMDAwMH0."
       "XqxIo09KhgULtB1RmQWoZmNLes5LGf2_M6ps-2S2zUo",
       "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk", now,
       7, ""},
      // {"sub":0,"exp":1700000000} under the empty key
      {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOjAsImV4cCI6MTcwMDAwMDAwMH0."
       "JjEEdFi2vyuGZkluIKDytWyv4I5vMAisL3WFOh7-3pg",
       "", now, 0, ""},
      // {"sub":"42","exp":1700000000}: a subject of digits in a string is refused
      {"eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiI0MiIsImV4cCI6MTcwMDAwMDAwMH0."
       "VxoJFmSK93k1lnvThqtBig8LFl8Q4JyO497vv_aqE5Y",
       "test-secret", now, std::nullopt, ""},
  };
  for (const auto& c : cases) expect(c.token, c.key, c.at, c.user, c.warning);
  // Our own tokens have the same bytes as theirs.
  EXPECT_EQ(sign_token(42, now, "test-secret"), cases[0].token);
  // The indexes 0 and 5 refer to rows of the table above, so a row added before them or a change
  // of order would compare the wrong tokens.
  EXPECT_EQ(sign_token(0, now, ""), cases[5].token);
}

// RFC 7515 Appendix A.1: the signature matches, so verification gets as far as
// the expiry, long past; with the clock set back it fails silently for want of
// a "sub".
TEST_F(VerifyToken, VerifiesTheJwsSpecimen) {
  constexpr std::string_view jwk_k =
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";
  // The key is written out as 64 raw bytes as well as in its encoded form, so the decoder is
  // checked against data it did not produce.
  constexpr std::string_view key(
      "\x03\x23\x35\x4b\x2b\x0f\xa5\xbc\x83\x7e\x06\x65\x77\x7b\xa6\x8f\x5a\xb3\x28\xe6\xf0\x54\xc9\x28\xa9\x0f"
      "\x84\xb2\xd2\x50\x2e\xbf\xd3\xfb\x5a\x92\xd2\x06\x47\xef\x96\x8a\xb4\xc3\x77\x62\x3d\x22\x3d\x2e\x21\x72"
      "\x05\x2e\x4f\x08\xc0\xcd\x9a\xf5\x67\xd0\x80\xa3",
      64);
  constexpr std::string_view token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  EXPECT_EQ(base64url_decode(jwk_k), std::string(key));
  expect(token, key, now, std::nullopt, "JWT: Token expired (exp: 1300819380, now: 1700000000)");
  // The time equals exp, so the expiry check just passes and the missing subject decides.
  expect(token, key, 1300819380, std::nullopt, "");
}

TEST_F(VerifyToken, UsesTheSystemClock) {
  // Without a time argument verify_token uses the current time. INT64_MAX is never past, whatever
  // the day on which the test runs, and `now` is already behind it. The expected message stops
  // before the current time because that value changes.
  EXPECT_EQ(verify_token(sign_token(11, INT64_MAX, secret), secret), 11);
  testing::internal::CaptureStderr();
  EXPECT_EQ(verify_token(sign_token(11, now, secret), secret), std::nullopt);  // 2023: long past
  EXPECT_NE(testing::internal::GetCapturedStderr().find("JWT: Token expired (exp: 1700000000, now: "),
            std::string::npos);
}

TEST(Base64url, EncodesAndDecodesRfc4648Vectors) {
  const struct {
    std::string_view bytes, text;
  } cases[] = {
      {"", ""},          {"f", "Zg"},         {"fo", "Zm8"},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
      {std::string_view("\0\0", 2), "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text);
    EXPECT_EQ(base64url_decode(c.text), std::string(c.bytes)) << c.text;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Takes 0, 37, 74 and so on up to 222 bytes from the front plus n % 5 bytes from the end. The
  // total lengths are 0, 39, 78, 112, 151, 185 and 224, so all three remainders modulo 3 occur,
  // and with them each form of the last group.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const std::string bytes = all.substr(0, n) + all.substr(all.size() - n % 5);
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes);
  }
}

TEST(Base64url, RefusesAnythingButTheOneCanonicalText) {
  // The element type is spelled out because the list mixes plain literals with a string_view, from
  // which no common type could be deduced. The string_view with a length keeps the zero byte
  // inside the text.
  for (std::string_view text : std::initializer_list<std::string_view>{
           "Zg==", "Zm8=", "Zg=", "=", "Z", "Zm9vY", "+/8", "/w", "Zm9v\n", "Zm 9v", "Zm9v.", "Zm9v\xc3\xa9",
        std::string_view("Zm\0v", 4),
        // The same bytes as Zg, Zm8 and Zm9vYmE with leftover bits set.
        "Zh", "Zm9", "Zm9vYmF"}) {
    // "Z" and "Zm9vY" leave one character over, which carries 6 bits and can't make a byte. In
    // "Zh" the last four bits are 0001, where the canonical "Zg" has 0000.
    EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace wrenspeak::crypto
