// Feeds arbitrary text to the DATABASE_URL parser. Checks: no crash; a refusal
// always says why and does not depend on the password; whatever is accepted, written
// back out as a URL with every part percent-encoded, reads back to the same
// settings (so nothing in the URL is silently dropped or reinterpreted); and
// a charset or collation that reaches the connection set-up statement is a
// plain identifier.

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "database/database_url.hpp"

namespace {

using wrenspeak::database::ConnectOptions;
using wrenspeak::database::parse_database_url;
using wrenspeak::database::SslMode;

void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "invariant broken: %s\ninput: %.*s\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// Everything but the unreserved characters is encoded, so the text reads back
// as exactly these bytes in any part of the URL.
std::string encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

const char* mode_name(SslMode mode) {
  switch (mode) {
    case SslMode::disabled: return "disabled";
    case SslMode::preferred: return "preferred";
    case SslMode::required: return "required";
    case SslMode::verify_ca: return "verify-ca";
    case SslMode::verify_identity: return "verify-identity";
  }
  return "?";
}

std::string write_out(const ConnectOptions& o) {
  std::string url = "mysql://" + encode(o.user) + ":" + encode(o.password) + "@" + encode(o.host) +
                    ":" + std::to_string(o.port) + "/" + encode(o.database) +
                    "?ssl-mode=" + mode_name(o.ssl_mode) + "&ssl-ca=" + encode(o.ssl_ca) +
                    "&ssl-cert=" + encode(o.ssl_cert) + "&ssl-key=" + encode(o.ssl_key) +
                    "&charset=" + encode(o.charset) + "&socket=" + encode(o.socket) +
                    "&statement-cache-capacity=" + std::to_string(o.statement_cache_capacity);
  if (!o.collation.empty()) url += "&collation=" + encode(o.collation);
  return url;
}

bool same(const ConnectOptions& a, const ConnectOptions& b) {
  return a.host == b.host && a.port == b.port && a.user == b.user && a.password == b.password &&
         a.database == b.database && a.socket == b.socket && a.ssl_mode == b.ssl_mode &&
         a.ssl_ca == b.ssl_ca && a.ssl_cert == b.ssl_cert && a.ssl_key == b.ssl_key &&
         a.charset == b.charset && a.collation == b.collation &&
         a.statement_cache_capacity == b.statement_cache_capacity;
}

bool plain_identifier(std::string_view s) {
  for (unsigned char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// A refusal may quote an option's key or value but never the password: the
// same URL with another password must be refused in the same words.
void check_refusal(std::string_view text, const std::string& error) {
  if (error.empty()) fail("a refusal without a description", text);
  auto url = boost::urls::parse_uri(text);
  if (!url || !url->has_password()) return;
  const auto password = url->encoded_password();
  std::string other(text);
  other.replace(static_cast<std::size_t>(password.data() - text.data()), password.size(),
                "another-Pa55word");
  std::string other_error;
  if (parse_database_url(other, &other_error)) fail("accepted with another password", other);
  if (other_error != error) fail("a refusal depends on the password", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto options = parse_database_url(text, &error);
  if (!options) {
    check_refusal(text, error);
    return 0;
  }
  if (options->host.empty()) fail("accepted with an empty host", text);
  if (options->charset.empty() || !plain_identifier(options->charset) ||
      !plain_identifier(options->collation))
    fail("charset or collation is not a plain identifier", text);

  const std::string written = write_out(*options);
  std::string again_error;
  const auto again = parse_database_url(written, &again_error);
  if (!again) fail(("written-out settings refused: " + again_error).c_str(), written);
  if (!same(*again, *options)) fail("settings do not survive being written out", written);

  // Parsing is a pure function of its input.
  const auto twice = parse_database_url(text, nullptr);
  if (!twice || !same(*twice, *options)) fail("a second parse differs", text);
  return 0;
}
