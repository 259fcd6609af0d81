// The registry and the outbound queue, without any network.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <thread>

#include "server/client_registry.hpp"
#include <boost/asio/detached.hpp>

#include "support/run_async.hpp"

namespace asio = boost::asio;
using namespace wrenspeak::server;

namespace {

struct Connection {
  asio::io_context ioc;
  std::shared_ptr<OutboundQueue> queue = std::make_shared<OutboundQueue>(ioc.get_executor());
};

ConnectionId id(std::uint64_t n) { return {n << 32 | n, n * 0x9E3779B97F4A7C15ull}; }

// Everything queued so far, in order; ends once the queue is closed or empty.
std::vector<std::string> drain(OutboundQueue& queue) {
  std::vector<std::string> out;
  while (queue.size() > 0) {
    auto item = wrenspeak::testkit::run_async([&] { return queue.pop(); }, 1);
    out.push_back(*item->payload);
  }
  return out;
}

}  // namespace

TEST(ClientRegistry, AuthenticationLivesInTheEntry) {
  ClientRegistry registry;
  Connection a;
  EXPECT_EQ(registry.user_of(id(1)), std::nullopt);
  registry.register_connection(id(1), Sender(a.queue));
  EXPECT_EQ(registry.user_of(id(1)), std::nullopt);
  ASSERT_TRUE(registry.authenticate(id(1), 7));
  EXPECT_EQ(registry.user_of(id(1)), 7);
  // Speaking for another user releases the earlier one, who had no other connection.
  const auto switched = registry.authenticate(id(1), -5);
  ASSERT_TRUE(switched);
  ASSERT_TRUE(switched->released);
  EXPECT_EQ(switched->released->user_id, 7);
  EXPECT_EQ(registry.user_of(id(1)), -5);
  EXPECT_EQ(registry.connection_of(7), std::nullopt);
  // A connection without an entry binds nobody.
  EXPECT_FALSE(registry.authenticate(id(2), 8));
  EXPECT_EQ(registry.connection_of(8), std::nullopt);

  auto departure = registry.unregister(id(1));
  ASSERT_TRUE(departure);
  EXPECT_EQ(departure->entry.user_id, -5);
  ASSERT_TRUE(departure->offline);
  EXPECT_EQ(departure->offline->user_id, -5);
  EXPECT_FALSE(registry.unregister(id(1)));
  EXPECT_EQ(registry.connection_count(), 0u);
  EXPECT_EQ(registry.bound_user_count(), 0u);
}

// One user on several connections: messages reach the newest authentication,
// and the user goes offline only with the last connection.
TEST(ClientRegistry, AUserStaysReachableWhileAnyConnectionLives) {
  Connection a, b, c;
  ClientRegistry registry;  // after the queues' io_contexts: it goes first
  registry.register_connection(id(1), Sender(a.queue));
  registry.register_connection(id(2), Sender(b.queue));
  registry.register_connection(id(3), Sender(c.queue));
  registry.authenticate(id(1), 1);
  registry.authenticate(id(2), 1);
  registry.authenticate(id(3), 1);
  EXPECT_EQ(registry.connection_of(1), id(3));

  auto newest_leaves = registry.unregister(id(3));
  EXPECT_FALSE(newest_leaves->offline);
  EXPECT_EQ(registry.connection_of(1), id(2)) << "the most recent remaining authentication";
  registry.authenticate(id(1), 1);  // authenticating again makes it the newest
  EXPECT_EQ(registry.connection_of(1), id(1));
  EXPECT_FALSE(registry.unregister(id(2))->offline);
  EXPECT_EQ(registry.connection_of(1), id(1));
  // Switching the last connection to another user is the user's departure.
  const auto switched = registry.authenticate(id(1), 2);
  ASSERT_TRUE(switched->released);
  EXPECT_EQ(switched->released->user_id, 1);
  EXPECT_EQ(registry.connection_of(1), std::nullopt);
  EXPECT_EQ(registry.connection_of(2), id(1));
}

TEST(ClientRegistry, StatusVersionsFollowTheOrderOfChanges) {
  Connection a, b;
  ClientRegistry registry;  // after the queues' io_contexts: it goes first
  registry.register_connection(id(1), Sender(a.queue));
  registry.register_connection(id(2), Sender(b.queue));
  const auto first = registry.authenticate(id(1), 1)->online.version;
  const auto asked = registry.status_change(1).version;
  const auto offline = registry.unregister(id(1))->offline->version;
  const auto back = registry.authenticate(id(2), 1)->online.version;
  EXPECT_LT(first, asked);
  EXPECT_LT(asked, offline);
  EXPECT_LT(offline, back);
}

TEST(ClientRegistry, SendingReachesOnlyRegisteredOpenQueues) {
  ClientRegistry registry;
  Connection a;
  registry.register_connection(id(1), Sender(a.queue));
  EXPECT_TRUE(registry.send_to_connection(id(1), OutboundMessage::text("one")));
  registry.send_error(id(1), "Bad \"thing\"");
  EXPECT_FALSE(registry.send_to_connection(id(9), OutboundMessage::text("lost")));
  EXPECT_FALSE(registry.send_to_user(4, OutboundMessage::text("nobody is user 4")));
  registry.authenticate(id(1), 4);
  EXPECT_TRUE(registry.send_to_user(4, OutboundMessage::text("two")));
  EXPECT_EQ(drain(*a.queue), (std::vector<std::string>{
                                 "one", R"({"message":"Bad \"thing\"","type":"error"})", "two"}));

  a.queue->abandon();  // the writer has ended; the entry is still there
  EXPECT_FALSE(registry.send_to_connection(id(1), OutboundMessage::text("dropped")));
  EXPECT_FALSE(registry.send_to_user(4, OutboundMessage::text("dropped")));
  EXPECT_EQ(a.queue->size(), 0u);
  EXPECT_TRUE(registry.unregister(id(1)));
}

TEST(ClientRegistry, BroadcastSkipsTheUserAndTheUnauthenticated) {
  Connection u1, u2, v1, v2, anonymous;
  ClientRegistry registry;  // after the queues' io_contexts: it goes first
  registry.register_connection(id(1), Sender(u1.queue));
  registry.register_connection(id(2), Sender(u2.queue));
  registry.register_connection(id(3), Sender(v1.queue));
  registry.register_connection(id(4), Sender(v2.queue));
  registry.register_connection(id(5), Sender(anonymous.queue));
  registry.authenticate(id(1), 1);
  registry.authenticate(id(2), 1);
  registry.authenticate(id(3), 2);
  registry.authenticate(id(4), 2);

  const auto message = OutboundMessage::text("hello");
  registry.broadcast_except(message, 1);
  EXPECT_EQ(u1.queue->size() + u2.queue->size() + anonymous.queue->size(), 0u);
  EXPECT_EQ(v1.queue->size(), 1u);
  EXPECT_EQ(v2.queue->size(), 1u);
  // Every recipient shares the one payload.
  auto item = wrenspeak::testkit::run_async([&] { return v1.queue->pop(); }, 1);
  EXPECT_EQ(item->payload.get(), message.payload.get());
}

// Enough connections that shards hold several each, authenticated, switched
// and removed in an order that moves members around inside their shard.
TEST(ClientRegistry, BroadcastFollowsEveryChangeOfItsMembers) {
  constexpr int n = 300;
  std::vector<std::unique_ptr<Connection>> connections;
  for (int i = 0; i < n; ++i) connections.push_back(std::make_unique<Connection>());
  std::vector<std::unique_ptr<Connection>> replacements;
  ClientRegistry registry;  // after the queues' io_contexts: it goes first
  for (int i = 0; i < n; ++i) registry.register_connection(id(i), Sender(connections[i]->queue));

  std::map<int, std::int64_t> user;  // the expected user of each authenticated connection
  for (int i = 0; i < n; i += 2) {
    user[i] = i % 3 == 0 ? 1 : 100 + i;
    registry.authenticate(id(i), user[i]);
  }
  for (int i = 0; i < n; i += 10) {  // re-authentication as user 1 and away from it
    user[i] = user[i] == 1 ? 500 + i : 1;
    registry.authenticate(id(i), user[i]);
  }
  for (int i = n - 1; i >= 0; i -= 7) {  // departures
    registry.unregister(id(i));
    user.erase(i);
    connections[i]->queue->abandon();
  }
  for (int i = 4; i < n; i += 8) {  // a new connection under an old id starts unauthenticated
    if (!user.count(i)) continue;
    replacements.push_back(std::make_unique<Connection>());
    registry.register_connection(id(i), Sender(replacements.back()->queue));
    user.erase(i);
  }

  registry.broadcast_except(OutboundMessage::text("hello"), 1);
  for (int i = 0; i < n; ++i) {
    const bool expected = user.count(i) && user[i] != 1;
    EXPECT_EQ(connections[i]->queue->size(), expected ? 1u : 0u) << "connection " << i;
  }
  for (auto& r : replacements) EXPECT_EQ(r->queue->size(), 0u);
  for (int i = 0; i < n; ++i) registry.unregister(id(i));
  registry.broadcast_except(OutboundMessage::text("nobody"), 1);
  for (auto& r : replacements) EXPECT_EQ(r->queue->size(), 0u);
}

TEST(ClientRegistry, RegisteringTheSameIdClosesTheEarlierQueue) {
  Connection first, second;
  ClientRegistry registry;  // after the queues' io_contexts: it goes first
  registry.register_connection(id(1), Sender(first.queue));
  registry.register_connection(id(1), Sender(second.queue));
  auto end = wrenspeak::testkit::run_async([&] { return first.queue->pop(); }, 1);
  EXPECT_FALSE(end) << "the replaced queue is closed";
}

TEST(OutboundQueue, ClosedQueueDrainsThenEnds) {
  Connection c;
  {
    Sender sender(c.queue);
    sender.send(OutboundMessage::text("1"));
    sender.send(OutboundMessage::pong("2"));
  }
  std::vector<std::string> got;
  wrenspeak::testkit::run_async([&]() -> asio::awaitable<void> {
    while (auto item = co_await c.queue->pop()) got.push_back(*item->payload);
  }, 1);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
}

TEST(OutboundQueue, ManyProducersOneWriterKeepEachProducersOrder) {
  // Producers on several threads while the writer waits and wakes; run under
  // ThreadSanitizer this also checks the wake-up for races.
  asio::io_context ioc;
  auto queue = std::make_shared<OutboundQueue>(ioc.get_executor());
  constexpr int producers = 4, per_producer = 5000;
  std::vector<std::vector<int>> seen(producers);
  int total = 0;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> {
    while (auto item = co_await queue->pop()) {
      const auto& text = *item->payload;
      const auto colon = text.find(':');
      seen[std::stoi(text.substr(0, colon))].push_back(std::stoi(text.substr(colon + 1)));
      ++total;
    }
  }, asio::detached);
  std::thread writer([&] { ioc.run(); });
  {
    Sender sender(queue);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&, p] {
        for (int i = 0; i < per_producer; ++i)
          sender.send(OutboundMessage::text(std::to_string(p) + ":" + std::to_string(i)));
      });
    for (auto& t : threads) t.join();
  }
  writer.join();
  EXPECT_EQ(total, producers * per_producer);
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), static_cast<std::size_t>(per_producer));
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  }
}

TEST(ClientRegistry, ConcurrentUseFromManyThreads) {
  asio::io_context ioc;
  ClientRegistry registry;  // after the queues' io_context: it goes first
  constexpr int threads = 4, rounds = 2000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        const auto connection = id(static_cast<std::uint64_t>(t * rounds + i + 1));
        const std::int64_t user = t * rounds + i;
        registry.register_connection(connection,
                                     Sender(std::make_shared<OutboundQueue>(ioc.get_executor())));
        registry.authenticate(connection, user);
        registry.broadcast_except(OutboundMessage::text("x"), user);
        EXPECT_TRUE(registry.send_to_user(user, OutboundMessage::text("y")));
        auto departure = registry.unregister(connection);
        EXPECT_TRUE(departure && departure->entry.user_id == user && departure->offline);
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(registry.connection_count(), 0u);
  EXPECT_EQ(registry.bound_user_count(), 0u);
}
