#include "startup/env_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

namespace {

using wrenspeak::startup::EnvEntry;
using wrenspeak::startup::load_env_file;
using wrenspeak::startup::parse_env_file;
using Entries = std::vector<std::pair<std::string, std::string>>;
using namespace std::string_literals;

// The stand-in process environment for the parser tests.
std::optional<std::string> fake_environment(const std::string& name) {
  static const std::map<std::string, std::string> env = {
      {"HOME", "/home/ada"}, {"FROMENV", "env"}, {"EMPTY", ""}, {"WITH_UNDERSCORE", "u"}};
  const auto found = env.find(name);
  if (found == env.end()) return std::nullopt;
  return found->second;
}

Entries parse(std::string_view text) {
  Entries out;
  for (auto& e : parse_env_file(text, fake_environment)) out.emplace_back(e.key, e.value);
  return out;
}

struct Case {
  const char* what;
  std::string text;
  Entries expected;
};

TEST(EnvFileParse, AcceptedForms) {
  const Case cases[] = {
      {"plain", "KEY=value\n", {{"KEY", "value"}}},
      {"export prefix", "export WS_PORT=9100\n", {{"WS_PORT", "9100"}}},
      {"blanks around =", "WS_PORT = 9100\n", {{"WS_PORT", "9100"}}},
      {"quoted then comment", "WS_PORT=\"9100\" # the port\n", {{"WS_PORT", "9100"}}},
      {"export as a key", "export=1\nexport =2\n", {{"export", "1"}, {"export", "2"}}},
      {"key characters", "_a.B_9=x\n", {{"_a.B_9", "x"}}},
      {"leading whitespace, blank and comment lines",
       "\n   \n# KEY=no\n  #x\n\t  A=1\n",
       {{"A", "1"}}},
      {"empty value", "A=\nB=   \n", {{"A", ""}, {"B", ""}}},
      {"value only a comment", "A=#c\nB=   # c\n", {{"A", ""}, {"B", ""}}},
      {"# inside a word is text", "A=a#b\n", {{"A", "a#b"}}},
      {"blank ends the value", "A=value   # c\nB=v\t\t#c\nC=v  \n",
       {{"A", "value"}, {"B", "v"}, {"C", "v"}}},
      {"single quotes are literal", R"(A='a $HOME \n "x" # y')", {{"A", R"(a $HOME \n "x" # y)"}}},
      {"double-quote escapes", R"(A="a\\b\'c\"d\$e\ f\ng")", {{"A", "a\\b'c\"d$e f\ng"}}},
      {"unquoted escapes", R"(A=a\ b\$c\"\n)", {{"A", "a b$c\"\n"}}},
      {"quoted pieces join", R"(A=pre"mid dle"'x y'post)", {{"A", "premid dlex ypost"}}},
      {"blank inside double quotes kept", "A=\"  a b  \"\n", {{"A", "  a b  "}}},
      {"trailing backslash dropped", "A=ab\\\n", {{"A", "ab"}}},
      {"CRLF line ends", "A=1\r\nB='2'\r\n", {{"A", "1"}, {"B", "2"}}},
      {"CR not before LF is kept", "A=1\r", {{"A", "1\r"}}},
      {"no final line feed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"non-ASCII value", "A=gr\xC3\xBC\xC3\x9F\n", {{"A", "gr\xC3\xBC\xC3\x9F"}}},
      {"unicode blank after =", "A=\xC2\xA0v\n", {{"A", "v"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.what;
}

TEST(EnvFileParse, Substitution) {
  const Case cases[] = {
      {"bare name", "A=$HOME/x\n", {{"A", "/home/ada/x"}}},
      {"braced name", "A=${HOME}x\n", {{"A", "/home/adax"}}},
      {"name ends at the closing quote", "A=\"<$HOME>\"\nB=\"$HOME\"\n",
       {{"A", "</home/ada>"}, {"B", "/home/ada"}}},
      {"not inside single quotes", "A='$HOME'\n", {{"A", "$HOME"}}},
      {"escaped dollar", "A=\\$HOME\n", {{"A", "$HOME"}}},
      {"unknown variable is empty", "A=[$NOPE][${NOPE}]\n", {{"A", "[][]"}}},
      {"empty environment value", "A=[$EMPTY]\n", {{"A", "[]"}}},
      {"a bare name is letters and digits only", "A=$FROMENV_x\n", {{"A", "env_x"}}},
      {"braces take the whole name", "A=${WITH_UNDERSCORE}\n", {{"A", "u"}}},
      {"earlier line of the file", "B=one\nA=$B-${B}\n", {{"B", "one"}, {"A", "one-one"}}},
      {"the environment beats the file", "FROMENV=file\nA=$FROMENV\n",
       {{"FROMENV", "file"}, {"A", "env"}}},
      {"a repeated key keeps its first value", "B=1\nB=2\nA=$B\n",
       {{"B", "1"}, {"B", "2"}, {"A", "1"}}},
      {"later lines are not seen", "A=$B\nB=1\n", {{"A", ""}, {"B", "1"}}},
      {"lone dollar vanishes", "A=50$\n", {{"A", "50"}}},
      {"blank after a name ends the value", "A=$HOME # c\n", {{"A", "/home/ada"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.what;
  // A substituted value is not re-read for quotes or blanks.
  EXPECT_EQ(parse("Q=\"'a b'\"\nA=$Q\n"), (Entries{{"Q", "'a b'"}, {"A", "'a b'"}}));
}

TEST(EnvFileParse, StopsAtFirstMalformedLine) {
  const char* bad_lines[] = {
      "1KEY=x",         // key must begin with a letter or _
      "-KEY=x",         //
      "KEY value",      // no =
      "KEY",            //
      "export KEY",     //
      "export",         //
      "=value",         //
      "KEY=\"open",     // unterminated quotes
      "KEY='open",      //
      "KEY=a\"b",       //
      "KEY=${OPEN",     // unterminated brace
      "KEY=\"${A\"}",   //
      "KEY=a\\tb",      // backslash before any other character
      "KEY=\"a\\qb\"",  //
      "KEY=a b",        // more text after a blank
      "KEY=\"a\" b",    //
      "KEY=a\tb",       //
      "KEY=a\xFF",      // not UTF-8
      "# c\xC3",        //
  };
  for (const char* bad : bad_lines) {
    const std::string text = std::string("A=1\nB=2\n") + bad + "\nC=3\nD=4\n";
    EXPECT_EQ(parse(text), (Entries{{"A", "1"}, {"B", "2"}})) << bad;
  }
  // A NUL byte cannot be stored in the environment.
  EXPECT_EQ(parse("A=1\nB=x\0y\nC=3\n"s), (Entries{{"A", "1"}}));
  EXPECT_TRUE(parse("bad line\nA=1\n").empty());
}

TEST(EnvFileParse, EmptyLookupFallsBackToFile) {
  const auto entries = parse_env_file("A=1\nB=$A\n", {});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].value, "1");
}

// Runs load_env_file in a scratch directory tree and cleans up after itself.
class EnvFileLoad : public testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "wrenspeak-env-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::filesystem::create_directories(root_ / "sub" / "deeper");
    for (const char* v : vars_) ::unsetenv(v);
  }
  void TearDown() override {
    std::filesystem::current_path(saved_cwd_);
    std::filesystem::remove_all(root_);
    for (const char* v : vars_) ::unsetenv(v);
  }
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }

  std::filesystem::path saved_cwd_;
  std::filesystem::path root_;
  static constexpr const char* vars_[] = {"WRENSPEAK_T_A", "WRENSPEAK_T_B", "WRENSPEAK_T_C",
                                          "WRENSPEAK_T_PRESET", "WRENSPEAK_T_BAD",
                                          "WRENSPEAK_T_REF"};
};

TEST_F(EnvFileLoad, UsesNearestParentFile) {
  write(root_ / ".env", "WRENSPEAK_T_A=root\n");
  std::filesystem::create_directory(root_ / "sub" / "deeper" / ".env");  // not a regular file
  std::filesystem::current_path(root_ / "sub" / "deeper");
  load_env_file();
  EXPECT_EQ(env("WRENSPEAK_T_A"), "root");
}

TEST_F(EnvFileLoad, NearerFileHidesOneFurtherUp) {
  write(root_ / ".env", "WRENSPEAK_T_A=root\nWRENSPEAK_T_B=root\n");
  write(root_ / "sub" / ".env", "WRENSPEAK_T_A=sub\n");
  std::filesystem::current_path(root_ / "sub" / "deeper");
  load_env_file();
  EXPECT_EQ(env("WRENSPEAK_T_A"), "sub");
  EXPECT_EQ(env("WRENSPEAK_T_B"), std::nullopt);
}

TEST_F(EnvFileLoad, EnvironmentWinsUnlessNotUtf8) {
  ::setenv("WRENSPEAK_T_PRESET", "from-env", 1);
  ::setenv("WRENSPEAK_T_BAD", "\xFF\xFE", 1);
  write(root_ / ".env",
        "WRENSPEAK_T_PRESET=from-file\n"
        "WRENSPEAK_T_BAD=fixed\n"
        "WRENSPEAK_T_REF=${WRENSPEAK_T_PRESET}\n"
        "WRENSPEAK_T_A=first\n"
        "WRENSPEAK_T_A=second\n"
        "WRENSPEAK_T_B=${WRENSPEAK_T_A}\n");
  std::filesystem::current_path(root_);
  load_env_file();
  EXPECT_EQ(env("WRENSPEAK_T_PRESET"), "from-env");
  EXPECT_EQ(env("WRENSPEAK_T_BAD"), "fixed");
  EXPECT_EQ(env("WRENSPEAK_T_REF"), "from-env");
  EXPECT_EQ(env("WRENSPEAK_T_A"), "first");
  EXPECT_EQ(env("WRENSPEAK_T_B"), "first");
}

TEST_F(EnvFileLoad, MalformedLineEndsLoadingQuietly) {
  write(root_ / ".env", "WRENSPEAK_T_A=1\r\nexport WRENSPEAK_T_B = \"2\" # two\r\nnot a line\r\n"
                        "WRENSPEAK_T_C=3\r\n");
  std::filesystem::current_path(root_);
  testing::internal::CaptureStderr();
  load_env_file();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(env("WRENSPEAK_T_A"), "1");
  EXPECT_EQ(env("WRENSPEAK_T_B"), "2");
  EXPECT_EQ(env("WRENSPEAK_T_C"), std::nullopt);
}

}  // namespace
