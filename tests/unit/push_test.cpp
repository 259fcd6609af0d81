// The pure parts of push: when a device is pushed (coalescing, with the
// clock given), which users need no read, which addresses a push may go to, what an answer means and
// how long to wait before the next try, and the gateway's body.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <memory>

#include "push/address_check.hpp"
#include "push/coalescer.hpp"
#include "push/endpointless_users.hpp"
#include "push/http_post.hpp"
#include "push/push_request.hpp"
#include "push/retry_rule.hpp"
#include "push/vapid_signatures.hpp"

using namespace wrenspeak::push;
using namespace std::chrono_literals;

namespace {
const Coalescer::Clock::time_point t0{};
const DeviceKey phone{1, 1}, tablet{1, 2};
}  // namespace

// The first message pushes; more while pending or within the window only
// count; after the window the next pushes with the count so far; a
// connection after the last push starts over. The reads here are made at
// the database times that match the steady ones (`at`).
TEST(PushCoalescer, OnePushPerWindowAndAfterEachConnection) {
  Coalescer c(10s, 24h, 100);
  const auto at = [&](DeviceKey d, std::chrono::seconds s) { return c.stored(d, t0 + s, s); };
  EXPECT_EQ(at(phone, 0s), 1);
  EXPECT_EQ(at(phone, 1s), std::nullopt) << "pending";
  EXPECT_EQ(at(tablet, 1s), 1) << "devices are apart";
  c.finished(phone);
  EXPECT_EQ(at(phone, 9s), std::nullopt) << "within the window";
  EXPECT_EQ(at(phone, 10s), 4) << "the window over: every message so far";
  c.connected(phone, 5s);  // before that push: changes nothing
  EXPECT_EQ(at(phone, 30s), std::nullopt) << "still pending, however late";
  c.finished(phone);
  c.connected(phone, 30s);
  EXPECT_EQ(at(phone, 31s), 1) << "connected since: pushed at once, counted afresh";
  c.live(phone);
  EXPECT_EQ(at(phone, 32s), 1) << "connected now: pushed at once, though pending";
  c.finished(phone);
  for (int i = 0; i < 200; ++i) at(phone, 100s + i * 10s), c.finished(phone);
  c.connected(tablet, 1999s);
  EXPECT_EQ(at(tablet, 2000s), 1);
  c.finished(tablet);
  EXPECT_EQ(at(phone, 3000s), max_reported_count) << "capped";
}

// Whether a connection came after a push is decided by the database's
// clock alone: a read answered late (the server's clock already past the
// time the device connected plus the read's wait) does not make a
// connection from before the push look like one after it.
TEST(PushCoalescer, AConnectionBeforeThePushByTheDatabaseClockChangesNothing) {
  Coalescer c(10s, 24h, 100);
  const Coalescer::Stamp connected{5'000'000}, first_read{5'020'000}, second_read{5'040'000};
  c.connected(phone, connected);
  EXPECT_EQ(c.stored(phone, t0, first_read), 1);
  // The second read is answered two seconds later by the server's clock.
  c.connected(phone, connected);
  EXPECT_EQ(c.stored(phone, t0 + 2s, second_read), std::nullopt) << "pending: the connection was before the push";
  c.finished(phone);
  c.connected(phone, first_read);
  EXPECT_EQ(c.stored(phone, t0 + 3s, second_read), 1) << "connected no earlier than the push's read: pushed at once";
}

// State outlives neither its keep time nor the bound; a forgotten device is
// pushed at its next message.
TEST(PushCoalescer, StateIsBoundedAndExpires) {
  Coalescer c(10s, 1min, 3);
  const auto at = [&](DeviceKey d, std::chrono::seconds s) { return c.stored(d, t0 + s, s); };
  for (std::int64_t d = 1; d <= 3; ++d) {
    at({1, d}, 0s);
    c.finished({1, d});
  }
  EXPECT_EQ(c.size(), 3u);
  at({1, 4}, 1s);  // the least recently told goes
  EXPECT_EQ(c.size(), 3u);
  EXPECT_EQ(at({1, 1}, 2s), 1) << "forgotten: pushed again";
  c.finished({1, 1});
  c.finished({1, 4});
  EXPECT_EQ(at({1, 5}, 120s), 1);
  EXPECT_LE(c.size(), 2u) << "expired entries went";
}

// A user found without an endpoint is known so for the hold; a
// registration ends it at once, and a read that overlapped one records
// nothing (it may have been made before the endpoint was stored).
TEST(PushEndpointless, KnownForTheHoldUntilARegistration) {
  EndpointlessUsers users(10s, 1000);
  const EndpointlessUsers::Clock::time_point t0{};
  EXPECT_FALSE(users.known(7, t0));
  users.found({7, 8}, users.generation(), t0);
  EXPECT_TRUE(users.known(7, t0 + 9s));
  EXPECT_FALSE(users.known(7, t0 + 10s)) << "the hold is over";
  users.registered(8);
  EXPECT_FALSE(users.known(8, t0 + 1s)) << "registered here or elsewhere";

  const auto before = users.generation();
  users.registered(9);  // while a read that began at `before` is under way
  users.found({9, 10}, before, t0);
  EXPECT_FALSE(users.known(9, t0)) << "the read may predate the endpoint";
  EXPECT_FALSE(users.known(10, t0)) << "nothing of an overlapping read is kept";
  users.found({10}, users.generation(), t0);
  EXPECT_TRUE(users.known(10, t0));
}

// Past its bound a shard starts over: the users in it are read again, and
// none is ever taken for endpointless that was not found so.
TEST(PushEndpointless, Bounded) {
  EndpointlessUsers users(10s, 16 * 4);  // 4 a shard
  const EndpointlessUsers::Clock::time_point t0{};
  for (std::int64_t u = 0; u < 5; ++u) users.found({u * 16}, users.generation(), t0);  // one shard
  int known = 0;
  for (std::int64_t u = 0; u < 5; ++u) known += users.known(u * 16, t0);
  EXPECT_EQ(known, 1) << "emptied for the fifth";
  EXPECT_TRUE(users.known(64, t0));
  EXPECT_FALSE(users.known(1, t0));
}

TEST(PushAddress, RangesARequestIsNeverSentTo) {
  struct Case {
    const char* address;
    AddressRange range;
  };
  const Case cases[] = {
      {"93.184.216.34", AddressRange::global},
      {"8.8.8.8", AddressRange::global},
      {"2606:4700::1111", AddressRange::global},
      {"0.0.0.0", AddressRange::unspecified},
      {"0.1.2.3", AddressRange::unspecified},
      {"::", AddressRange::unspecified},
      {"127.0.0.1", AddressRange::loopback},
      {"127.255.255.254", AddressRange::loopback},
      {"::1", AddressRange::loopback},
      {"10.0.0.1", AddressRange::private_use},
      {"172.16.0.1", AddressRange::private_use},
      {"172.31.255.255", AddressRange::private_use},
      {"172.32.0.1", AddressRange::global},
      {"192.168.1.1", AddressRange::private_use},
      {"100.64.0.1", AddressRange::shared},
      {"100.127.255.255", AddressRange::shared},
      {"100.128.0.1", AddressRange::global},
      {"169.254.169.254", AddressRange::link_local},
      {"fe80::1", AddressRange::link_local},
      {"fc00::1", AddressRange::unique_local},
      {"fd12:3456::1", AddressRange::unique_local},
      {"224.0.0.1", AddressRange::multicast},
      {"239.255.255.250", AddressRange::multicast},
      {"ff02::1", AddressRange::multicast},
      {"255.255.255.255", AddressRange::reserved},
      {"240.0.0.1", AddressRange::reserved},
      {"192.0.2.1", AddressRange::reserved},
      {"198.18.0.1", AddressRange::reserved},
      {"2001:db8::1", AddressRange::reserved},
      {"::ffff:127.0.0.1", AddressRange::loopback},
      {"::ffff:10.1.2.3", AddressRange::private_use},
      {"::ffff:169.254.169.254", AddressRange::link_local},
      {"::ffff:93.184.216.34", AddressRange::global},
      {"64:ff9b::7f00:1", AddressRange::loopback},
      {"::127.0.0.1", AddressRange::reserved},
      {"fec0::1", AddressRange::private_use},
  };
  for (const auto& c : cases)
    EXPECT_EQ(address_range(boost::asio::ip::make_address(c.address)), c.range) << c.address;
}

TEST(PushAnswer, StatusesAndWaits) {
  struct Case {
    unsigned status;
    Answer answer;
  };
  for (const auto& c : {Case{200, Answer::sent}, {201, Answer::sent}, {202, Answer::sent}, {404, Answer::gone},
                        {410, Answer::gone}, {429, Answer::retry}, {500, Answer::retry}, {503, Answer::retry},
                        {0, Answer::retry}, {301, Answer::failed}, {302, Answer::failed}, {307, Answer::failed},
                        {400, Answer::failed}, {401, Answer::failed}, {403, Answer::failed}, {413, Answer::failed}})
    EXPECT_EQ(answer_of(c.status), c.answer) << c.status;

  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Wait {
    const char* header;
    std::optional<std::chrono::seconds> parsed;
  };
  for (const auto& w : {Wait{"120", 120s}, {" 7 ", 7s}, {"0", 0s}, {"Sun, 06 Nov 1994 08:50:37 GMT", 60s},
                        {"Sun, 06 Nov 1994 08:00:00 GMT", 0s}, {"", std::nullopt}, {"-5", std::nullopt},
                        {"1.5", std::nullopt}, {"soon", std::nullopt}, {"Sun, 06 Nov 1994 08:50:37", std::nullopt}})
    EXPECT_EQ(parse_retry_after(w.header, now), w.parsed) << w.header;
  EXPECT_GE(*parse_retry_after("99999999999999999999", now), max_retry_after);

  EXPECT_EQ(backoff(1, std::nullopt), 1s);
  EXPECT_EQ(backoff(2, std::nullopt), 2s);
  EXPECT_EQ(backoff(4, std::nullopt), 8s);
  EXPECT_EQ(backoff(40, std::nullopt), max_backoff);
  EXPECT_EQ(backoff(1, 30s), 30s) << "the service's wait in place of the backoff";
  EXPECT_EQ(backoff(1, 24h), max_retry_after);
}

TEST(PushRequest, GatewayBodyHoldsOnlyTheCountAndTheDevice) {
  const auto r = gateway_request("https://gw.example/push", 7, 3, R"(tok"en\x)", 5);
  EXPECT_EQ(r.url, "https://gw.example/push");
  EXPECT_EQ(r.body, R"({"count":5,"device_id":3,"token":"tok\"en\\x","user_id":7})");
  EXPECT_EQ(notice_text(12), R"({"type":"new_messages","count":12})");
}

TEST(PushRequest, AllowedHostsCompareWithoutCase) {
  const std::vector<std::string> allowed{"push.test", "[::1]", "127.0.0.1"};
  EXPECT_TRUE(allowed_host("PUSH.test", allowed));
  EXPECT_TRUE(allowed_host("[::1]", allowed));
  EXPECT_TRUE(allowed_host("127.0.0.1", allowed));
  EXPECT_FALSE(allowed_host("push.test.evil", allowed));
  EXPECT_FALSE(allowed_host("::1", allowed));
  EXPECT_FALSE(allowed_host("127.0.0.2", allowed));
}

// One signature per push service and hour: the same header within the hour
// and for another endpoint of the same service, a new one after it and for
// another service; each verifies as a header made for that push.
TEST(PushVapidSignatures, OnePerServiceAndHour) {
  std::string error;
  auto key = wrenspeak::crypto::VapidKey::generate(error);
  ASSERT_TRUE(key) << error;
  VapidSignatures signatures(std::make_shared<const wrenspeak::crypto::VapidKey>(std::move(*key)), "mailto:ops@example.test");
  const std::int64_t now = 1'800'000'000;
  const auto first = signatures.authorization("https://push.example/a", now, error);
  ASSERT_FALSE(first.empty()) << error;
  EXPECT_EQ(signatures.authorization("https://push.example/b", now + 3599, error), first);
  EXPECT_NE(signatures.authorization("https://other.example/a", now, error), first);
  const auto later = signatures.authorization("https://push.example/a", now + 3600, error);
  EXPECT_FALSE(later.empty());
  EXPECT_NE(later, first);
  // A clock set back does not keep a header signed in its future.
  EXPECT_NE(signatures.authorization("https://push.example/a", now, error), later);
  EXPECT_TRUE(signatures.authorization("ftp://push.example/a", now, error).empty());
}
