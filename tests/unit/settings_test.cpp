/*
 * Checks read_settings against the real process environment. A fixture records four variables
 * before each test and puts them back afterwards. In between, `use` sets exactly the wanted values
 * and the test reads the settings from them. The tests cover the defaults for host and port, and
 * the name reported when a required variable is absent, empty or not UTF-8.
 */
#include "startup/settings.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

namespace {

using wrenspeak::startup::listen_address;
using wrenspeak::startup::read_settings;

constexpr const char* variables[] = {"WS_HOST", "WS_PORT", "DATABASE_URL", "JWT_SECRET"};

// Sets exactly the given variables among the four, restoring the old values afterwards.
class SettingsEnvironment : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : variables)
      if (const char* value = std::getenv(name)) saved_[name] = value;
  }
  void TearDown() override {
    for (const char* name : variables) {
      const auto found = saved_.find(name);
      if (found == saved_.end())
        ::unsetenv(name);
      else
        ::setenv(name, found->second.c_str(), 1);
    }
  }
  static void use(const std::map<std::string, std::string>& values) {
    // A variable left out of `values` is unset, so nothing from an earlier call in the same test
    // carries over into the next one.
    for (const char* name : variables) {
      const auto found = values.find(name);
      if (found == values.end())
        ::unsetenv(name);
      else
        ::setenv(name, found->second.c_str(), 1);
    }
  }
  // No entry means the variable was unset before the test. That differs from set but empty, so
  // TearDown removes such a variable instead of giving it an empty value.
  std::map<std::string, std::string> saved_;
};

TEST_F(SettingsEnvironment, DefaultsAndPresentValues) {
  use({{"DATABASE_URL", "mysql://u:p@db/chat"}, {"JWT_SECRET", "s3cret"}});
  std::string missing;
  auto settings = read_settings(&missing);
  ASSERT_TRUE(settings);
  // Neither WS_HOST nor WS_PORT is set here, so both halves of the address are defaults.
  EXPECT_EQ(listen_address(*settings), "127.0.0.1:9001");
  EXPECT_EQ(settings->database_url, "mysql://u:p@db/chat");
  EXPECT_EQ(settings->jwt_secret, "s3cret");

  // Present values are used unchanged, even empty or unusable ones.
  use({{"WS_HOST", ""}, {"WS_PORT", " port "}, {"DATABASE_URL", "x"}, {"JWT_SECRET", "y"}});
  settings = read_settings(&missing);
  ASSERT_TRUE(settings);
  EXPECT_EQ(listen_address(*settings), ": port ");

  // A host that is not UTF-8 counts as missing and falls back to the default.
  use({{"WS_HOST", "\xC0\xAF"}, {"WS_PORT", "9100"}, {"DATABASE_URL", "x"}, {"JWT_SECRET", "y"}});
  settings = read_settings(&missing);
  ASSERT_TRUE(settings);
  EXPECT_EQ(listen_address(*settings), "127.0.0.1:9100");
}

TEST_F(SettingsEnvironment, MissingRequiredVariable) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* missing;
  };
  const Case cases[] = {
      {{}, "DATABASE_URL"},  // the first one missing is named
      {{{"JWT_SECRET", "s"}}, "DATABASE_URL"},
      {{{"DATABASE_URL", "x"}}, "JWT_SECRET"},
      {{{"DATABASE_URL", ""}, {"JWT_SECRET", "s"}}, "DATABASE_URL"},
      {{{"DATABASE_URL", "x"}, {"JWT_SECRET", ""}}, "JWT_SECRET"},
      {{{"DATABASE_URL", "x"}, {"JWT_SECRET", "\xFF"}}, "JWT_SECRET"},
      {{{"DATABASE_URL", "x\xED\xA0\x80"}, {"JWT_SECRET", "s"}}, "DATABASE_URL"},  // a surrogate
  };
  for (const auto& c : cases) {
    use(c.env);
    std::string missing;
    EXPECT_FALSE(read_settings(&missing));
    EXPECT_EQ(missing, c.missing);
  }
  // The environment still holds the last case, whose DATABASE_URL is not UTF-8, so this call fails
  // too, now with no string to receive the name.
  EXPECT_FALSE(read_settings(nullptr));
}

}  // namespace
