// Push endpoints: a device registers where it is woken (a Web Push
// subscription or a gateway token), replaces and drops it, and loses it
// with the device; a browser asks for the VAPID key it subscribes with.
// Run on one process, and (as MinimalSchema.PushEndpoints.*) on a database
// without the devices migrations, where push cannot be configured and every
// push request says devices are not supported.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "crypto/vapid.hpp"
#include "database/devices.hpp"
#include "database/pool.hpp"
#include "e2e/chat_fixture.hpp"
#include "support/command.hpp"
#include "support/run_async.hpp"

using namespace wrenspeak;
using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

// 65 bytes starting 0x04 (an uncompressed P-256 point), 16 bytes, base64url.
const std::string p256dh = "BAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0A";
const std::string auth_secret = "AAECAwQFBgcICQoLDA0ODw";

std::string webpush(const std::string& endpoint, const std::string& key = p256dh,
                    const std::string& secret = auth_secret, const std::string& extra = "") {
  return R"({"type":"push_register","kind":"webpush","endpoint":")" + endpoint + R"(","p256dh":")" + key +
         R"(","auth":")" + secret + "\"" + extra + "}";
}
std::string gateway(const std::string& token, const std::string& extra = "") {
  return R"({"type":"push_register","kind":"gateway","token":")" + token + "\"" + extra + "}";
}

// A new VAPID key file of this test process, removed when it exits.
std::string key_file() {
  struct File {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("wrenspeak-push-test-vapid-" + std::to_string(::getpid()) + ".pem");
    File() {
      std::filesystem::remove(path);
      std::string error;
      EXPECT_TRUE(crypto::write_new_vapid_key(path.string(), error)) << error;
    }
    ~File() { std::filesystem::remove(path); }
  };
  static const File file;
  return file.path.string();
}

// The public key as the operator sees it: `wrenspeak-token vapid-public-key`.
std::string public_key_of(const std::string& file) {
  const auto printed = run_command({WRENSPEAK_TOKEN_BINARY, "vapid-public-key", file});
  EXPECT_EQ(printed.status, 0) << printed.err;
  return printed.out.substr(0, printed.out.find('\n'));
}

}  // namespace

class PushEndpoints : public ChatServerTest {
 protected:
  // Without the devices migrations push cannot be configured at all.
  std::map<std::string, std::string> server_environment() override {
    if (TestDatabase::minimal_schema()) return {};
    return {{"PUSH_GATEWAY_URL", "https://gateway.test/push"},
            {"PUSH_VAPID_PRIVATE_KEY", key_file()},
            {"PUSH_VAPID_SUBJECT", "mailto:ops@example.test"},
            {"PUSH_ALLOW_HOSTS", "push.test, [::1]"}};
  }

  std::optional<std::string> next(WsClient& client) {
    auto got = client.receive(10s);
    while (got && (got->find(R"("type":"presence")") != std::string::npos ||
                   got->find(R"("type":"devices_changed")") != std::string::npos))
      got = client.receive(10s);
    return got;
  }

  // A connection of `user` that has just registered a device; its id.
  std::pair<std::unique_ptr<WsClient>, std::int64_t> device_connection(std::int64_t user, const std::string& name) {
    auto client = login(user, names_[user]);
    client->send_text(R"({"type":"device_register","name":")" + name + R"(","identity_key":"aWQ="})");
    const auto reply = next(*client);
    static const std::regex shape(R"re(\{"device_id":(\d+),"device_secret":"([A-Za-z0-9_-]+)","type":"device_registered"\})re");
    std::smatch m;
    EXPECT_TRUE(reply && std::regex_match(*reply, m, shape)) << reply.value_or("(nothing)");
    if (m.size() == 3) sensitive_.push_back(m[2]);
    return {std::move(client), m.size() == 3 ? std::stoll(m[1]) : 0};
  }

  // The device's row, read through the server's own accessor.
  std::optional<database::PushEndpoint> stored(std::int64_t user, std::int64_t device) {
    if (!pool_) {
      database::DbError error;
      pool_ = run_async([&]() { return database::Pool::open(db_->url(), error); });
      EXPECT_TRUE(pool_) << error.message;
    }
    auto row = run_async([&]() { return database::push_endpoint_of(*pool_, user, device); });
    EXPECT_TRUE(row.ok()) << row.error.message;
    return row.ok() ? *row.value : std::nullopt;
  }

  std::map<std::int64_t, std::string> names_{{1, "alice"}, {2, "bob"}, {3, "carol"}};
  std::shared_ptr<database::Pool> pool_;
};

// Each registration is taken or refused as a whole; a refused one leaves
// the stored endpoint as it was.
TEST_F(PushEndpoints, RegistrationsTakenAndRefused) {
  if (TestDatabase::minimal_schema()) {
    auto alice = login(1, "alice");
    for (const auto& request : {webpush("https://push.example/1"), gateway("t"),
                                std::string(R"({"type":"push_unregister"})"),
                                std::string(R"({"type":"push_key"})")}) {
      alice->send_text(request);
      EXPECT_EQ(next(*alice), error("Devices are not supported by this server.")) << request;
    }
    EXPECT_NE(log().find("the push endpoints table not found (db/migrations/008_push_endpoints.sql adds it; push "
                         "cannot be configured)"),
              std::string::npos)
        << log();
    return;
  }
  auto [phone, id] = device_connection(2, "phone");
  const std::string registered = R"({"type":"push_registered"})";
  const std::string refused = error("Invalid push endpoint.");
  const std::string long_url = "https://push.example/" + std::string(2048 - 21, 'a');
  const std::string long_token(4096, 't');
  struct Case {
    std::string request, answer;
  };
  const Case cases[] = {
      {webpush("https://push.example/sub/1?x=1"), registered},
      {webpush("https://push.example:8443/a"), registered},
      {webpush("http://push.test/a"), registered},
      {webpush("http://PUSH.test:8080/a"), registered},
      {webpush("http://[::1]:9000/a"), registered},
      {webpush(long_url), registered},
      {webpush("https://push.example/a", p256dh + "="), registered},  // padded, too
      {webpush("https://push.example/a", p256dh + "=="), refused},
      {webpush("https://push.example/a", p256dh, auth_secret + "=="), registered},
      {gateway("abc.DEF-123:xyz"), registered},
      {gateway(long_token), registered},
      // Kind.
      {R"({"type":"push_register","endpoint":"https://push.example/a"})", refused},
      {R"({"type":"push_register","kind":"apns","token":"t"})", refused},
      {R"({"type":"push_register","kind":7,"token":"t"})", refused},
      // Web Push endpoint.
      {webpush("http://push.example/a"), refused},
      {webpush("ftp://push.example/a"), refused},
      {webpush("push.example/a"), refused},
      {webpush("https:///a"), refused},
      {webpush("https://"), refused},
      {webpush("https://push.example/a b"), refused},
      {webpush(long_url + "a"), refused},
      {R"({"type":"push_register","kind":"webpush","p256dh":")" + p256dh + R"(","auth":")" + auth_secret + "\"}",
       refused},
      {R"({"type":"push_register","kind":"webpush","endpoint":42,"p256dh":")" + p256dh + R"(","auth":")" +
           auth_secret + "\"}",
       refused},
      // Web Push keys.
      {webpush("https://push.example/a", "BQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-P0A"),
       refused},  // 0x05 first
      {webpush("https://push.example/a", "BAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-Pw"),
       refused},  // 64 bytes
      {webpush("https://push.example/a", "BAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A"),
       refused},  // the standard alphabet
      {webpush("https://push.example/a", p256dh, "AAECAwQFBgcICQoLDA0ODxA"), refused},  // 17 bytes
      {webpush("https://push.example/a", p256dh, "AAECAwQFBgcICQoLDA0ODx"), refused},   // bits left over
      {webpush("https://push.example/a", p256dh, ""), refused},
      {webpush("https://push.example/a", p256dh, auth_secret, R"(,"token":"t")"), refused},
      // Gateway token.
      {R"({"type":"push_register","kind":"gateway"})", refused},
      {gateway(""), refused},
      {gateway(long_token + "t"), refused},
      {gateway("a b"), refused},
      {gateway("caf\u00e9"), refused},
      {gateway("t", R"(,"endpoint":"https://push.example/a")"), refused},
      {gateway("t", R"(,"auth":")" + auth_secret + "\""), refused},
  };
  std::optional<database::PushEndpoint> last;
  for (const auto& c : cases) {
    phone->send_text(c.request);
    EXPECT_EQ(next(*phone), c.answer) << c.request.substr(0, 200);
    const auto row = stored(2, id);
    ASSERT_TRUE(row) << c.request.substr(0, 200);
    if (c.answer == registered) {
      last = row;
    } else {
      EXPECT_TRUE(row->kind == last->kind && row->token == last->token && row->endpoint == last->endpoint &&
                  row->p256dh == last->p256dh && row->auth == last->auth)
          << "a refused registration changed the row: " << c.request.substr(0, 200);
    }
  }
}

// A registration replaces the device's endpoint (whatever its kind), leaves
// other devices' alone, an unregistration drops it (twice is fine), and a
// removed device takes its endpoint with it.
TEST_F(PushEndpoints, RegisterReplaceUnregisterAndRemoval) {
  if (TestDatabase::minimal_schema()) GTEST_SKIP() << "push needs the devices tables";
  auto [phone, phone_id] = device_connection(2, "phone");
  auto [laptop, laptop_id] = device_connection(2, "laptop");
  const std::string token = secret_text("gateway-token-of-the-phone");

  phone->send_text(webpush("https://push.example/phone"));
  EXPECT_EQ(next(*phone), R"({"type":"push_registered"})");
  laptop->send_text(gateway("laptop-token"));
  EXPECT_EQ(next(*laptop), R"({"type":"push_registered"})");
  auto row = stored(2, phone_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->kind, "webpush");
  EXPECT_EQ(row->endpoint, "https://push.example/phone");
  EXPECT_EQ(row->p256dh, p256dh);
  EXPECT_EQ(row->auth, auth_secret);
  EXPECT_EQ(row->token, "");

  phone->send_text(gateway(token));
  EXPECT_EQ(next(*phone), R"({"type":"push_registered"})");
  row = stored(2, phone_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->kind, "gateway");
  EXPECT_EQ(row->token, token);
  EXPECT_EQ(row->endpoint, "") << "a replaced Web Push subscription leaves nothing behind";
  EXPECT_EQ(row->p256dh, "");
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM push_endpoints"), 2);

  for (int i = 0; i < 2; ++i) {
    phone->send_text(R"({"type":"push_unregister"})");
    EXPECT_EQ(next(*phone), R"({"type":"push_unregistered"})");
    EXPECT_FALSE(stored(2, phone_id));
  }
  ASSERT_TRUE(stored(2, laptop_id));
  EXPECT_EQ(stored(2, laptop_id)->token, "laptop-token");

  // The phone removes the laptop: its endpoint goes in the same transaction.
  phone->send_text(R"({"type":"device_remove","device_id":)" + std::to_string(laptop_id) + "}");
  EXPECT_EQ(next(*phone), R"({"device_id":)" + std::to_string(laptop_id) + R"(,"type":"device_removed"})");
  EXPECT_FALSE(stored(2, laptop_id));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM push_endpoints"), 0);
}

// A connection that is no device has no endpoint to set, nor to drop.
TEST_F(PushEndpoints, OnlyADeviceConnectionHasOne) {
  if (TestDatabase::minimal_schema()) GTEST_SKIP() << "push needs the devices tables";
  auto bob = login(2, "bob");
  for (const auto& request : {webpush("https://push.example/a"), gateway("t"),
                              std::string(R"({"type":"push_unregister"})"), std::string(R"({"type":"push_key"})")}) {
    bob->send_text(request);
    EXPECT_EQ(next(*bob), error("Invalid device credentials.")) << request;
  }
  auto stranger = connect();
  for (const auto& request : {gateway("t"), std::string(R"({"type":"push_key"})")}) {
    stranger->send_text(request);
    EXPECT_EQ(next(*stranger), error("Authentication required.")) << request;
  }
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM push_endpoints"), 0);
}

// Each kind only where it is configured: neither, a gateway alone, Web Push
// alone. The VAPID key is given only with Web Push, as the token tool shows it.
class PushEndpointsConfigured : public PushEndpoints {
 protected:
  std::map<std::string, std::string> server_environment() override { return environment_; }
  void SetUp() override {}
  void start(std::map<std::string, std::string> environment) {
    environment_ = std::move(environment);
    PushEndpoints::SetUp();
  }
  std::map<std::string, std::string> environment_;
};

TEST_F(PushEndpointsConfigured, EachKindOnlyWhereConfigured) {
  if (TestDatabase::minimal_schema()) GTEST_SKIP() << "push needs the devices tables";
  struct Case {
    std::map<std::string, std::string> environment;
    std::string webpush_answer, gateway_answer, unregister_answer, key_answer;
  };
  const std::string none = error("Push is not configured on this server.");
  const std::string refused = error("Invalid push endpoint.");
  const std::string registered = R"({"type":"push_registered"})";
  const std::string unregistered = R"({"type":"push_unregistered"})";
  const std::string public_key = public_key_of(key_file());
  ASSERT_EQ(public_key.size(), 87u) << public_key;  // 65 bytes, unpadded
  const std::string key = R"({"type":"push_key","vapid_public_key":")" + public_key + "\"}";
  const Case cases[] = {
      {{}, none, none, none, none},
      {{{"PUSH_GATEWAY_URL", "https://gateway.test/push"}}, refused, registered, unregistered, none},
      {{{"PUSH_VAPID_PRIVATE_KEY", key_file()}, {"PUSH_VAPID_SUBJECT", "https://example.test/contact"}},
       registered, refused, unregistered, key},
  };
  for (const auto& c : cases) {
    start(c.environment);
    if (HasFatalFailure() || IsSkipped()) return;
    auto [phone, id] = device_connection(1, "phone");
    phone->send_text(webpush("https://push.example/a"));
    EXPECT_EQ(next(*phone), c.webpush_answer);
    phone->send_text(gateway("t"));
    EXPECT_EQ(next(*phone), c.gateway_answer);
    phone->send_text(R"({"type":"push_unregister"})");
    EXPECT_EQ(next(*phone), c.unregister_answer);
    phone->send_text(R"({"type":"push_key"})");
    EXPECT_EQ(next(*phone), c.key_answer);
    TearDown();
    pool_.reset();
  }
}
