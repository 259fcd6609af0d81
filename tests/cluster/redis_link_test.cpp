// The hiredis adapter against real Redis servers: commands, publish and
// subscribe, start-up patience, refusals, restarts and a stalled server.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cluster/redis.hpp"
#include "cluster/redis_link.hpp"
#include "logging/log.hpp"
#include "cluster/event_loop.hpp"
#include "support/redis_server.hpp"
#include "support/server_process.hpp"

using namespace wrenspeak;
using namespace wrenspeak::cluster;
using namespace std::chrono_literals;
namespace asio = boost::asio;

using RedisLinkTest = testkit::EventLoopTest;
using testkit::Recorder;
using testkit::endpoint_of;
using testkit::unique;

TEST_F(RedisLinkTest, CommandsGetTheirRepliesInOrder) {
  WRENSPEAK_REQUIRE_REDIS();
  Recorder events;
  RedisLink link(ioc_.get_executor(), endpoint_of(testkit::shared_redis_url()), LinkRole::commands,
                 events.link_events());
  link.start();
  // Commands sent before the link is ready would fail instead of waiting, so each test here first
  // waits for this event.
  ASSERT_TRUE(events.wait([](auto& r) { return r.ready == 1; }));

  const std::string key = unique("key");
  // The explicit length keeps the text from ending at the embedded zero byte. The literal has nine
  // characters and the tenth byte is its terminator, so the value also ends in a zero. The CR LF
  // and "$3" inside look like protocol framing and must come back as plain data.
  const std::string binary("a\0b\r\n$3\r\n", 10);
  const auto set = call(link, {"SET", key, binary, "PX", "60000"});
  ASSERT_TRUE(set);
  EXPECT_EQ(set->type, RedisReply::Type::status);
  EXPECT_EQ(set->text, "OK");
  const auto got = call(link, {"GET", key});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, RedisReply::Type::string);
  EXPECT_EQ(got->text, binary);
  // A missing key is still a reply, of the nil kind; an empty optional would mean that no reply
  // came.
  EXPECT_TRUE(call(link, {"GET", unique("missing")})->is_nil());
  const auto wrong = call(link, {"NO-SUCH-COMMAND"});
  ASSERT_TRUE(wrong);
  // An error sent by the server also arrives as a reply and leaves the link usable, as the
  // commands after it show.
  EXPECT_TRUE(wrong->is_error());
  EXPECT_NE(wrong->text.find("unknown command"), std::string::npos) << wrong->text;

  const std::string list = unique("list");
  // The empty middle element must keep its place: the reply has three elements, not two.
  call(link, {"RPUSH", list, "x", "", "z"});
  // The test never deletes this list, so the expiry clears it from the shared server after a
  // minute.
  call(link, {"PEXPIRE", list, "60000"});
  const auto range = call(link, {"LRANGE", list, "0", "-1"});
  ASSERT_TRUE(range);
  ASSERT_EQ(range->type, RedisReply::Type::array);
  ASSERT_EQ(range->elements.size(), 3u);
  EXPECT_EQ(range->elements[1].text, "");
  EXPECT_EQ(range->elements[2].text, "z");

  // Many commands in flight at once come back in the order they were sent.
  const std::string counter = unique("counter");
  constexpr int count = 2000;
  // Filled on the loop threads through events.update, so the recorder's mutex guards it and each
  // push wakes the wait below. A missing reply is stored as -1, which cannot match an expected
  // value.
  std::vector<std::int64_t> seen;
  for (int i = 0; i < count; ++i) {
    link.command({"INCR", counter}, [&](std::optional<RedisReply> reply) {
      events.update([&](Recorder&) { seen.push_back(reply ? reply->integer : -1); });
    });
  }
  ASSERT_TRUE(events.wait([&](auto&) { return seen.size() == count; }));
  // The key is new, so INCR returns 1 for the first command and 2000 for the last. Position i must
  // hold i + 1; a swapped, lost or doubled reply breaks the sequence.
  for (int i = 0; i < count; ++i) ASSERT_EQ(seen[i], i + 1);
  call(link, {"DEL", counter});
  EXPECT_EQ(events.lost, 0);
}

TEST_F(RedisLinkTest, SubscriptionsReceiveInPublishOrder) {
  WRENSPEAK_REQUIRE_REDIS();
  const auto endpoint = endpoint_of(testkit::shared_redis_url());
  Recorder commands_events, events;
  RedisLink commands(ioc_.get_executor(), endpoint, LinkRole::commands, commands_events.link_events());
  RedisLink subscriptions(ioc_.get_executor(), endpoint, LinkRole::subscriptions, events.link_events());
  const std::string first = unique("first"), second = unique("second");
  // Asked for before the link starts, so the channel must be live by the time ready is reported.
  // Redis does not keep published messages for later subscribers, so the first ones would
  // otherwise be lost.
  subscriptions.subscribe({first});
  commands.start();
  subscriptions.start();
  ASSERT_TRUE(commands_events.wait([](auto& r) { return r.ready == 1; }));
  ASSERT_TRUE(events.wait([](auto& r) { return r.ready == 1; }));

  constexpr int count = 500;
  // No callback is given, since the messages arriving at the subscriber are the evidence. The
  // binary message goes out on the same link after these 500 and so must arrive last.
  for (int i = 0; i < count; ++i) commands.command({"PUBLISH", first, std::to_string(i)}, nullptr);
  // Four bytes: zero, 0xff, CR and LF. Without the length the string would be empty.
  const std::string binary("\0\xff\r\n", 4);
  // PUBLISH answers with the number of subscribers that received the message.
  EXPECT_EQ(call(commands, {"PUBLISH", first, binary})->integer, 1) << "one subscriber";
  ASSERT_TRUE(events.wait([&](auto& r) { return r.messages.size() == count + 1; }));
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(events.messages[i].first, first);
    ASSERT_EQ(events.messages[i].second, std::to_string(i));
  }
  EXPECT_EQ(events.messages.back().second, binary);

  // A channel added while connected is subscribed at once.
  subscriptions.subscribe({second});
  // subscribe does not say when the server has accepted the channel, so the test publishes until
  // one receiver is counted. Attempts that reach nobody leave no message behind, so "late" arrives
  // once. The pauses add up to 2 s at most, 100 times 20 ms.
  bool received = false;
  for (int i = 0; i < 100 && !received; ++i) {
    received = call(commands, {"PUBLISH", second, "late"})->integer == 1;
    if (!received) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(received);
  ASSERT_TRUE(events.wait([&](auto& r) { return r.messages.back().second == "late"; }));
  EXPECT_EQ(events.messages.back().first, second);
  // A subscriptions link runs no commands.
  EXPECT_FALSE(call(subscriptions, {"PING"}));
}

TEST_F(RedisLinkTest, CommandsFailAtOnceWhileUnreachable) {
  Recorder events;
  RedisLink link(ioc_.get_executor(), endpoint_of("redis://127.0.0.1:" + std::to_string(testkit::free_port())),
                 LinkRole::commands, events.link_events());
  link.start();
  // Three failures show that the link goes on trying after the first refusal.
  ASSERT_TRUE(events.wait([](auto& r) { return r.failures.size() >= 3; }))
      << "keeps trying with back-off";
  EXPECT_EQ(events.failures.front(), "Connection refused");
  // Measures that a command on an unconnected link comes back empty within a second, rather than
  // being held until some later attempt succeeds.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(call(link, {"PING"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(events.ready, 0);
}

TEST_F(RedisLinkTest, StartUpWaitsForRedis) {
  testkit::RedisServer redis;
  // Starting and then stopping the server leaves a URL whose port nobody listens on, and the same
  // object can bring Redis up there later.
  redis.stop();
  Recorder events;
  std::string error;
  // Nothing there: the last reason after the patience runs out.
  EXPECT_FALSE(connect(redis.url(), events, {}, error, 600ms));
  EXPECT_EQ(error, "Connection refused");

  // Redis comes up while the process waits for it.
  std::thread later([&] {
    std::this_thread::sleep_for(1500ms);
    redis.start();
  });
  const auto started = std::chrono::steady_clock::now();
  // The patience of 20 s is well above the 1.5 s delay, so this call has to ride out several
  // refusals and then succeed.
  auto connected = connect(redis.url(), events, {"c"}, error, 20s);
  // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  later.join();
  ASSERT_TRUE(connected) << error;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_TRUE(connected->up());
  // A count of 1 right after connect shows that the channel was already subscribed when connect
  // returned.
  EXPECT_EQ(run(connected->async_command({"PUBLISH", "c", "x"}))->integer, 1);
  ASSERT_TRUE(events.wait([](auto& r) { return r.messages.size() == 1; }));
  EXPECT_EQ(events.down, 0);
  EXPECT_EQ(events.up, 0) << "the first connection is not a recovery";
}

TEST_F(RedisLinkTest, RefusedSetUpFailsAtOnceWithoutThePassword) {
  testkit::RedisServer redis({"--requirepass", "right-horse-battery"});
  const auto base = "127.0.0.1:" + std::to_string(redis.port());
  // One refusal for each step of the set-up: a wrong password, no password where one is needed,
  // and the right password with a database number the server does not have.
  const std::pair<std::string, std::string> cases[] = {
      {"redis://:wrong-horse-battery@" + base, "WRONGPASS"},
      {"redis://" + base, "NOAUTH"},
      {"redis://:right-horse-battery@" + base + "/99", "DB index is out of range"},
  };
  for (const auto& [url, expected] : cases) {
    Recorder events;
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(connect(url, events, {"c"}, error, 20s)) << url;
    // The patience is 20 s, so ending within 5 s shows that a refusal is final and not retried
    // like an unreachable server.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << url;
    EXPECT_NE(error.find(expected), std::string::npos) << url << ": " << error;
    // Both passwords contain this word, so one search finds either of them in the message.
    EXPECT_EQ(error.find("horse"), std::string::npos) << error;
  }
  Recorder events;
  std::string error;
  auto connected = connect("redis://:right-horse-battery@" + base + "/3", events, {"c"}, error);
  ASSERT_TRUE(connected) << error;
  EXPECT_EQ(run(connected->async_command({"SET", "k", "v"}))->text, "OK");
  connected->stop();
  Recorder other;
  // The same server without a database in the URL, which means database 0. The key "k" was written
  // through "/3", so finding it here would mean the number had been ignored.
  auto db0 = connect("redis://:right-horse-battery@" + base, other, {}, error);
  ASSERT_TRUE(db0) << error;
  EXPECT_TRUE(run(db0->async_command({"GET", "k"}))->is_nil()) << "the URL's database was selected";
}

TEST_F(RedisLinkTest, RestartIsOneOutageAndSubscriptionsComeBack) {
  testkit::RedisServer redis;
  // Info level is needed for the "Reconnected" line to be written at all. The first connection is
  // made before the capture starts, so its own log lines are not counted.
  log::init(log::parse_filter("wrenspeak_server::cluster=info"), false);
  Recorder events;
  std::string error;
  auto connected = connect(redis.url(), events, {"chan"}, error);
  ASSERT_TRUE(connected) << error;

  ::testing::internal::CaptureStderr();
  redis.stop();
  // While standard error is captured the checks are EXPECT: an ASSERT would return early and leave
  // the stream redirected for the tests that follow.
  EXPECT_TRUE(events.wait([](auto& r) { return r.down == 1; }));
  EXPECT_FALSE(connected->up());
  EXPECT_FALSE(run(connected->async_command({"PING"}))) << "commands fail while Redis is gone";
  // Several failed attempts meanwhile, still one outage.
  std::this_thread::sleep_for(2500ms);
  redis.start();
  EXPECT_TRUE(events.wait([](auto& r) { return r.up == 1; }));
  // Read after the recovery was reported, so both log lines have to be written before the up
  // event.
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(connected->up());
  EXPECT_EQ(run(connected->async_command({"PUBLISH", "chan", "again"}))->integer, 1);
  ASSERT_TRUE(events.wait([](auto& r) { return !r.messages.empty(); }));
  EXPECT_EQ(events.messages.back(), std::make_pair(std::string("chan"), std::string("again")));

  // Counts occurrences by searching again one character past each match.
  auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("ERROR wrenspeak_server::cluster] Lost connection to Redis: "), 1u) << log;
  EXPECT_EQ(count("INFO  wrenspeak_server::cluster] Reconnected to Redis."), 1u) << log;
  // Two lines in total: one for the loss and one for the return. The failed attempts during the
  // 2.5 s gap must add none.
  EXPECT_EQ(count("\n"), 2u) << log;
  EXPECT_EQ(events.down, 1);
  // The log filter is global to the process, so it is set back for later tests.
  log::init(log::parse_filter("off"), false);
}

TEST_F(RedisLinkTest, StalledServerEndsTheConnection) {
  testkit::RedisServer redis;
  RedisOptions options;
  // Short limits make the stall show within about half a second.
  options.timings.reply_timeout = 500ms;
  options.timings.connect_timeout = 500ms;
  Recorder events;
  std::string error;
  auto connected = connect(redis.url(), events, {"chan"}, error, 10s, options);
  ASSERT_TRUE(connected) << error;

  // The server keeps its sockets open but answers nothing: only the missing
  // reply tells.
  redis.pause();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(connected->async_command({"PING"})));
  // The lower bound shows that the reply timeout ended the command and not an immediate failure.
  // It is 100 ms below the configured 500 ms to leave room for timer and clock differences.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_TRUE(events.wait([](auto& r) { return r.down == 1; }));
  redis.resume();
  EXPECT_TRUE(events.wait([](auto& r) { return r.up == 1; }));
  EXPECT_EQ(run(connected->async_command({"PING"}))->text, "PONG");
  // One receiver shows that the new connection subscribed to the channel again without being
  // asked.
  EXPECT_EQ(run(connected->async_command({"PUBLISH", "chan", "x"}))->integer, 1);
}
