#include <gtest/gtest.h>

#include "database/database_url.hpp"

using namespace wrenspeak::database;

TEST(DatabaseUrl, FullForm) {
  std::string error;
  auto o = parse_database_url(
      "mysql://us%40er:p%3Ass%2Fw@db.example:3307/chat?ssl-mode=VERIFY_IDENTITY&ssl-ca=/ca.pem"
      "&ssl-cert=/c.pem&ssl-key=/k.pem&charset=utf8mb4&collation=utf8mb4_bin&statement-cache-capacity=7",
      &error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->user, "us@er");
  EXPECT_EQ(o->password, "p:ss/w");
  EXPECT_EQ(o->host, "db.example");
  EXPECT_EQ(o->port, 3307);
  EXPECT_EQ(o->database, "chat");
  EXPECT_EQ(o->ssl_mode, SslMode::verify_identity);
  EXPECT_EQ(o->ssl_ca, "/ca.pem");
  EXPECT_EQ(o->ssl_cert, "/c.pem");
  EXPECT_EQ(o->ssl_key, "/k.pem");
  EXPECT_EQ(o->collation, "utf8mb4_bin");
  EXPECT_EQ(o->statement_cache_capacity, 7u);
}

TEST(DatabaseUrl, Defaults) {
  auto o = parse_database_url("mysql://", nullptr);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->host, "localhost");
  EXPECT_EQ(o->port, 3306);
  EXPECT_EQ(o->user, "root");
  EXPECT_EQ(o->ssl_mode, SslMode::preferred);
  EXPECT_EQ(o->statement_cache_capacity, 100u);
  auto v6 = parse_database_url("mysql://u@[::1]/d?socket=/run/m.sock&ssl-mode=disabled", nullptr);
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->socket, "/run/m.sock");
  EXPECT_EQ(v6->ssl_mode, SslMode::disabled);
}

TEST(DatabaseUrl, Refused) {
  const char* cases[] = {
      "",
      "not a url",
      "postgres://u:p@h/d",
      "mysql://u:p@h:99999/d",
      "mysql://u:p@h:port/d",
      "mysql://u:p@h/d/e",
      "mysql://u:p@h/d?ssl-mode=sometimes",
      "mysql://u:p@h/d?charset=utf8mb4;DROP",  // reaches the set-up statement
      "mysql://u:p@h/d?collation=a%20b",
      "mysql://u:p@h/d?statement-cache-capacity=-1",
      "mysql://u:p@h/d?unknown=1",
  };
  for (const char* url : cases) {
    std::string error;
    EXPECT_FALSE(parse_database_url(url, &error)) << url;
    EXPECT_EQ(error.find("p@"), std::string::npos) << "error text shows the password: " << error;
  }
}
