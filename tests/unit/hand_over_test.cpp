// The hand-over between I/O threads: every item handed over runs once, on
// the target's thread, in each producer's order; a producer's round goes
// over as one batch; a producer that stops still delivers what it held; and
// what a stopped target never ran is let go with its hand-over.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "server/hand_over.hpp"

namespace asio = boost::asio;
using wrenspeak::server::HandOff;
using wrenspeak::server::HandOver;

namespace {

struct Record {
  int producer = 0;
  int sequence = 0;
};

// A thread running a context as an I/O thread does, with its hand-over.
class IoThread {
 public:
  IoThread() : hand_over_(context_), work_(context_.get_executor()) {
    thread_ = std::thread([this] {
      HandOver::Running running(hand_over_);
      context_.run();
    });
  }
  ~IoThread() { stop(); }
  void stop() {
    work_.reset();
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context& context() { return context_; }
  HandOver& hand_over() { return hand_over_; }

 private:
  asio::io_context context_;
  HandOver hand_over_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// What the target thread saw; touched only there, read after it stopped.
struct Seen {
  std::vector<Record> records;
  bool off_thread = false;
  std::thread::id target;
  std::size_t expected = 0;
  std::promise<void> all;
};

Seen* seen = nullptr;

void record(std::shared_ptr<void>& object) {
  if (std::this_thread::get_id() != seen->target) seen->off_thread = true;
  seen->records.push_back(*std::static_pointer_cast<Record>(object));
  if (seen->records.size() == seen->expected) seen->all.set_value();
}

HandOff item(int producer, int sequence) { return {&record, std::make_shared<Record>(Record{producer, sequence})}; }

// Each producer's records arrive complete and in the order it handed them.
void expect_in_order(const std::vector<Record>& records, int producers, int each) {
  std::vector<int> next(static_cast<std::size_t>(producers), 0);
  for (const auto& r : records) {
    ASSERT_GE(r.producer, 0);
    ASSERT_LT(r.producer, producers);
    EXPECT_EQ(r.sequence, next[static_cast<std::size_t>(r.producer)]) << "producer " << r.producer;
    next[static_cast<std::size_t>(r.producer)] = r.sequence + 1;
  }
  for (int p = 0; p < producers; ++p) EXPECT_EQ(next[static_cast<std::size_t>(p)], each) << "producer " << p;
}

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override { seen = &seen_; }
  void TearDown() override { seen = nullptr; }
  Seen seen_;
};

}  // namespace

TEST_F(HandOverTest, ItemsFromManyThreadsRunOnTheTargetInEachProducersOrderOneBatchPerRound) {
  constexpr int io_producers = 4, plain_producers = 2, rounds = 200, per_round = 25;
  constexpr int each = rounds * per_round;
  IoThread target;
  seen_.expected = static_cast<std::size_t>((io_producers + plain_producers) * each);
  {
    std::promise<std::thread::id> id;
    asio::post(target.context(), [&] { id.set_value(std::this_thread::get_id()); });
    seen_.target = id.get_future().get();
  }
  auto all = seen_.all.get_future();
  std::vector<std::unique_ptr<IoThread>> producers;
  for (int p = 0; p < io_producers; ++p) producers.push_back(std::make_unique<IoThread>());
  // I/O threads hand over from within rounds of their own work...
  for (int r = 0; r < rounds; ++r)
    for (int p = 0; p < io_producers; ++p)
      asio::post(producers[static_cast<std::size_t>(p)]->context(), [&target, p, r] {
        for (int i = 0; i < per_round; ++i) target.hand_over().hand(item(p, r * per_round + i));
      });
  // ...and threads that run no hand-over hand each item over at once.
  std::vector<std::thread> plain;
  for (int p = io_producers; p < io_producers + plain_producers; ++p)
    plain.emplace_back([&target, p] {
      for (int i = 0; i < each; ++i) target.hand_over().hand(item(p, i));
    });
  for (auto& t : plain) t.join();
  ASSERT_EQ(all.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (auto& p : producers) p->stop();
  target.stop();

  EXPECT_FALSE(seen_.off_thread);
  expect_in_order(seen_.records, io_producers + plain_producers, each);
  // A round's items went over together: at most one batch per round of an
  // I/O thread, one per item from the others.
  EXPECT_LE(target.hand_over().batches_received(),
            static_cast<std::size_t>(io_producers * rounds + plain_producers * each));
}

TEST_F(HandOverTest, AProducerThatStopsStillHandsOverWhatItHeld) {
  constexpr int each = 100;
  IoThread target;
  seen_.expected = each;
  {
    std::promise<std::thread::id> id;
    asio::post(target.context(), [&] { id.set_value(std::this_thread::get_id()); });
    seen_.target = id.get_future().get();
  }
  auto all = seen_.all.get_future();
  IoThread producer;
  // The producer's context stops in the very round that handed the items
  // over, so the flush it queued for the end of the round never runs.
  asio::post(producer.context(), [&] {
    for (int i = 0; i < each; ++i) target.hand_over().hand(item(0, i));
    producer.context().stop();
  });
  ASSERT_EQ(all.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  producer.stop();
  target.stop();
  EXPECT_FALSE(seen_.off_thread);
  expect_in_order(seen_.records, 1, each);
  EXPECT_EQ(target.hand_over().batches_received(), 1u);
}

TEST_F(HandOverTest, WorkForTheOwnThreadRunsLaterInOrderAndWorkNeverRunIsLetGo) {
  // On its own thread an item runs after the handler that handed it, in order.
  {
    asio::io_context context;
    HandOver own(context);
    seen_.expected = 3;
    seen_.target = std::this_thread::get_id();
    HandOver::Running running(own);
    asio::post(context, [&] {
      for (int i = 0; i < 3; ++i) own.hand(item(0, i));
      EXPECT_TRUE(seen_.records.empty());
    });
    context.run();
    expect_in_order(seen_.records, 1, 3);
    EXPECT_EQ(own.batches_received(), 0u);
  }
  // Handed to a context that no longer runs: never run, and released with
  // the hand-over, before the context goes.
  asio::io_context stopped;
  std::weak_ptr<void> object;
  {
    auto hand_over = std::make_unique<HandOver>(stopped);
    auto record = std::make_shared<Record>();
    object = record;
    hand_over->hand({[](std::shared_ptr<void>&) { ADD_FAILURE() << "ran on a stopped context"; }, std::move(record)});
    EXPECT_FALSE(object.expired());
    hand_over.reset();
  }
  EXPECT_TRUE(object.expired());
}
