// Many connections storing at once: their inserts share batches, and each
// request still gets its own id, in its own order.

#include <map>
#include <regex>
#include <sstream>

#include "e2e/chat_fixture.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

using Batching = ChatServerTest;

TEST_F(Batching, ManyConcurrentSendersGetTheirOwnIdsInOrder) {
  constexpr int senders = 24;
  constexpr int each = 40;
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int s = 0; s < senders; ++s) {
    db_->add_user(100 + s, "sender" + std::to_string(s));
    auto client = connect();
    client->send_text(auth(100 + s));
    ASSERT_TRUE(client->receive());  // auth_success (presences of later users are skipped below)
    clients.push_back(std::move(client));
  }
  // Everyone queues all of its messages at once; the server takes each
  // connection's requests one at a time, so the connections race each other.
  for (int i = 0; i < each; ++i)
    for (int s = 0; s < senders; ++s)
      clients[s]->send_text(R"({"type":"message","to":2,"encrypted_body":"s)" + std::to_string(s) + "-" +
                            std::to_string(i) + R"(","nonce":"n"})");

  static const std::regex sent(R"(\{"message_id":(\d+),"to":2,"type":"message_sent"\})");
  std::map<std::int64_t, std::string> acknowledged;  // id -> body
  for (int s = 0; s < senders; ++s) {
    std::int64_t previous = 0;
    for (int i = 0; i < each;) {
      const auto got = clients[s]->receive(30s);
      ASSERT_TRUE(got) << "sender " << s << " message " << i;
      if (got->find("\"type\":\"presence\"") != std::string::npos) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(*got, m, sent)) << *got;
      const auto id = std::stoll(m[1]);
      EXPECT_GT(id, previous) << "sender " << s << ": ids follow the send order";
      previous = id;
      EXPECT_TRUE(acknowledged.emplace(id, "s" + std::to_string(s) + "-" + std::to_string(i)).second)
          << "id " << id << " given twice";
      ++i;
    }
  }
  // Every acknowledged id is stored once, with its own body and sender.
  db_->exec("SET SESSION group_concat_max_len = 16777216");
  std::istringstream rows(db_->value("SELECT GROUP_CONCAT(CONCAT_WS(' ', id, sender_id, encrypted_body) "
                                     "ORDER BY id SEPARATOR '\\n') FROM messages")
                              .value_or(""));
  std::size_t stored = 0;
  for (std::string line; std::getline(rows, line); ++stored) {
    std::istringstream fields(line);
    std::int64_t id = 0, sender = 0;
    std::string body;
    fields >> id >> sender >> body;
    ASSERT_TRUE(acknowledged.count(id)) << "stored but not acknowledged: " << line;
    EXPECT_EQ(body, acknowledged[id]);
    EXPECT_EQ("s" + std::to_string(sender - 100), body.substr(0, body.find('-')));
  }
  EXPECT_EQ(stored, acknowledged.size());
  EXPECT_EQ(stored, static_cast<std::size_t>(senders * each));
}
