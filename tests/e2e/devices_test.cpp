// Devices: one person's several devices, each with its own keys, live
// delivery and catch-up; the key directory. Run on one process, and (as
// MinimalSchema.Devices.*) on a database without the devices migrations,
// where every device request says so and nothing else changes.

#include <regex>
#include <set>
#include <thread>

#include "e2e/chat_fixture.hpp"

using namespace wrenspeak::testkit;
using namespace std::chrono_literals;

namespace {

bool is_type(const std::optional<std::string>& frame, std::string_view type) {
  return frame && frame->find(R"("type":")" + std::string(type) + "\"") != std::string::npos;
}

// The next frame that is no presence (and, unless asked for, no devices_changed).
std::optional<std::string> next(WsClient& client, std::chrono::milliseconds timeout = 10s,
                                bool devices_changed_too = true) {
  auto got = client.receive(timeout);
  while (is_type(got, "presence") || (devices_changed_too && is_type(got, "devices_changed")))
    got = client.receive(timeout);
  return got;
}

std::string key(int n) { return "a2V5LW" + std::to_string(n) + "=="; }

struct Device {
  std::unique_ptr<WsClient> client;
  std::int64_t id = 0;
  std::string secret;
};

}  // namespace

class Devices : public ChatServerTest {
 protected:
  std::map<std::string, std::string> server_environment() override { return {{"MAX_DEVICES", "3"}}; }

  // A new device of `user`, registered on a fresh connection with its
  // identity key, a signed prekey and `one_time` one-time prekeys (enough,
  // by default, not to be told they run low).
  Device register_device(std::int64_t user, const std::string& name, int one_time = 12) {
    Device d;
    d.client = login(user, names_[user]);
    std::string keys = R"(,"signed_prekey":{"key_id":1,"public_key":")" + key(100) + R"(","signature":"c2ln"})";
    keys += R"(,"one_time_prekeys":[)";
    for (int i = 0; i < one_time; ++i)
      keys += (i ? "," : "") + (R"({"key_id":)" + std::to_string(10 + i) + R"(,"public_key":")" + key(i) + "\"}");
    keys += "]";
    d.client->send_text(R"({"type":"device_register","name":")" + name + R"(","identity_key":")" + key(user) + "\"" +
                        keys + "}");
    const auto reply = next(*d.client);
    static const std::regex shape(R"re(\{"device_id":(\d+),"device_secret":"([A-Za-z0-9_-]{43})","type":"device_registered"\})re");
    std::smatch m;
    EXPECT_TRUE(reply && std::regex_match(*reply, m, shape)) << reply.value_or("(nothing)");
    if (m.size() == 3) {
      d.id = std::stoll(m[1]);
      d.secret = m[2];
      sensitive_.push_back(d.secret);
    }
    return d;
  }

  std::string device_auth(std::int64_t user, std::int64_t device, const std::string& secret) {
    return R"({"type":"auth","token":")" + token(user) + R"(","device_id":)" + std::to_string(device) +
           R"(,"device_secret":")" + secret + "\"}";
  }

  // A connection authenticated as the device.
  std::unique_ptr<WsClient> login_device(std::int64_t user, const Device& d) {
    auto client = connect();
    client->send_text(device_auth(user, d.id, d.secret));
    EXPECT_EQ(next(*client), R"({"device_id":)" + std::to_string(d.id) + R"(,"type":"auth_success","user_id":)" +
                                 std::to_string(user) + R"(,"username":")" + names_[user] + "\"}");
    return client;
  }

  static std::string copy(std::int64_t device, const std::string& body) {
    return R"({"device_id":)" + std::to_string(device) + R"(,"encrypted_body":")" + body + R"(","nonce":"n)" +
           std::to_string(device) + "\"}";
  }
  static std::string with_copies(std::int64_t to, const std::vector<std::string>& copies,
                                 const std::string& client_id = {}) {
    std::string list;
    for (const auto& c : copies) list += (list.empty() ? "" : ",") + c;
    return R"({"type":"message","to":)" + std::to_string(to) + R"(,"copies":[)" + list + "]" +
           (client_id.empty() ? "" : R"(,"client_id":")" + client_id + "\"") + "}";
  }

  std::map<std::int64_t, std::string> names_{{1, "alice"}, {2, "bob"}, {3, "carol"}};
};

// Registered once, a device authenticates with its id and secret; a wrong
// secret, an unknown id or a removed device does not, and stays
// unauthenticated; the limit holds; a second connection of one device
// replaces the first.
TEST_F(Devices, RegisterAuthenticateRemoveAndTheLimits) {
  if (TestDatabase::minimal_schema()) {
    auto alice = login(1, "alice");
    for (const std::string request : {R"({"type":"device_register","name":"x","identity_key":"aWQ="})",
                                      R"({"type":"devices","user_id":1})", R"({"type":"keys_claim","user_id":1})",
                                      R"({"type":"message","to":2,"copies":[]})"}) {
      alice->send_text(request);
      EXPECT_EQ(next(*alice), error("Devices are not supported by this server.")) << request;
    }
    auto other = connect();
    other->send_text(device_auth(1, 1, "x"));
    EXPECT_EQ(next(*other), error("Devices are not supported by this server."));
    EXPECT_NE(log().find("the devices tables not found (db/migrations/005_devices.sql, 006_message_copies.sql and "
                         "007_device_keys.sql adds it; device requests are refused)"),
              std::string::npos)
        << log();
    return;
  }
  auto laptop = register_device(2, "laptop");
  auto phone = register_device(2, "phone");
  EXPECT_EQ(phone.id, laptop.id + 1);
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM devices WHERE user_id = 2 AND secret_hash LIKE '" + phone.secret + "%'"), 0)
      << "the secret is stored as its hash only";
  auto on_phone = login_device(2, phone);

  // Refused credentials, each on a fresh connection that stays unauthenticated.
  for (const auto& [device, secret] : std::vector<std::pair<std::int64_t, std::string>>{
           {phone.id, laptop.secret}, {99, phone.secret}, {phone.id, ""}}) {
    auto c = connect();
    c->send_text(device_auth(2, device, secret));
    EXPECT_EQ(next(*c), error("Invalid device credentials.")) << device;
    c->send_text(R"({"type":"message","to":1,"encrypted_body":"b","nonce":"n"})");
    EXPECT_EQ(next(*c), error("Authentication required."));
  }
  // Names and keys of the wrong form.
  for (const auto& [request, answer] : std::vector<std::pair<std::string, std::string>>{
           {R"({"type":"device_register","name":"","identity_key":"aWQ="})", "Invalid device name."},
           {R"({"type":"device_register","name":")" + std::string(65, 'n') + R"(","identity_key":"aWQ="})",
            "Invalid device name."},
           {R"({"type":"device_register","name":"x","identity_key":"not base64!"})", "Invalid identity key."},
           {R"({"type":"device_register","name":"x","identity_key":")" + std::string(257, 'A') + "\"}",
            "Invalid identity key."},
           {R"({"type":"device_register","name":"x","identity_key":"aWQ=","signed_prekey":{"key_id":1}})",
            "Invalid key."},
       }) {
    auto c = login(3, "carol");
    c->send_text(request);
    EXPECT_EQ(next(*c), error(answer)) << request;
  }
  // The third is the last allowed here.
  auto tablet = register_device(2, "tablet");
  auto more = login(2, "bob");
  more->send_text(R"({"type":"device_register","name":"fourth","identity_key":"aWQ="})");
  EXPECT_EQ(next(*more), error("Too many devices."));

  // The phone connects again elsewhere: the first connection is closed.
  auto again = login_device(2, phone);
  EXPECT_TRUE(on_phone->wait_closed());
  EXPECT_EQ(on_phone->close_code(), 4409);
  EXPECT_EQ(on_phone->close_reason(), "Connected elsewhere.");

  // The laptop removes the phone: its connection closes, its credentials stop
  // working, and a place is free again; ids are never used again.
  auto on_laptop = login_device(2, laptop);
  on_laptop->send_text(R"({"type":"device_remove","device_id":)" + std::to_string(phone.id) + "}");
  EXPECT_EQ(next(*on_laptop), R"({"device_id":)" + std::to_string(phone.id) + R"(,"type":"device_removed"})");
  EXPECT_TRUE(again->wait_closed());
  EXPECT_EQ(again->close_code(), 4403);
  EXPECT_EQ(again->close_reason(), "Device removed.");
  auto c = connect();
  c->send_text(device_auth(2, phone.id, phone.secret));
  EXPECT_EQ(next(*c), error("Invalid device credentials."));
  on_laptop->send_text(R"({"type":"device_remove","device_id":)" + std::to_string(phone.id) + "}");
  EXPECT_EQ(next(*on_laptop), error("Invalid device id."));
  auto fourth = register_device(2, "fourth");
  EXPECT_GT(fourth.id, tablet.id);

  // The list: own devices with names; someone else's without.
  on_laptop->send_text(R"({"type":"devices"})");
  const auto own = next(*on_laptop);
  ASSERT_TRUE(own);
  EXPECT_NE(own->find(R"("name":"laptop")"), std::string::npos) << *own;
  EXPECT_EQ(own->find(R"("name":"phone")"), std::string::npos) << *own;
  EXPECT_NE(own->find(R"(,"type":"devices","user_id":2})"), std::string::npos) << *own;
  auto alice = login(1, "alice");
  alice->send_text(R"({"type":"devices","user_id":2})");
  EXPECT_EQ(next(*alice), R"({"devices":[{"device_id":)" + std::to_string(laptop.id) + R"(,"identity_key":")" +
                              key(2) + R"("},{"device_id":)" + std::to_string(tablet.id) + R"(,"identity_key":")" +
                              key(2) + R"("},{"device_id":)" + std::to_string(fourth.id) + R"(,"identity_key":")" +
                              key(2) + R"("}],"type":"devices","user_id":2})");
}

// A message with copies names exactly the recipient's current devices (to
// oneself, one's own but the sending one); otherwise it is not stored and
// the sender is told what is missing and what is extra. Each device, live
// and through sync, gets its own copy; a device registered later, none.
TEST_F(Devices, CopiesExactlyPerDeviceLiveAndThroughSync) {
  if (TestDatabase::minimal_schema()) GTEST_SKIP() << "devices need their tables";
  auto laptop = register_device(2, "laptop");
  auto phone = register_device(2, "phone");
  auto on_laptop = login_device(2, laptop);
  auto on_phone = login_device(2, phone);
  auto plain_bob = login(2, "bob");  // a connection that is no device
  auto alice = login(1, "alice");
  const auto a = laptop.id, p = phone.id;

  struct Case {
    std::vector<std::string> copies;
    std::string answer;
  };
  const std::string mismatch_head = R"({"client_id":"c-1","extra":)";
  const Case wrong[] = {
      {{copy(a, "x")}, mismatch_head + R"([],"missing":[)" + std::to_string(p) + R"(],"to":2,"type":"devices_mismatch"})"},
      {{copy(a, "x"), copy(p, "y"), copy(77, "z")},
       mismatch_head + R"([77],"missing":[],"to":2,"type":"devices_mismatch"})"},
  };
  for (const auto& c : wrong) {
    alice->send_text(with_copies(2, c.copies, "c-1"));
    EXPECT_EQ(next(*alice), c.answer);
  }
  for (const auto& bad : {std::string(R"({"type":"message","to":2,"copies":[]})"),
                          std::string(R"({"type":"message","to":2,"copies":"x"})"),
                          with_copies(2, {copy(a, "x"), copy(a, "y")}),
                          std::string(R"({"type":"message","to":2,"encrypted_body":"b","nonce":"n","copies":[)") +
                              copy(a, "x") + "," + copy(p, "y") + "]}"}) {
    alice->send_text(bad);
    EXPECT_EQ(next(*alice), error("Invalid copies.")) << bad;
  }
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages"), 0);

  alice->send_text(with_copies(2, {copy(a, secret_text("for-laptop")), copy(p, secret_text("for-phone"))}, "c-1"));
  const auto sent = sent_id(next(*alice));
  ASSERT_TRUE(sent);
  const auto live = [&](WsClient& c, const std::string& body) {
    const auto got = next(c);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->rfind(R"({"client_id":"c-1","encrypted_body":")" + body + R"(","from":1,"message_id":)" +
                             std::to_string(*sent) + ",",
                         0),
              0u)
        << *got;
  };
  live(*on_laptop, "for-laptop");
  live(*on_phone, "for-phone");
  EXPECT_FALSE(next(*plain_bob, 300ms)) << "a connection that is no device gets none of the copies";
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM message_copies"), 2);
  // One message: a resend under its client_id is answered with its id and
  // stores and forwards nothing more; a read by a device is its receipt.
  alice->send_text(with_copies(2, {copy(a, "again"), copy(p, "again")}, "c-1"));
  EXPECT_EQ(sent_id(next(*alice)), sent);
  EXPECT_FALSE(next(*on_laptop, 300ms));
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM message_copies"), 2);
  on_phone->send_text(R"({"type":"read","message_id":)" + std::to_string(*sent) + "}");
  EXPECT_EQ(next(*alice), R"({"message_id":)" + std::to_string(*sent) + R"(,"read_by":2,"type":"read_receipt"})");

  // A message without copies still reaches every connection of bob's.
  alice->send_text(R"({"type":"message","to":2,"encrypted_body":"for-all","nonce":"n"})");
  const auto plain = sent_id(next(*alice));
  ASSERT_TRUE(plain);
  for (auto* c : {on_laptop.get(), on_phone.get(), plain_bob.get()})
    EXPECT_NE(next(*c).value_or("").find(R"("encrypted_body":"for-all")"), std::string::npos);

  // Through sync: each device its copy and the plain one; no device, only that.
  const auto synced = [&](WsClient& c) {
    c.send_text(R"({"type":"sync","message_id":0})");
    std::vector<std::string> bodies;
    for (auto got = next(c); got && got->find("sync_done") == std::string::npos; got = next(c)) {
      std::smatch m;
      if (std::regex_search(*got, m, std::regex(R"re("encrypted_body":"([^"]*)")re"))) bodies.push_back(m[1]);
    }
    return bodies;
  };
  EXPECT_EQ(synced(*on_laptop), (std::vector<std::string>{"for-laptop", "for-all"}));
  EXPECT_EQ(synced(*on_phone), (std::vector<std::string>{"for-phone", "for-all"}));
  EXPECT_EQ(synced(*plain_bob), (std::vector<std::string>{"for-all"}));
  // A device registered after the message gets no copy of it.
  auto tablet = register_device(2, "tablet");
  auto on_tablet = login_device(2, tablet);
  EXPECT_EQ(synced(*on_tablet), (std::vector<std::string>{"for-all"}));

  // Stale after a removal: the laptop is gone, a list naming it is refused.
  on_phone->send_text(R"({"type":"device_remove","device_id":)" + std::to_string(a) + "}");
  EXPECT_EQ(next(*on_phone), R"({"device_id":)" + std::to_string(a) + R"(,"type":"device_removed"})");
  alice->send_text(with_copies(2, {copy(a, "x"), copy(p, "y"), copy(tablet.id, "z")}));
  EXPECT_EQ(next(*alice), R"({"extra":[)" + std::to_string(a) + R"(],"missing":[],"to":2,"type":"devices_mismatch"})");
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM message_copies WHERE device_id = " + std::to_string(a)), 0)
      << "a removed device's copies go with it";

  // To oneself: bob's other devices, not the one that sends.
  on_phone->send_text(with_copies(2, {copy(tablet.id, "note")}));
  EXPECT_TRUE(sent_id(next(*on_phone)));
  EXPECT_NE(next(*on_tablet).value_or("").find(R"("encrypted_body":"note")"), std::string::npos);
  on_phone->send_text(with_copies(2, {copy(tablet.id, "x"), copy(p, "y")}));
  EXPECT_EQ(next(*on_phone), R"({"extra":[)" + std::to_string(p) + R"(],"missing":[],"to":2,"type":"devices_mismatch"})");
}

// A device removed while a message with copies for it is being stored: the
// storing transaction reads the devices after the removal commits, so the
// message is refused as out of date, and no copy is left for a device that
// is gone.
TEST_F(Devices, ARemovalWhileAMessageIsStoredRefusesItsStaleCopies) {
  if (TestDatabase::minimal_schema()) GTEST_SKIP() << "devices need their tables";
  auto laptop = register_device(2, "laptop");
  auto phone = register_device(2, "phone");
  auto alice = login(1, "alice");

  auto remover = db_->another_connection();
  remover->exec("START TRANSACTION");
  remover->exec("SELECT device_id FROM devices WHERE user_id = 2 FOR UPDATE");
  alice->send_text(with_copies(2, {copy(laptop.id, "x"), copy(phone.id, "y")}, "c-1"));
  ASSERT_TRUE(db_->wait_running("SELECT user_id, device_id FROM devices")) << "the message waits on bob's devices";
  remover->exec("UPDATE devices SET removed = TRUE, signed_prekey = NULL WHERE user_id = 2 AND device_id = " +
                std::to_string(phone.id));
  remover->exec("COMMIT");

  EXPECT_EQ(next(*alice), R"({"client_id":"c-1","extra":[)" + std::to_string(phone.id) +
                              R"(],"missing":[],"to":2,"type":"devices_mismatch"})");
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(db_->count("SELECT COUNT(*) FROM message_copies"), 0);
  // Written again for the devices there are, it is stored.
  alice->send_text(with_copies(2, {copy(laptop.id, "x")}, "c-1"));
  EXPECT_TRUE(sent_id(next(*alice)));
}

// One-time prekeys are handed out once each, then none; a device whose keys
// run low is told, live and at its next authentication; a registration and
// a removal are told to the user's other connections and to whoever hears
// of the user's presence.
TEST_F(Devices, KeysAreHandedOutOnceAndRunLow) {
  if (TestDatabase::minimal_schema()) GTEST_SKIP() << "devices need their tables";
  auto alice = login(1, "alice");
  auto carol = login(3, "carol");
  auto bob = login(2, "bob");
  auto phone = register_device(2, "phone", 2);
  // Bob's other connection, and those who hear of bob's presence.
  for (auto* c : {bob.get(), alice.get(), carol.get()})
    EXPECT_EQ(next(*c, 10s, false), R"({"type":"devices_changed","user_id":2})");
  auto on_phone = login_device(2, phone);
  EXPECT_EQ(next(*on_phone), R"({"one_time_prekeys":2,"type":"keys_low"})") << "told at authentication";

  std::set<std::string> handed;
  for (int i = 0; i < 3; ++i) {
    alice->send_text(R"({"type":"keys_claim","user_id":2})");
    const auto bundle = next(*alice);
    ASSERT_TRUE(bundle);
    EXPECT_NE(bundle->find(R"("signed_prekey":{"key_id":1,"public_key":")" + key(100) + R"(","signature":"c2ln"})"),
              std::string::npos)
        << *bundle;
    std::smatch m;
    if (std::regex_search(*bundle, m, std::regex(R"("one_time_prekey":\{"key_id":(\d+),)"))) {
      EXPECT_TRUE(handed.insert(m[1]).second) << "handed out twice: " << m[1];
      EXPECT_EQ(next(*on_phone), R"({"one_time_prekeys":)" + std::to_string(1 - i) + R"(,"type":"keys_low"})");
    } else {
      EXPECT_EQ(i, 2) << "none left only after both were handed out: " << *bundle;
    }
  }
  EXPECT_EQ(handed.size(), 2u);
  // An upload tops them up; a key_id sent again with another key is refused.
  on_phone->send_text(R"({"type":"keys_upload","one_time_prekeys":[{"key_id":20,"public_key":"bmV3"}]})");
  EXPECT_EQ(next(*on_phone), R"({"one_time_prekeys":1,"type":"keys_uploaded"})");
  on_phone->send_text(R"({"type":"keys_upload","one_time_prekeys":[{"key_id":10,"public_key":"b3RoZXI="}]})");
  EXPECT_EQ(next(*on_phone), error("Invalid key."));
  on_phone->send_text(R"({"type":"keys_upload","one_time_prekeys":[{"key_id":21,"public_key":1}]})");
  EXPECT_EQ(next(*on_phone), error("Invalid key."));
  bob->send_text(R"({"type":"keys_upload","one_time_prekeys":[]})");
  EXPECT_EQ(next(*bob), error("Invalid device credentials.")) << "only a device uploads keys";
}

// Claims of one user's keys by another are bounded, so that a stranger
// cannot drain them.
class DeviceClaims : public Devices {
 protected:
  std::map<std::string, std::string> server_environment() override { return {{"KEYS_CLAIMS_PER_HOUR", "2"}}; }
};

TEST_F(DeviceClaims, AreBoundedPerClaimerAndTarget) {
  if (TestDatabase::minimal_schema()) GTEST_SKIP() << "devices need their tables";
  auto phone = register_device(2, "phone", 5);
  auto alice = login(1, "alice");
  for (int i = 0; i < 2; ++i) {
    alice->send_text(R"({"type":"keys_claim","user_id":2})");
    EXPECT_NE(next(*alice).value_or("").find(R"("type":"keys")"), std::string::npos);
  }
  alice->send_text(R"({"type":"keys_claim","user_id":2})");
  EXPECT_EQ(next(*alice), error("Too many requests."));
  auto carol = login(3, "carol");
  carol->send_text(R"({"type":"keys_claim","user_id":2})");
  EXPECT_NE(next(*carol).value_or("").find(R"("type":"keys")"), std::string::npos) << "carol's own allowance";
}
