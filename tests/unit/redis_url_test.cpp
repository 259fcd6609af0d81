/*
 * Checks the parser that turns a Redis URL into connection settings, for TCP and for Unix sockets.
 * One table lists accepted URLs with every field they must produce, the other lists refused URLs
 * with a fragment of the expected error. Both call the parser with an error string that it fills
 * on failure. The printable description and the error texts are checked as well, because neither
 * may reveal a password.
 */
#include <gtest/gtest.h>

#include "cluster/redis_url.hpp"

using namespace wrenspeak::cluster;

// Percent escapes are decoded after the URL is split: "p%40ss%3Aw%2F" becomes "p@ss:w/" without
// its "@", ":" or "/" acting as a separator. The scheme matches in any case, while the host keeps
// its spelling.
TEST(RedisUrl, AcceptedForms) {
  struct Case {
    const char* url;
    std::string host;
    // Stays at the default 6379 when the URL names no port, and also for Unix sockets, where the
    // host is empty.
    std::uint16_t port;
    std::string unix_path, username, password;
    int database;
    // Leaves out the credentials and shows the database only when it is not 0. IPv6 hosts get
    // their brackets back.
    std::string described;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6379", "127.0.0.1", 6379, "", "", "", 0, "127.0.0.1:6379"},
      {"redis://cache.example", "cache.example", 6379, "", "", "", 0, "cache.example:6379"},
      {"REDIS://Cache.Example:7000/", "Cache.Example", 7000, "", "", "", 0, "Cache.Example:7000"},
      {"redis://:s3cret@10.0.0.5:6380/2", "10.0.0.5", 6380, "", "", "s3cret", 2, "10.0.0.5:6380/2"},
      {"redis://:p%40ss%3Aw%2F@h:1/15", "h", 1, "", "", "p@ss:w/", 15, "h:1/15"},
      {"redis://app:pw@h:65535/0", "h", 65535, "", "app", "pw", 0, "h:65535"},
      {"redis://[::1]:6390", "::1", 6390, "", "", "", 0, "[::1]:6390"},
      {"unix:/run/redis/redis.sock", "", 6379, "/run/redis/redis.sock", "", "", 0, "unix:/run/redis/redis.sock"},
      {"unix:///tmp/r.sock", "", 6379, "/tmp/r.sock", "", "", 0, "unix:/tmp/r.sock"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto e = parse_redis_url(c.url, &error);
    // Stops the test on failure, since the lines below read through the result.
    ASSERT_TRUE(e) << c.url << ": " << error;
    EXPECT_EQ(e->host, c.host) << c.url;
    EXPECT_EQ(e->port, c.port) << c.url;
    EXPECT_EQ(e->unix_path, c.unix_path) << c.url;
    EXPECT_EQ(e->username, c.username) << c.url;
    EXPECT_EQ(e->password, c.password) << c.url;
    EXPECT_EQ(e->database, c.database) << c.url;
    EXPECT_EQ(e->describe(), c.described) << c.url;
  }
}

TEST(RedisUrl, RefusedFormsNeverShowThePassword) {
  // Gives a path of 121 characters, more than the 108 bytes a socket address holds on Linux.
  const std::string long_path = "unix:/" + std::string(120, 'p');
  const std::pair<std::string, std::string> cases[] = {
      {"", "malformed"},
      {"::hunter22::", "malformed"},
      {"localhost:6379", "redis:// or unix:"},
      {"mysql://u:hunter22@h/db", "redis:// or unix:"},
      {"rediss://:hunter22@h:6380", "TLS"},
      {"redis:hunter22", "needs a host"},
      {"redis://", "needs a host"},
      {"redis://:hunter22@", "needs a host"},
      {"redis://:hunter22@:6379", "needs a host"},
      {"redis://user@h:6379", "needs a password"},
      {"redis://user:@h:6379", "needs a password"},
      {"redis://:hunter22@h:0", "invalid port"},
      {"redis://:hunter22@h:65536", "invalid port"},
      {"redis://:hunter22@h:", "invalid port"},
      {"redis://:hunter22@h:6379/x", "database number"},
      {"redis://:hunter22@h:6379/-1", "database number"},
      {"redis://:hunter22@h:6379/1/2", "database number"},
      {"redis://:hunter22@h:6379/99999999999", "database number"},
      {"redis://:hunter22@h:6379/0?timeout=5", "no options"},
      {"redis://:hunter22@h:6379#x", "no options"},
      {"redis://:hunter22@[v1.x]:6379", "unsupported host"},
      {"unix:", "must be absolute"},
      {"unix:relative.sock", "must be absolute"},
      {"unix://host/r.sock", "path only"},
      {"unix://:hunter22@/r.sock", "path only"},
      {"unix:/r.sock?db=1", "no options"},
      {long_path, "too long"},
  };
  for (const auto& [url, expected] : cases) {
    std::string error;
    EXPECT_FALSE(parse_redis_url(url, &error)) << url;
    EXPECT_NE(error.find(expected), std::string::npos) << url << ": " << error;
    // Checked for every row, including malformed URLs, where the parser cannot tell which part is
    // the password and so must not quote the input.
    EXPECT_EQ(error.find("hunter22"), std::string::npos) << url << ": " << error;
  }
}
