// The registry and the outbound queue, without any network.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <thread>

#include "server/client_registry.hpp"
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "support/run_async.hpp"

namespace asio = boost::asio;
using namespace wrenspeak::server;

namespace {

struct Connection {
  asio::io_context ioc;
  std::shared_ptr<OutboundQueue> queue = std::make_shared<OutboundQueue>(ioc.get_executor());
};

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
  EXPECT_EQ(registry.user_of("a"), std::nullopt);
  registry.register_connection("a", Sender(a.queue));
  EXPECT_EQ(registry.user_of("a"), std::nullopt);
  registry.attach_user("a", 7);
  EXPECT_EQ(registry.user_of("a"), 7);
  registry.attach_user("a", -5);
  EXPECT_EQ(registry.user_of("a"), -5);
  registry.attach_user("missing", 7);
  EXPECT_EQ(registry.user_of("missing"), std::nullopt);

  auto entry = registry.unregister("a");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->user_id, -5);
  EXPECT_FALSE(registry.unregister("a"));
  EXPECT_EQ(registry.connection_count(), 0u);
}

TEST(ClientRegistry, UserBindings) {
  ClientRegistry registry;
  registry.bind_user(1, "a");
  registry.bind_user(1, "b");
  EXPECT_EQ(registry.connection_of(1), "b");
  EXPECT_FALSE(registry.unbind_user_if(1, "a")) << "a no longer holds the binding";
  EXPECT_EQ(registry.connection_of(1), "b");
  EXPECT_TRUE(registry.unbind_user_if(1, "b"));
  EXPECT_EQ(registry.connection_of(1), std::nullopt);
  registry.unbind_user(42);  // nothing to remove
  registry.bind_user(2, "c");
  registry.unbind_user(2);
  EXPECT_EQ(registry.bound_user_count(), 0u);
}

TEST(ClientRegistry, SendingReachesOnlyRegisteredOpenQueues) {
  ClientRegistry registry;
  Connection a;
  registry.register_connection("a", Sender(a.queue));
  registry.send_to_connection("a", OutboundMessage::text("one"));
  registry.send_error("a", "Bad \"thing\"");
  registry.send_to_connection("nobody", OutboundMessage::text("lost"));
  EXPECT_EQ(drain(*a.queue),
            (std::vector<std::string>{"one", R"({"message":"Bad \"thing\"","type":"error"})"}));

  a.queue->abandon();  // the writer has ended; the entry is still there
  registry.send_to_connection("a", OutboundMessage::text("dropped"));
  EXPECT_EQ(a.queue->size(), 0u);
  EXPECT_TRUE(registry.unregister("a"));
}

TEST(ClientRegistry, BroadcastSkipsTheUserAndTheUnauthenticated) {
  Connection u1, u2, v1, v2, anonymous;
  ClientRegistry registry;  // after the queues' io_contexts: it goes first
  registry.register_connection("u1", Sender(u1.queue));
  registry.register_connection("u2", Sender(u2.queue));
  registry.register_connection("v1", Sender(v1.queue));
  registry.register_connection("v2", Sender(v2.queue));
  registry.register_connection("x", Sender(anonymous.queue));
  registry.attach_user("u1", 1);
  registry.attach_user("u2", 1);
  registry.attach_user("v1", 2);
  registry.attach_user("v2", 2);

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
  const auto id = [](int i) { return fmt::format("conn-{}", i); };
  for (int i = 0; i < n; ++i) registry.register_connection(id(i), Sender(connections[i]->queue));

  std::map<int, std::int64_t> user;  // the expected user of each authenticated connection
  for (int i = 0; i < n; i += 2) {
    user[i] = i % 3 == 0 ? 1 : 100 + i;
    registry.attach_user(id(i), user[i]);
  }
  for (int i = 0; i < n; i += 10) {  // re-authentication as user 1 and away from it
    user[i] = user[i] == 1 ? 500 + i : 1;
    registry.attach_user(id(i), user[i]);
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
  registry.register_connection("a", Sender(first.queue));
  registry.register_connection("a", Sender(second.queue));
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
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        const std::int64_t user = t * rounds + i;
        registry.register_connection(id, Sender(std::make_shared<OutboundQueue>(ioc.get_executor())));
        registry.attach_user(id, user);
        registry.bind_user(user, id);
        registry.broadcast_except(OutboundMessage::text("x"), user);
        registry.send_to_connection(*registry.connection_of(user), OutboundMessage::text("y"));
        auto entry = registry.unregister(id);
        EXPECT_TRUE(entry && entry->user_id == user);
        EXPECT_TRUE(registry.unbind_user_if(user, id));
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(registry.connection_count(), 0u);
  EXPECT_EQ(registry.bound_user_count(), 0u);
}
