// Finding the Redis master through real Sentinels: past a Sentinel that is
// down and past one that names a replica, both connections end up on the
// master and nowhere else. A master demoted under a connection is left for
// the one named next, and a switch the Sentinels announce moves a link.
// And the settings, checked before anything starts.

#include <gtest/gtest.h>

#include <algorithm>

#include "cluster/event_loop.hpp"
#include "cluster/sentinel_config.hpp"
#include "cluster/sentinel_watch.hpp"
#include "logging/log.hpp"
#include "support/redis_sentinels.hpp"
#include "support/redis_server.hpp"
#include "support/server_process.hpp"

using namespace wrenspeak;
using namespace wrenspeak::cluster;
using namespace std::chrono_literals;

namespace {

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string subscribers(std::uint16_t port, const std::string& channel) {
  const auto reply = testkit::RedisSentinels::command(port, {"PUBSUB", "NUMSUB", channel});
  return reply && reply->size() == 2 ? (*reply)[1] : "?";
}

}  // namespace

using SentinelLocatorTest = testkit::EventLoopTest;

TEST_F(SentinelLocatorTest, TheMasterIsFoundPastSentinelsThatCannotNameIt) {
  testkit::RedisSentinels ha;
  const auto down = testkit::free_port();
  const auto misled = ha.start_misled_sentinel();
  // The misled Sentinel really names the replica.
  const auto named = testkit::RedisSentinels::command(misled, {"SENTINEL", "get-master-addr-by-name", ha.name()});
  ASSERT_TRUE(named && named->size() == 2);
  ASSERT_EQ((*named)[1], std::to_string(ha.replica_ports()[0]));

  const auto& s = ha.sentinel_ports();
  struct Case {
    const char* what;
    std::vector<std::uint16_t> sentinels;
  };
  const Case cases[] = {
      {"the first Sentinel is down", {down, s[0], s[1]}},
      {"the first Sentinel names a replica", {misled, s[1]}},
      {"one down, one naming a replica, then a good one", {down, misled, s[2]}},
  };
  log::init(log::parse_filter("wrenspeak_server::cluster=info"), false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RedisOptions options;
    SentinelConfig config{{}, ha.name()};
    for (const auto port : c.sentinels) config.sentinels.push_back({"127.0.0.1", port});
    options.sentinels = config;
    const std::string channel = testkit::unique("chan");
    testkit::Recorder events;
    std::string error;
    ::testing::internal::CaptureStderr();
    auto redis = run(Redis::connect(ioc_.get_executor(), RedisEndpoint{}, {channel}, events.handlers(), error, 20s,
                                    options));
    const auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(redis) << error;

    // Writes go through (a replica refuses them) and land on the master.
    const std::string key = testkit::unique("key");
    EXPECT_EQ(run(redis->async_command({"SET", key, c.what}))->text, "OK");
    EXPECT_EQ(testkit::RedisSentinels::command(ha.master_port(), {"GET", key}),
              std::vector<std::string>{c.what});
    // So do the subscriptions.
    EXPECT_EQ(subscribers(ha.master_port(), channel), "1");
    EXPECT_EQ(subscribers(ha.replica_ports()[0], channel), "0");

    EXPECT_EQ(occurrences(log, fmt::format("INFO  wrenspeak_server::cluster] Redis master {} found at 127.0.0.1:{} "
                                           "through the Sentinels.\n",
                                           ha.name(), ha.master_port())),
              1u)
        << log;
    EXPECT_EQ(occurrences(log, "\n"), 1u) << log;
    redis->stop();
  }
  log::init(log::parse_filter("off"), false);
}

// Two plain servers stand for what the Sentinels name: the first, then,
// after it was made a replica behind the link's back, the second.
TEST_F(SentinelLocatorTest, AMasterTurnedReplicaIsLeftForTheOneNamedNext) {
  testkit::RedisServer first, second;
  std::atomic<std::uint16_t> named{first.port()};
  testkit::Recorder events;
  std::vector<std::pair<std::uint16_t, bool>> outcomes;
  LinkTarget target;
  target.locate = [&](Located done) { done(HostPort{"127.0.0.1", named.load()}, {}); };
  target.role = "master";
  target.outcome = [&](const HostPort& where, bool usable) {
    events.update([&](testkit::Recorder&) { outcomes.emplace_back(where.port, usable); });
  };
  RedisLink link(ioc_.get_executor(), RedisEndpoint{}, LinkRole::commands, events.link_events(), {}, target);
  link.start();
  ASSERT_TRUE(events.wait([](auto& r) { return r.ready == 1; }));

  // Demoted while the link stays connected: the next write is refused.
  ASSERT_EQ(first.command({"REPLICAOF", "127.0.0.1", std::to_string(second.port())}), "+OK");
  const auto refused = call(link, {"SET", "k", "first"});
  ASSERT_TRUE(refused && refused->is_error());
  EXPECT_TRUE(refused->text.starts_with("READONLY")) << refused->text;
  ASSERT_TRUE(events.wait([](auto& r) { return r.lost == 1; })) << "the refusal drops the connection";
  // Still named, it says it is a replica now, and is not used.
  const auto not_master = fmt::format("127.0.0.1:{} answers as slave, not as the master", first.port());
  ASSERT_TRUE(events.wait([&](auto& r) {
    return std::find(r.failures.begin(), r.failures.end(), not_master) != r.failures.end();
  }));
  EXPECT_EQ(events.ready, 1);

  named = second.port();
  ASSERT_TRUE(events.wait([](auto& r) { return r.ready == 2; }));
  EXPECT_EQ(call(link, {"SET", "k", "second"})->text, "OK");
  EXPECT_EQ(second.command({"GET", "k"}), "second");
  events.update([&](testkit::Recorder&) {
    ASSERT_GE(outcomes.size(), 4u);
    EXPECT_EQ(outcomes.front(), std::make_pair(first.port(), true));
    EXPECT_EQ(outcomes[1], std::make_pair(first.port(), false)) << "refusing writes";
    EXPECT_EQ(outcomes[2], std::make_pair(first.port(), false)) << "a replica";
    EXPECT_EQ(outcomes.back(), std::make_pair(second.port(), true));
  });
  link.stop();
}

// What +switch-master announces moves a subscribed link, which its server
// would never drop by itself, and a wait before the next attempt is cut
// short; an announcement of the server it is on changes nothing.
TEST_F(SentinelLocatorTest, AnAnnouncedSwitchMovesTheLink) {
  testkit::RedisServer first, second;
  std::atomic<std::uint16_t> named{first.port()};
  LinkTarget target;
  target.locate = [&](Located done) { done(HostPort{"127.0.0.1", named.load()}, {}); };
  target.role = "master";
  LinkTimings slow;
  slow.first_retry = slow.max_retry = 60s;  // only the announcement can end a wait
  testkit::Recorder events;
  RedisLink link(ioc_.get_executor(), RedisEndpoint{}, LinkRole::subscriptions, events.link_events(), slow, target);
  const std::string channel = testkit::unique("chan");
  link.subscribe({channel});
  link.start();
  ASSERT_TRUE(events.wait([](auto& r) { return r.ready == 1; }));

  const auto payload = [](std::uint16_t from, std::uint16_t to) {
    return fmt::format("wrenspeak 127.0.0.1 {} 127.0.0.1 {}", from, to);
  };
  const auto here = switched_master(payload(second.port(), first.port()), "wrenspeak");
  ASSERT_TRUE(here);
  link.moved(*here, "moved");
  named = second.port();
  const auto there = switched_master(payload(first.port(), second.port()), "wrenspeak");
  ASSERT_TRUE(there);
  link.moved(*there, "moved");
  ASSERT_TRUE(events.wait([](auto& r) { return r.ready == 2; }));
  EXPECT_EQ(events.lost, 1) << "the announcement of its own server left it alone";
  EXPECT_EQ(subscribers(second.port(), channel), "1");
  EXPECT_EQ(subscribers(first.port(), channel), "0");

  // Nothing where the Sentinels point: the next announcement does not wait a minute.
  second.stop();
  ASSERT_TRUE(events.wait([](auto& r) { return r.lost == 2; }));
  named = first.port();
  link.moved(HostPort{"127.0.0.1", first.port()}, "moved");
  ASSERT_TRUE(events.wait([](auto& r) { return r.ready == 3; }, 5s));
  EXPECT_EQ(subscribers(first.port(), channel), "1");
  link.stop();

  for (const auto* other : {"other 127.0.0.1 1 127.0.0.1 2", "wrenspeak 127.0.0.1 1 127.0.0.1", "wrenspeak a b c 0",
                            "wrenspeak 127.0.0.1 1 127.0.0.1 65536", ""})
    EXPECT_FALSE(switched_master(other, "wrenspeak")) << other;
}

TEST(SentinelSettings, AreCheckedBeforeTheDatabase) {
  // The database is unreachable: contacting it would take 30 seconds.
  const auto database = "mysql://u:p@127.0.0.1:" + std::to_string(testkit::free_port()) + "/db";
  const std::string prefix = "Failed to connect to Redis: ";
  struct Case {
    std::map<std::string, std::string> settings;
    std::string error;
  };
  const Case cases[] = {
      {{{"REDIS_SENTINELS", "127.0.0.1:26379"}}, "REDIS_MASTER_NAME is required with REDIS_SENTINELS"},
      {{{"REDIS_SENTINELS", "127.0.0.1:26379"}, {"REDIS_MASTER_NAME", ""}},
       "REDIS_MASTER_NAME is required with REDIS_SENTINELS"},
      {{{"REDIS_SENTINELS", "127.0.0.1:26379"}, {"REDIS_MASTER_NAME", "two words"}},
       "REDIS_MASTER_NAME is one word, without spaces"},
      {{{"REDIS_SENTINELS", "a:26379, ,b"}, {"REDIS_MASTER_NAME", "m"}},
       "REDIS_SENTINELS is a list of host:port separated by commas: entry 2 of the list is empty"},
      {{{"REDIS_SENTINELS", "a:65536"}, {"REDIS_MASTER_NAME", "m"}},
       "REDIS_SENTINELS is a list of host:port separated by commas: entry 1 has an invalid port"},
      {{{"REDIS_SENTINELS", "::1"}, {"REDIS_MASTER_NAME", "m"}},
       "REDIS_SENTINELS is a list of host:port separated by commas: entry 1: an IPv6 address goes in brackets "
       "([::1]:26379)"},
      {{{"REDIS_SENTINELS", "a"}, {"REDIS_MASTER_NAME", "m"}, {"REDIS_URL", "unix:/run/redis.sock"}},
       "REDIS_URL names a Unix socket, which no Sentinel names as a master"},
  };
  for (const auto& c : cases) {
    auto env = c.settings;
    env["DATABASE_URL"] = database;
    env["JWT_SECRET"] = "s";
    testkit::ServerProcess server(env);
    EXPECT_EQ(server.wait_exit(5s), 101) << c.error;
    EXPECT_EQ(server.output(), prefix + c.error + "\n");
  }
}

TEST(SentinelSettings, ListsOfSentinels) {
  std::string error;
  const auto config = parse_sentinel_config(" a , b:1,[::1], [fe80::1]:26380,10.0.0.1:65535 ", "m", &error);
  ASSERT_TRUE(config) << error;
  const std::vector<HostPort> expected{
      {"a", 26379}, {"b", 1}, {"::1", 26379}, {"fe80::1", 26380}, {"10.0.0.1", 65535}};
  EXPECT_EQ(config->sentinels, expected);
  EXPECT_EQ(config->master_name, "m");
  EXPECT_EQ(config->sentinels[3].describe(), "[fe80::1]:26380");
  for (const auto* bad : {"", ",", "a:", "a:0", "a:x", "[::1", "[::1]x", "[::1]:", "a b:1", "a/b"})
    EXPECT_FALSE(parse_sentinel_config(bad, "m", &error)) << bad;
}
