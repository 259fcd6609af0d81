// Connections through the real binary: upgrade, inbound frames, the writer.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "e2e/chat_fixture.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

// Opens a plain TCP connection to the server on loopback, with no WebSocket handshake, so a test
// can send bytes a real client never would. Returns a descriptor the caller has to close, or -1; a
// failed socket() also ends in -1, because connect() then fails.
int raw_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

}  // namespace

using Connections = ChatServerTest;

TEST_F(Connections, NonWebSocketRequestsFailTheHandshakeOnly) {
  auto alice = login(1, "alice");
  // Held open until the end of the test, so alice's ping below is answered while one handshake is
  // still pending.
  const int silent = raw_connect(server_.port);  // never speaks
  // The first request is well-formed HTTP without the upgrade headers, the second is not HTTP at
  // all. The escape \x01 ends at the g, which is no hex digit.
  for (const char* request : {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "\x16\x03\x01garbage\r\n\r\n"}) {
    const int fd = raw_connect(server_.port);
    ASSERT_GE(fd, 0);
    ASSERT_GT(::write(fd, request, std::strlen(request)), 0);
    char buffer[512];
    // Ends only when the server closes its side or the read fails; a server that kept the
    // connection open would hang the test here.
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }
  EXPECT_TRUE(wait_log("ERROR wrenspeak_server::server] WebSocket handshake failed: "));
  // The others are untouched.
  alice->ping("still here");
  EXPECT_EQ(alice->receive_pong(), "still here");
  ::close(silent);
}

TEST_F(Connections, PingIsAnsweredWithItsPayload) {
  auto client = connect();
  client->ping("abc");
  EXPECT_EQ(client->receive_pong(), "abc");
}

TEST_F(Connections, UndecodableTextIsAnsweredAndTheConnectionSurvives) {
  auto client = connect();
  // In turn: not JSON, an empty frame, an object without a type, an array, and a complete object
  // with text after it.
  for (const char* text : {"hello", "", "{}", "[\"read\"]", "{\"type\":\"ack\"} x"}) {
    client->send_text(text);
    EXPECT_EQ(client->receive(), error("Invalid message format.")) << text;
  }
  // The log is read once, without waiting, so at least one warning must have been written by the
  // time the fifth reply arrived.
  const std::regex warn(R"(WARN  wrenspeak_server::server\] Invalid message from [0-9a-f]{8}: )");
  EXPECT_TRUE(std::regex_search(log(), warn)) << log();
  client->send_text(auth(1));
  EXPECT_EQ(client->receive(), "{\"type\":\"auth_success\",\"user_id\":1,\"username\":\"alice\"}");
}

TEST_F(Connections, BinaryMessagesAreIgnored) {
  auto client = login(1, "alice");
  // As a text frame this would be a presence request. The pong shows the server has gone on past
  // it, and the quiet spell that no reply followed.
  client->send_binary("{\"type\":\"presence\",\"status\":\"Away\"}");
  client->ping("after");
  EXPECT_EQ(client->receive_pong(), "after");
  EXPECT_TRUE(client->quiet_for(200ms));
}

TEST_F(Connections, InvalidUtf8IsAConnectionError) {
  auto client = connect();
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, and WebSocket text has to be UTF-8.
  client->send_text(std::string("{\"type\":\"\xff\xfe\"}"));
  EXPECT_TRUE(client->wait_closed());
  EXPECT_TRUE(wait_log("ERROR wrenspeak_server::server] Connection error for "));
  // Tells this case from undecodable JSON, which is logged as an invalid message and leaves the
  // connection open.
  EXPECT_EQ(log().find("Invalid message from"), std::string::npos);
}

TEST_F(Connections, CleanCloseAndResetAreLoggedDifferently) {
  auto clean = connect();
  ASSERT_TRUE(wait_log("(id: "));
  clean->close();
  EXPECT_TRUE(clean->wait_closed());
  EXPECT_TRUE(wait_log("disconnected gracefully."));
  const std::regex graceful(R"(INFO  wrenspeak_server::server\] Client [0-9a-f]{8} disconnected gracefully\.)");
  EXPECT_TRUE(std::regex_search(log(), graceful));
  // Has to come before the reset below, which logs this very text.
  EXPECT_EQ(log().find("Connection error"), std::string::npos);

  auto rude = connect();
  rude->reset();
  EXPECT_TRUE(wait_log("Connection error for "));
}

TEST_F(Connections, RepliesKeepTheirQueueOrder) {
  auto alice = login(1, "alice");
  // Each request's replies are queued before the next request is read.
  for (int i = 0; i < 50; ++i) {
    // alice writes to herself, so one connection gets both the acknowledgement and the forwarded
    // message. Round 0 yields message_sent, then b0, then the error for nope0; all 100 requests go
    // out before the first reply is read.
    alice->send_text("{\"type\":\"message\",\"to\":1,\"encrypted_body\":\"b" + std::to_string(i) +
                     "\",\"nonce\":\"n\"}");
    alice->send_text("{\"type\":\"nope" + std::to_string(i) + "\"}");
  }
  std::int64_t last_id = 0;
  for (int i = 0; i < 50; ++i) {
    auto sent = alice->receive();
    ASSERT_TRUE(sent);
    const std::regex ack(R"(\{"message_id":(\d+),"to":1,"type":"message_sent"\})");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*sent, m, ack)) << *sent;
    // Ids must rise strictly from round to round, so storing order is checked along with reply
    // order.
    EXPECT_GT(std::stoll(m[1]), last_id);
    last_id = std::stoll(m[1]);
    auto forwarded = alice->receive();
    ASSERT_TRUE(forwarded);
    // The closing quote keeps b1 from matching b10.
    EXPECT_NE(forwarded->find("\"encrypted_body\":\"b" + std::to_string(i) + "\""), std::string::npos);
    EXPECT_EQ(alice->receive(), error("Unknown message type: nope" + std::to_string(i)));
  }
}

// bob sends 12.8 MB at once, faster than the request rate lets large
// messages in: the rate is not what this is about.
class Unthrottled : public ChatServerTest {
 protected:
  std::map<std::string, std::string> server_environment() override { return {{"RATE_LIMIT", "0"}}; }
};

TEST_F(Unthrottled, AClientThatNeverReadsDoesNotSlowTheOthers) {
  auto [alice, bob, carol] = login_three();
  carol->pause_reading();
  const std::string big(64 * 1024, 'x');
  // Far more than the socket buffers hold: carol's queue backs up until it
  // reaches its bound and her connection is cut, which bob hears of.
  for (int i = 0; i < 200; ++i)
    bob->send_text("{\"type\":\"message\",\"to\":3,\"encrypted_body\":\"" + big +
                   "\",\"nonce\":\"n\"}");
  for (int i = 0; i < 200; ++i) {
    auto got = bob->receive(20s);
    // carol's offline notice can fall between two acknowledgements; it is skipped and the next
    // frame takes its place, so 200 acknowledgements are still required.
    if (got == R"({"status":"offline","type":"presence","user_id":3})") got = bob->receive(20s);
    ASSERT_TRUE(got && got->find("message_sent") != std::string::npos) << "bob's message_sent " << i;
  }
  // One round trip at a time, to show that alice and bob still reach each other after the flood.
  for (int i = 0; i < 20; ++i) {
    alice->send_text("{\"type\":\"typing\",\"to\":2,\"is_typing\":true}");
    EXPECT_EQ(bob->receive(), "{\"from\":1,\"is_typing\":true,\"type\":\"typing\"}");
  }
}
