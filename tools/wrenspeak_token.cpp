// wrenspeak-token: prints an HS256 token for a user, signed with JWT_SECRET
// from the environment or the .env file, for trying the server out; also
// makes a VAPID key file for Web Push and prints its public key.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/sign_token.hpp"
#include "crypto/vapid.hpp"
#include "startup/env_file.hpp"

namespace {

// Turns the command line into one of three jobs: print a token, make a key file, or print the
// public key of one. main matches the argument count and first word, and what is left is read as a
// user id with an optional lifetime. Numbers are checked before the secret is looked up. Errors go
// to standard error, so standard output carries just the result; status 1 means the job failed and
// 2 a wrong call.
bool parse(std::string_view text, long long& out) {
  // from_chars stops at the first character it cannot use, so comparing end with the end of the
  // text rejects "12x". Empty text and overflow come back in ec, while a leading minus is
  // accepted.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

constexpr const char* usage_text =
    "Usage: wrenspeak-token <user_id> [lifetime_seconds]\n"
    "       wrenspeak-token vapid-new-key FILE\n"
    "       wrenspeak-token vapid-public-key FILE\n"
    "\n"
    "Prints a token for <user_id> valid for lifetime_seconds (default 3600),\n"
    "signed with JWT_SECRET from the environment or the nearest .env file.\n"
    "\n"
    "vapid-new-key writes a new P-256 VAPID private key (PKCS#8 PEM) to FILE,\n"
    "mode 0600, and prints its public key; it refuses a FILE that exists.\n"
    "vapid-public-key prints the public key of the PEM private key in FILE\n"
    "(PKCS#8 or EC PRIVATE KEY) as base64url, the applicationServerKey a\n"
    "browser subscribes with.\n";

int usage() {
  std::fputs(usage_text, stderr);
  return 2;
}

// Asked for, the usage and version go to standard output with status 0
// (what help2man and an operator expect).
int print(const char* text) {
  std::fputs(text, stdout);
  // Output is buffered, so a write error such as a full disk may not show until the flush.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

int vapid_new_key(const std::string& path) {
  std::string error;
  if (!wrenspeak::crypto::write_new_vapid_key(path, error)) {
    std::fprintf(stderr, "wrenspeak-token: %s\n", error.c_str());
    return 1;
  }
  // The key is read back from the file, so the line printed belongs to what was stored.
  auto key = wrenspeak::crypto::VapidKey::from_file(path, error);
  if (!key) {
    std::fprintf(stderr, "wrenspeak-token: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", key->public_key().c_str());
  return 0;
}

int vapid_public_key(const std::string& path) {
  std::string error;
  auto key = wrenspeak::crypto::VapidKey::from_file(path, error);
  if (!key) {
    std::fprintf(stderr, "wrenspeak-token: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", key->public_key().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") return print(usage_text);
  if (argc == 2 && std::string_view(argv[1]) == "--version")
    return print("wrenspeak-token " WRENSPEAK_VERSION "\n");
  if (argc == 3 && std::string_view(argv[1]) == "vapid-new-key") return vapid_new_key(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "vapid-public-key") return vapid_public_key(argv[2]);
  // A key command without its FILE gets past this check with argc 2, then fails as a number below
  // and also ends in the usage.
  if (argc < 2 || argc > 3) return usage();
  long long user_id = 0;
  long long lifetime = 3600;
  if (!parse(argv[1], user_id) || (argc == 3 && !parse(argv[2], lifetime))) return usage();

  // Has to run before getenv, so that a secret set in the .env file can be found.
  wrenspeak::startup::load_env_file();
  const char* secret = std::getenv("JWT_SECRET");
  // An empty JWT_SECRET counts as not set, so no token is signed with an empty secret.
  if (!secret || !*secret) {
    std::fputs("wrenspeak-token: JWT_SECRET is not set (environment or .env file)\n", stderr);
    return 1;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // sign_token is given the expiry as an absolute time in Unix seconds, so the lifetime is added
  // here: at 1800000000 the default gives 1800003600.
  const auto token = wrenspeak::crypto::sign_token(user_id, now + lifetime, secret);
  std::printf("%s\n", token.c_str());
  return 0;
}
