// The real wrenspeak-token's VAPID commands: a new key file, its public key
// as OpenSSL's own tool derives it, a key from openssl ecparam, and refusals.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/base64url.hpp"
#include "support/command.hpp"

using namespace wrenspeak::testkit;

namespace {

struct TemporaryDirectory {
  std::filesystem::path path;
  TemporaryDirectory() {
    char pattern[] = "/tmp/wrenspeak-vapid-XXXXXX";
    if (::mkdtemp(pattern)) path = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The uncompressed point as `openssl ec` prints it: the last 65 bytes of
// the DER SubjectPublicKeyInfo.
std::string openssl_public_key(const std::filesystem::path& pem) {
  const auto result = run_command({"openssl", "ec", "-in", pem.string(), "-pubout", "-outform", "DER"});
  EXPECT_EQ(result.status, 0) << result.err;
  if (result.out.size() < 65) return {};
  return wrenspeak::crypto::base64url_encode(std::string_view(result.out).substr(result.out.size() - 65)) + "\n";
}

}  // namespace

TEST(TokenToolVapid, NewKeyFileIsPrivateItsPublicKeyMatchesOpensslAndItIsNeverOverwritten) {
  TemporaryDirectory directory;
  ASSERT_FALSE(directory.path.empty());
  const auto key = directory.path / "vapid.pem";
  const auto made = run_command({WRENSPEAK_TOKEN_BINARY, "vapid-new-key", key.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.out.size(), 88u) << made.out;  // 87 base64url characters and a newline
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(contents(key).starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(made.out, openssl_public_key(key));

  const auto printed = run_command({WRENSPEAK_TOKEN_BINARY, "vapid-public-key", key.string()});
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out, made.out);

  const std::string before = contents(key);
  const auto again = run_command({WRENSPEAK_TOKEN_BINARY, "vapid-new-key", key.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find(key.string()), std::string::npos) << again.err;
  EXPECT_EQ(contents(key), before);
}

TEST(TokenToolVapid, ReadsAnOpensslEcPrivateKeyAndRefusesWhatIsNotOne) {
  TemporaryDirectory directory;
  ASSERT_FALSE(directory.path.empty());
  const auto sec1 = directory.path / "sec1.pem";
  ASSERT_EQ(run_command({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", sec1.string()}).status, 0);
  ASSERT_TRUE(contents(sec1).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  const auto printed = run_command({WRENSPEAK_TOKEN_BINARY, "vapid-public-key", sec1.string()});
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.out, openssl_public_key(sec1));

  const auto p384 = directory.path / "p384.pem";
  ASSERT_EQ(run_command({"openssl", "ecparam", "-name", "secp384r1", "-genkey", "-noout", "-out", p384.string()}).status, 0);
  const auto garbage = directory.path / "garbage.pem";
  std::ofstream(garbage) << "not a key\n";
  for (const auto& path : {p384, garbage, directory.path / "missing.pem"}) {
    const auto result = run_command({WRENSPEAK_TOKEN_BINARY, "vapid-public-key", path.string()});
    EXPECT_EQ(result.status, 1) << path;
    EXPECT_EQ(result.out, "") << path;
    EXPECT_TRUE(result.err.starts_with("wrenspeak-token: " + path.string() + ": ")) << result.err;
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{WRENSPEAK_TOKEN_BINARY, "vapid-public-key"},
                                               {WRENSPEAK_TOKEN_BINARY, "vapid-new-key"},
                                               {WRENSPEAK_TOKEN_BINARY, "vapid-new-key", "a", "b"}}) {
    const auto result = run_command(args);
    EXPECT_EQ(result.status, 2) << args.size();
    EXPECT_TRUE(result.err.starts_with("Usage: wrenspeak-token")) << result.err;
  }
}
