// Contacts and presence scoped to them: a user's status reaches only the
// users with whom it lists each other; adding the second half of a pair
// tells each side the other's status, removing either half ends it.

#include "e2e/chat_fixture.hpp"
#include "support/server_process.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

std::string add(std::int64_t user) { return R"({"type":"contact_add","user_id":)" + std::to_string(user) + "}"; }
std::string remove(std::int64_t user) {
  return R"({"type":"contact_remove","user_id":)" + std::to_string(user) + "}";
}
std::string added(std::int64_t user) { return R"({"type":"contact_added","user_id":)" + std::to_string(user) + "}"; }
std::string removed(std::int64_t user) {
  return R"({"type":"contact_removed","user_id":)" + std::to_string(user) + "}";
}
std::string named(std::int64_t user, const std::string& status, const std::string& name) {
  return R"({"status":")" + status + R"(","type":"presence","user_id":)" + std::to_string(user) +
         R"(,"username":")" + name + "\"}";
}
std::string status(std::int64_t user, const std::string& s) {
  return R"({"status":")" + s + R"(","type":"presence","user_id":)" + std::to_string(user) + "}";
}

class Contacts : public ChatServerTest {
 protected:
  std::map<std::string, std::string> server_environment() override {
    return {{"PRESENCE_SCOPE", "contacts"}, {"MAX_CONTACTS", "3"}};
  }

  // Sends a request and expects its one answer.
  static void request(WsClient& client, const std::string& text, const std::string& answer) {
    client.send_text(text);
    EXPECT_EQ(client.receive(), answer) << text;
  }
};

TEST_F(Contacts, PresenceGoesOnlyToMutualContacts) {
  db_->add_user(4, "dave");
  auto alice = login(1, "alice");
  request(*alice, add(2), added(2));  // one-sided so far
  auto bob = login(2, "bob");
  auto carol = login(3, "carol");
  EXPECT_TRUE(alice->quiet_for(300ms)) << "bob does not list alice yet";

  // The second half: each side learns the other's status, with its name.
  request(*bob, add(1), added(1));
  EXPECT_EQ(bob->receive(), named(1, "online", "alice"));
  EXPECT_EQ(alice->receive(), named(2, "online", "bob"));

  bob->send_text(R"({"type":"presence","status":"away"})");
  EXPECT_EQ(alice->receive(), status(2, "away"));
  EXPECT_TRUE(carol->quiet_for(300ms)) << "carol is nobody's contact";

  // A second connection of bob's hears of alice too, and bob's changes
  // reach alice once.
  auto bob2 = login(2, "bob");
  EXPECT_EQ(alice->receive(), named(2, "online", "bob")) << "bob's login is announced to alice";
  alice->send_text(R"({"type":"presence","status":"away"})");
  EXPECT_EQ(bob->receive(), status(1, "away"));
  EXPECT_EQ(bob2->receive(), status(1, "away"));

  // Removing either half ends the pair: each side sees the other go
  // offline, once, and nothing after.
  request(*alice, remove(2), removed(2));
  EXPECT_EQ(alice->receive(), status(2, "offline"));
  EXPECT_EQ(bob->receive(), status(1, "offline"));
  EXPECT_EQ(bob2->receive(), status(1, "offline"));
  bob->send_text(R"({"type":"presence","status":"online"})");
  EXPECT_TRUE(alice->quiet_for(300ms));
  EXPECT_TRUE(carol->quiet_for(0ms));
}

TEST_F(Contacts, AConnectionThatBecomesAnotherUserEndsItsUsersPresence) {
  db_->add_user(4, "dave");
  auto alice = login(1, "alice");
  auto bob = login(2, "bob");
  request(*alice, add(2), added(2));
  request(*bob, add(1), added(1));
  EXPECT_EQ(bob->receive(), named(1, "online", "alice"));
  EXPECT_EQ(alice->receive(), named(2, "online", "bob"));
  // bob's only connection speaks for dave from now on.
  bob->send_text(auth(4));
  EXPECT_EQ(bob->receive(), R"({"type":"auth_success","user_id":4,"username":"dave"})");
  EXPECT_EQ(alice->receive(), status(2, "offline"));
  EXPECT_TRUE(alice->quiet_for(300ms)) << "dave is nobody's contact";
  // bob comes back: announced to alice again.
  auto again = login(2, "bob");
  EXPECT_EQ(alice->receive(), named(2, "online", "bob"));
  // bob's list was read again at its authentication.
  again->send_text(R"({"type":"presence","status":"away"})");
  EXPECT_EQ(alice->receive(), status(2, "away"));
}

TEST_F(Contacts, RosterShowsOneSidedContactsAsUnknown) {
  db_->add_user(4, "dave");
  auto alice = login(1, "alice");
  for (const std::int64_t u : {3, 2}) request(*alice, add(u), added(u));
  auto bob = login(2, "bob");
  request(*bob, add(1), added(1));
  EXPECT_EQ(bob->receive(), named(1, "online", "alice"));
  EXPECT_EQ(alice->receive(), named(2, "online", "bob"));
  request(*alice, R"({"type":"roster"})",
          R"({"contacts":[{"status":"online","user_id":2,"username":"bob"},)"
          R"({"status":"unknown","user_id":3,"username":"carol"}],"type":"roster"})");
  request(*bob, R"({"type":"roster"})",
          R"({"contacts":[{"status":"online","user_id":1,"username":"alice"}],"type":"roster"})");
}

TEST_F(Contacts, LimitsAndErrors) {
  db_->add_user(4, "dave");
  db_->add_user(5, "erin");
  auto stranger = connect();
  for (const auto& text : {add(2), remove(2), std::string(R"({"type":"roster"})")})
    request(*stranger, text, error("Authentication required."));
  auto alice = login(1, "alice");
  const std::pair<std::string, std::string> cases[] = {
      {add(1), error("Invalid user id.")},
      {R"({"type":"contact_add"})", error("Invalid user id.")},
      {remove(1), error("Invalid user id.")},
      {add(99), error("User not found.")},
      {R"({"type":"contact_add","user_id":"2"})", error("Invalid message format.")},
      {add(2), added(2)},
      {add(2), added(2)},  // listed already: nothing changes
      {add(3), added(3)},
      {add(4), added(4)},
      {add(5), error("Too many contacts.")},
      {add(4), added(4)},  // at the bound, one listed already is fine
      {remove(5), removed(5)},  // not listed: nothing to remove
  };
  for (const auto& [text, answer] : cases) request(*alice, text, answer);
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM contacts WHERE user_id = 1"), 3);
}

// Rows written by the system that issues tokens count as the client's own.
TEST_F(Contacts, RowsWrittenElsewhereAreReadAtAuthentication) {
  db_->exec("INSERT INTO contacts (user_id, contact_id) VALUES (1, 2), (2, 1)");
  auto alice = login(1, "alice");
  auto bob = login(2, "bob");
  EXPECT_EQ(alice->receive(), R"({"status":"online","type":"presence","user_id":2,"username":"bob"})");
}

class EveryoneWithContacts : public ChatServerTest {};

// With presence to everyone, contacts are a list only: the roster shows
// every contact's status, and presence goes to everyone as before.
TEST_F(EveryoneWithContacts, RosterShowsEveryStatus) {
  if (TestDatabase::minimal_schema()) GTEST_SKIP() << "contacts need their table";
  auto alice = login(1, "alice");
  alice->send_text(add(3));
  EXPECT_EQ(alice->receive(), added(3));
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");
  alice->send_text(R"({"type":"roster"})");
  EXPECT_EQ(alice->receive(),
            R"({"contacts":[{"status":"offline","user_id":3,"username":"carol"}],"type":"roster"})");
}

// On a database without the table (run again on the minimal schema), the
// requests say so and presence to everyone goes on as before.
TEST_F(EveryoneWithContacts, WithoutTheTableEachRequestSaysSo) {
  if (!TestDatabase::minimal_schema()) GTEST_SKIP() << "the table is there";
  auto alice = login(1, "alice");
  for (const auto& text : {add(2), remove(2), std::string(R"({"type":"roster"})")}) {
    alice->send_text(text);
    EXPECT_EQ(alice->receive(), error("Contacts are not supported by this server.")) << text;
  }
  auto bob = login(2, "bob");
  expect_online(*alice, 2, "bob");
}

// Start-up: contacts without their table, and a scope that is not one.
TEST(ContactsStartup, RefusedWithoutTheTableOrWithAnotherScope) {
  WRENSPEAK_REQUIRE_DATABASE(db);
  db->exec("DROP TABLE IF EXISTS contacts");
  ServerProcess without({{"DATABASE_URL", db->url()}, {"JWT_SECRET", "s"}, {"PRESENCE_SCOPE", "contacts"}});
  EXPECT_EQ(without.wait_exit(20s), 101);
  EXPECT_NE(without.output().find("db/migrations/004_contacts.sql"), std::string::npos) << without.output();
  ServerProcess bogus({{"DATABASE_URL", db->url()}, {"JWT_SECRET", "s"}, {"PRESENCE_SCOPE", "friends"}});
  EXPECT_EQ(bogus.wait_exit(20s), 101);
  EXPECT_EQ(bogus.output().rfind("Invalid setting: PRESENCE_SCOPE must be everyone or contacts", 0), 0u)
      << bogus.output();
}

}  // namespace

class ContactAdds : public ChatServerTest {
 protected:
  std::map<std::string, std::string> server_environment() override { return {{"CONTACT_ADDS_PER_HOUR", "3"}}; }
};

// Each addition shows the added user's name in the roster: a user has
// CONTACT_ADDS_PER_HOUR of them whatever it connects with, and a removal
// gives none back.
TEST_F(ContactAdds, AreBoundedPerUserAcrossConnections) {
  if (TestDatabase::minimal_schema()) GTEST_SKIP() << "contacts need their table";
  db_->add_user(4, "dave");
  auto first = login(1, "alice");
  auto second = login(1, "alice");
  first->send_text(add(2));
  EXPECT_EQ(first->receive(), added(2));
  second->send_text(add(3));
  EXPECT_EQ(second->receive(), added(3));
  first->send_text(remove(2));
  EXPECT_EQ(first->receive(), removed(2));
  second->send_text(add(2));
  EXPECT_EQ(second->receive(), added(2));
  for (auto* client : {first.get(), second.get()}) {
    client->send_text(add(4));
    EXPECT_EQ(client->receive(), error("Too many requests."));
  }
  // Others have allowances of their own.
  auto bob = login(2, "bob");
  bob->send_text(add(4));
  EXPECT_EQ(bob->receive(), added(4));
}
