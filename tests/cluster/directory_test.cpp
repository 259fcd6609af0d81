// The directory scripts and the liveness loops against a private Redis, with
// several "processes" played by one test: bindings, releases, routing,
// processes given up by their peers, and joining again.

#include <gtest/gtest.h>

#include <set>

#include "cluster/cluster_message.hpp"
#include "cluster/directory.hpp"
#include "cluster/event_loop.hpp"
#include "cluster/liveness.hpp"
#include "support/redis_server.hpp"

using namespace wrenspeak;
using namespace wrenspeak::cluster;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

std::string conn_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

class DirectoryTest : public testkit::EventLoopTest {
 protected:
  // One process's view: its own channel (what Redis tells it) and the directory.
  struct Node {
    std::string id = make_node_id();
    testkit::Recorder inbox;
    std::shared_ptr<Redis> redis;
    std::shared_ptr<Directory> directory;

    // The decoded messages received on its channel so far.
    std::vector<ClusterMessage> received() {
      std::lock_guard lock(inbox.mutex);
      std::vector<ClusterMessage> out;
      for (const auto& [channel, payload] : inbox.messages)
        if (auto m = decode_cluster_message(payload, nullptr)) out.push_back(std::move(*m));
      return out;
    }
  };

  std::unique_ptr<Node> node() {
    auto n = std::make_unique<Node>();
    std::string error;
    n->redis = connect(redis_.url(), n->inbox, {node_channel(n->id)}, error);
    if (!n->redis) throw std::runtime_error("no Redis: " + error);
    n->directory = std::make_shared<Directory>(n->redis, n->id);
    return n;
  }

  // Waits until the node's channel has carried `count` messages.
  static bool wait_messages(Node& n, std::size_t count) {
    return n.inbox.wait([&](auto& r) { return r.messages.size() >= count; }, 5s);
  }

  testkit::RedisServer redis_;
};

template <class T>
const T* as(const ClusterMessage& m) {
  return std::get_if<T>(&m);
}

}  // namespace

TEST_F(DirectoryTest, NewestAuthenticationWinsAndTheBindingFollowsTheConnections) {
  auto a = node();
  auto b = node();
  const auto first = run(a->directory->bind(1, conn_id(1), 0));
  const auto second = run(b->directory->bind(1, conn_id(2), 0));
  ASSERT_TRUE(first && second);
  EXPECT_GT(second->gen, first->gen);
  EXPECT_GT(second->version, first->version);
  // A's binding moved to B: A is told, B is not (it did it).
  ASSERT_TRUE(wait_messages(*a, 1));
  const auto got_unbind = a->received();
  const auto* unbind = as<UnbindNotice>(got_unbind.at(0));
  ASSERT_TRUE(unbind);
  EXPECT_EQ(unbind->user, 1);
  EXPECT_EQ(unbind->conn, conn_id(1));
  EXPECT_EQ(unbind->ver, second->version) << "the notice and B's result tell of one move";

  // A delivery for user 1 goes to B's channel with B's connection in it.
  const auto routed = run(a->directory->route(1, encode_routed(ForwardedTyping{"", 7, true})));
  EXPECT_EQ(routed, true);
  ASSERT_TRUE(wait_messages(*b, 1));
  const auto got_typing = b->received();
  const auto* typing = as<ForwardedTyping>(got_typing.at(0));
  ASSERT_TRUE(typing);
  EXPECT_EQ(typing->conn, conn_id(2));
  EXPECT_EQ(typing->from, 7);

  // The binding's connection ends: the binding falls back to A's, and A is told.
  const auto released = run(b->directory->release(1, conn_id(2)));
  ASSERT_TRUE(released);
  EXPECT_EQ(released->state, Release::State::still_online);
  ASSERT_TRUE(released->binder);
  EXPECT_EQ(released->binder->node, a->id);
  EXPECT_EQ(released->binder->conn, conn_id(1));
  ASSERT_TRUE(wait_messages(*a, 2));
  const auto got_bind = a->received();
  const auto* bind = as<BindNotice>(got_bind.at(1));
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->conn, conn_id(1));
  EXPECT_EQ(bind->ver, released->version);
  EXPECT_GT(released->version, second->version);

  // An older connection of a user bound elsewhere ends quietly.
  run(b->directory->bind(1, conn_id(3), 0));
  ASSERT_TRUE(wait_messages(*a, 3));
  const auto older = run(a->directory->release(1, conn_id(1)));
  ASSERT_TRUE(older);
  EXPECT_EQ(older->state, Release::State::still_online);
  EXPECT_EQ(older->binder->conn, conn_id(3));
  EXPECT_EQ(older->version, as<UnbindNotice>(a->received().at(2))->ver) << "the binding did not move";

  // The last connection: offline, numbered after everything before.
  const auto last = run(b->directory->release(1, conn_id(3)));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->state, Release::State::offline);
  EXPECT_GT(last->gen, second->gen);
  EXPECT_EQ(run(b->directory->release(1, conn_id(3)))->state, Release::State::unknown);
  EXPECT_EQ(run(a->directory->route(1, encode_routed(ForwardedTyping{"", 7, false}))), false);
  const auto wanted = run(a->directory->wanted_status(1));
  ASSERT_TRUE(wanted);
  EXPECT_EQ(wanted->first, last->gen);
  EXPECT_EQ(wanted->second, "offline");

  const auto away = run(a->directory->set_status(1, "away"));
  ASSERT_TRUE(away);
  EXPECT_GT(*away, last->gen);
  EXPECT_EQ(run(a->directory->wanted_status(1))->second, "away");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a->received().size(), 3u) << "nothing else was sent to A";
}

TEST_F(DirectoryTest, AProcessGivenUpIsHandledOncePerUserWhoeverWatches) {
  auto a = node();
  auto b = node();
  auto c = node();
  for (auto* n : {a.get(), b.get(), c.get()}) ASSERT_TRUE(run(n->directory->join(60s, {}, {})));
  constexpr int users = 60;
  for (int u = 1; u <= users; ++u) ASSERT_TRUE(run(a->directory->bind(u, conn_id(u), 0)));
  // User 100 is newer on B, user 101 newer on A: only 101's binding moves.
  run(a->directory->bind(100, conn_id(100), 0));
  run(b->directory->bind(100, conn_id(200), 0));
  run(b->directory->bind(101, conn_id(201), 0));
  run(a->directory->bind(101, conn_id(101), 0));

  // A stops renewing: B and C, both watching, share its users between them.
  run(a->redis->async_command({"PEXPIRE", "wrenspeak:alive:" + a->id, "1"}));
  std::this_thread::sleep_for(50ms);
  std::multiset<std::int64_t> offline;
  std::vector<UserState> moved;
  std::mutex mutex;
  auto reap_all = [&](DirectoryTest::Node& n) -> asio::awaitable<void> {
    for (;;) {
      auto reaped = co_await n.directory->reap(7);
      if (!reaped || reaped->node.empty()) co_return;
      std::lock_guard lock(mutex);
      for (auto& s : reaped->users) {
        if (s.action == UserState::Action::offline)
          offline.insert(s.user);
        else
          moved.push_back(s);
      }
    }
  };
  auto f1 = asio::co_spawn(ioc_, reap_all(*b), asio::use_future);
  auto f2 = asio::co_spawn(ioc_, reap_all(*c), asio::use_future);
  f1.get();
  f2.get();

  EXPECT_EQ(offline.size(), static_cast<std::size_t>(users));
  for (int u = 1; u <= users; ++u) EXPECT_EQ(offline.count(u), 1u) << u;
  EXPECT_EQ(offline.count(100), 0u) << "bound on B all along";
  EXPECT_EQ(offline.count(101), 0u) << "still on B";
  ASSERT_EQ(moved.size(), 1u) << "only 101's binding moved";
  EXPECT_EQ(moved[0].user, 101);
  EXPECT_EQ(moved[0].binder->node, b->id);
  EXPECT_EQ(moved[0].binder->conn, conn_id(201));
  const auto wanted = run(b->directory->wanted_status(7));
  EXPECT_EQ(wanted->second, "offline");
  const auto nodes = run(b->redis->async_command({"SMEMBERS", "wrenspeak:nodes"}));
  ASSERT_TRUE(nodes);
  for (const auto& n : nodes->elements) EXPECT_NE(n.text, a->id) << "A is forgotten";
  EXPECT_EQ(nodes->elements.size(), 2u);
  EXPECT_EQ(run(b->directory->reap(7))->node, "") << "nothing left to do";
}

TEST_F(DirectoryTest, JoiningAgainAfterBeingGivenUp) {
  auto a = node();
  auto b = node();
  ASSERT_TRUE(run(a->directory->join(60s, {}, {})));
  ASSERT_TRUE(run(b->directory->join(60s, {}, {})));
  const auto s1 = run(a->directory->bind(1, conn_id(1), 0))->gen;
  run(b->directory->bind(2, conn_id(12), 0));
  const auto s2 = run(a->directory->bind(2, conn_id(2), 0))->gen;
  const auto s3 = run(a->directory->bind(3, conn_id(3), 0))->gen;
  run(a->directory->bind(4, conn_id(4), 0));
  (void)s3;

  // A is cut off long enough to be given up.
  run(a->redis->async_command({"PEXPIRE", "wrenspeak:alive:" + a->id, "1"}));
  std::this_thread::sleep_for(50ms);
  std::set<std::int64_t> offline;
  std::optional<Binder> binder_of_2;
  for (;;) {
    auto reaped = run(b->directory->reap(100));
    ASSERT_TRUE(reaped);
    if (reaped->node.empty()) break;
    for (auto& s : reaped->users) {
      if (s.action == UserState::Action::offline) offline.insert(s.user);
      if (s.user == 2) binder_of_2 = s.binder;
    }
  }
  EXPECT_EQ(offline, (std::set<std::int64_t>{1, 3, 4}));
  ASSERT_TRUE(binder_of_2);
  EXPECT_EQ(binder_of_2->node, b->id) << "B's older connection of user 2 took over";

  // A comes back. Meanwhile user 3's connection ended; user 4 is still there.
  const std::size_t b_seen = b->inbox.messages.size();
  const auto states = run(a->directory->join(
      60s, {{1, conn_id(1), s1}, {2, conn_id(2), s2}, {4, conn_id(4), 99}}, {3}));
  ASSERT_TRUE(states);
  std::map<std::int64_t, UserState> by_user;
  for (const auto& s : *states) by_user[s.user] = s;
  ASSERT_EQ(by_user.size(), 4u);
  EXPECT_EQ(by_user[1].action, UserState::Action::online) << "announced offline meanwhile";
  EXPECT_EQ(by_user[1].binder->node, a->id);
  EXPECT_EQ(by_user[1].status, "online");
  EXPECT_EQ(by_user[2].action, UserState::Action::none) << "online on B meanwhile";
  EXPECT_EQ(by_user[2].binder->conn, conn_id(2)) << "A's connection is the newer";
  EXPECT_EQ(by_user[3].action, UserState::Action::none) << "already announced offline";
  EXPECT_FALSE(by_user[3].binder);
  EXPECT_EQ(by_user[4].action, UserState::Action::online);
  // B learns that user 2's binding went back to A.
  ASSERT_TRUE(wait_messages(*b, b_seen + 1));
  const auto received = b->received();
  const auto* unbind = as<UnbindNotice>(received.back());
  ASSERT_TRUE(unbind);
  EXPECT_EQ(unbind->user, 2);

  // Redis loses everything; A registers again without announcing anyone,
  // and the order of authentications carries on above A's numbers.
  run(a->redis->async_command({"FLUSHALL"}));
  const auto again = run(a->directory->join(60s, {{1, conn_id(1), s1}, {2, conn_id(2), 5000}}, {}));
  ASSERT_TRUE(again);
  for (const auto& s : *again) EXPECT_EQ(s.action, UserState::Action::none) << s.user;
  EXPECT_GT(run(b->directory->bind(2, conn_id(22), 0))->gen, 5000);
}

TEST_F(DirectoryTest, LivenessKeepsAProcessAndGivesUpASilentOne) {
  auto a = node();
  auto b = node();
  LivenessTimings fast{600ms, 100ms, 100ms, 500};
  ASSERT_TRUE(run(a->directory->join(fast.ttl, {}, {})));
  ASSERT_TRUE(run(b->directory->join(fast.ttl, {}, {})));
  const auto seq = run(a->directory->bind(5, conn_id(5), 0));

  testkit::Recorder events;
  std::vector<Reaped> seen;
  int expired = 0;
  Liveness a_alive(ioc_.get_executor(), a->directory,
                   {[&] { events.update([&](auto&) { ++expired; }); }, nullptr}, fast);
  a_alive.start();

  // Its key is gone while it runs: it notices and must join again.
  run(a->redis->async_command({"DEL", "wrenspeak:alive:" + a->id}));
  EXPECT_TRUE(events.wait([&](auto&) { return expired >= 1; }, 2s));
  ASSERT_TRUE(run(a->directory->join(fast.ttl, {{5, conn_id(5), seq->gen}}, {})));

  auto b_watch = std::make_unique<Liveness>(
      ioc_.get_executor(), b->directory,
      LivenessHandlers{nullptr, [&](Reaped r) { events.update([&](auto&) { seen.push_back(std::move(r)); }); }},
      fast);
  b_watch->start();
  EXPECT_FALSE(events.wait([&](auto&) { return !seen.empty(); }, 1500ms)) << "A renews in time";

  a_alive.stop();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(events.wait([&](auto&) { return !seen.empty(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, fast.ttl + 3 * fast.check_every + 500ms);
  b_watch->stop();
  std::lock_guard lock(events.mutex);
  EXPECT_EQ(seen.front().node, a->id);
  ASSERT_EQ(seen.front().users.size(), 1u);
  EXPECT_EQ(seen.front().users[0].user, 5);
  EXPECT_EQ(seen.front().users[0].action, UserState::Action::offline);
}

// The most connections a user may hold is kept across processes: an
// authentication past it takes the user's oldest out of the directory,
// wherever it is. This process gets its own in the result; another is told.
TEST_F(DirectoryTest, AnAuthenticationPastTheMostReplacesTheUsersOldestConnectionWhereverItIs) {
  auto a = node();
  auto b = node();
  ASSERT_TRUE(run(a->directory->bind(5, conn_id(1), 3)));
  ASSERT_TRUE(run(a->directory->bind(5, conn_id(2), 3)));
  const auto third = run(b->directory->bind(5, conn_id(3), 3));
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->replaced.empty());
  const auto fourth = run(a->directory->bind(5, conn_id(4), 3));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->replaced, std::vector<std::string>{conn_id(1)}) << "A's own oldest";
  const std::size_t a_seen = a->received().size();
  const auto fifth = run(b->directory->bind(5, conn_id(5), 3));
  ASSERT_TRUE(fifth);
  EXPECT_TRUE(fifth->replaced.empty()) << "the oldest is A's";
  ASSERT_TRUE(wait_messages(*a, a_seen + 1));
  const auto got = a->received();
  const ReplacedNotice* replaced = nullptr;
  for (const auto& m : got)
    if (auto* r = as<ReplacedNotice>(m)) replaced = r;
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->user, 5);
  EXPECT_EQ(replaced->conn, conn_id(2));
  EXPECT_EQ(run(a->redis->async_command({"ZCARD", "wrenspeak:conns:5"}))->integer, 3);
  // Replaced connections are out: their release finds nothing to do.
  EXPECT_EQ(run(a->directory->release(5, conn_id(2)))->state, Release::State::unknown);
  EXPECT_EQ(run(a->directory->release(5, conn_id(4)))->state, Release::State::still_online);
}

// What a presence or contact change costs Redis does not grow with the
// user's connections: it is one step per process that holds the user. The
// script's time inside Redis for a user with 20,000 connections (on two
// processes, no most set) against a user with one, in the same run.
TEST_F(DirectoryTest, APublishListingAUserCostsTheSameHoweverManyConnectionsItHas) {
  auto a = node();
  auto b = node();
  auto other = node();
  ASSERT_TRUE(run(a->directory->bind(1, conn_id(1), 0)));
  for (int i = 0; i < 20'000; ++i)
    ASSERT_TRUE(run((i % 2 ? b : a)->directory->bind(2, conn_id(100'000 + i), 0))) << i;
  const auto script_usec = [&](std::int64_t user) {
    run(a->redis->async_command({"CONFIG", "RESETSTAT"}));
    for (int i = 0; i < 50; ++i)
      run(other->directory->publish_listed_confirmed({user}, encode_listed(ContactNotice{user, 9, true, false})));
    const auto info = run(a->redis->async_command({"INFO", "commandstats"}));
    const auto& text = info->text;
    const auto at = text.find("cmdstat_evalsha:");
    EXPECT_NE(at, std::string::npos) << text;
    const auto usec = text.find("usec=", at);
    return std::stod(text.substr(usec + 5));
  };
  const double one = script_usec(1);
  const double many = script_usec(2);
  std::printf("[ figures  ] 50 listed publishes: %.0f us of Redis for a user with 1 connection, "
              "%.0f us for one with 20,000\n", one, many);
  EXPECT_LT(many, 5 * one + 2000) << "the script walks the user's connections";
}
