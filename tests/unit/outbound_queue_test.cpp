// The bound on what the server holds for one connection, and the other
// per-connection limits that need no network to show.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "server/connection_slots.hpp"
#include "server/outbound_queue.hpp"
#include "server/request_rate.hpp"

using namespace wrenspeak::server;
namespace asio = boost::asio;

namespace {

int overflows = 0;
void count_overflow(void*) { ++overflows; }

// A text frame of exactly `bytes` bytes, header included.
OutboundMessage frame_of(std::size_t bytes, bool droppable = false) {
  auto message = OutboundMessage::text(std::string(bytes - (bytes < 128 ? 2 : 4), 'x'));
  EXPECT_EQ(message.bytes(), bytes);
  message.droppable = droppable;
  return message;
}

}  // namespace

TEST(OutboundQueue, BoundDropsNoticesAboveHalfAndOverflowsOnAFrameThatWouldCrossIt) {
  overflows = 0;
  OutboundQueue queue(nullptr, nullptr, 1000, &count_overflow);
  EXPECT_TRUE(queue.push(frame_of(400)));
  EXPECT_TRUE(queue.push(frame_of(200, true)));   // at 400: under half
  EXPECT_FALSE(queue.push(frame_of(200, true)));  // at 600: dropped
  EXPECT_TRUE(queue.push(frame_of(400)));         // exactly the bound
  EXPECT_EQ(queue.bytes(), 1000u);
  EXPECT_EQ(overflows, 0);
  EXPECT_FALSE(queue.push(frame_of(200)));
  EXPECT_EQ(overflows, 1);
  EXPECT_TRUE(queue.overflowed());
  EXPECT_EQ(queue.bytes(), 0u);  // what was queued is let go
  EXPECT_FALSE(queue.push(frame_of(200)));
  EXPECT_EQ(overflows, 1);
}

TEST(OutboundQueue, AFrameLargerThanTheBoundGoesOnlyIntoAnEmptyQueue) {
  overflows = 0;
  OutboundQueue queue(nullptr, nullptr, 1000, &count_overflow);
  EXPECT_TRUE(queue.push(frame_of(5000)));
  std::vector<OutboundMessage> taken;
  EXPECT_EQ(queue.take(taken), OutboundQueue::Taken::items);
  queue.written(taken);
  EXPECT_TRUE(queue.push(frame_of(100)));
  EXPECT_FALSE(queue.push(frame_of(5000)));
  EXPECT_EQ(overflows, 1);
}

// A connection's own answers (a stored message of 5 MiB in a sync, say)
// never cut it and take no room from what others send it: a receipt or a
// message behind a large answer still fits. The bound still ends a client
// that lets others' frames pile up.
TEST(OutboundQueue, RepliesNeverOverflowAndTakeNoRoomFromOthersFrames) {
  overflows = 0;
  OutboundQueue queue(nullptr, nullptr, 1000, &count_overflow);
  const auto reply = [](std::size_t bytes) {
    auto m = frame_of(bytes);
    m.reply = true;
    return m;
  };
  EXPECT_TRUE(queue.push(reply(5000)));
  EXPECT_TRUE(queue.push(reply(60)));   // sync_done behind the large page
  EXPECT_TRUE(queue.push(frame_of(600)));
  EXPECT_TRUE(queue.push(frame_of(400)));  // others' frames: exactly the bound
  EXPECT_TRUE(queue.push(reply(300)));     // answers still go
  EXPECT_EQ(queue.bytes(), 6360u);
  EXPECT_EQ(overflows, 0);
  // Written, the others' frames give their room back.
  std::vector<OutboundMessage> taken;
  ASSERT_EQ(queue.take(taken), OutboundQueue::Taken::items);
  queue.written(taken);
  EXPECT_TRUE(queue.push(frame_of(1000)));
  EXPECT_FALSE(queue.push(frame_of(100)));
  EXPECT_EQ(overflows, 1);
}

TEST(OutboundQueue, AWaitForRoomEndsWhenTheWriterCatchesUpOrStops) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  OutboundQueue queue(nullptr, nullptr, 1000);
  ASSERT_TRUE(queue.push(frame_of(450)));
  std::vector<OutboundMessage> taken;
  ASSERT_EQ(queue.take(taken), OutboundQueue::Taken::items);
  std::optional<bool> room;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { room = co_await queue.wait_for_room(100, 500); },
                 asio::detached);
  ioc.poll();
  EXPECT_FALSE(room);  // 450 + 100 is over 500
  queue.written(taken);
  ioc.poll();
  EXPECT_EQ(room, true);

  ASSERT_TRUE(queue.push(frame_of(450)));
  room.reset();
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { room = co_await queue.wait_for_room(100, 500); },
                 asio::detached);
  ioc.poll();
  EXPECT_FALSE(room);
  queue.abandon();
  ioc.poll();
  EXPECT_EQ(room, false);
}

TEST(RequestRate, BurstThenRateAndACloseAfterTenSecondsOver) {
  using namespace std::chrono_literals;
  RequestRate rate;
  const auto t0 = RequestRate::Clock::time_point() + 1h;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rate.take(t0, 10, 5), RequestRate::Verdict::allowed) << i;
  EXPECT_EQ(rate.take(t0, 10, 5), RequestRate::Verdict::refused);
  EXPECT_EQ(rate.take(t0 + 100ms, 10, 5), RequestRate::Verdict::allowed);  // one token back
  // Twice the rate for ten seconds: refusals throughout, then the close.
  RequestRate::Verdict last = RequestRate::Verdict::allowed;
  for (auto t = t0 + 150ms; t < t0 + 10300ms && last != RequestRate::Verdict::close; t += 50ms)
    last = rate.take(t, 10, 5);
  EXPECT_EQ(last, RequestRate::Verdict::close);
  // A second without a refusal ends the episode.
  RequestRate calm;
  EXPECT_EQ(calm.take(t0, 1, 1), RequestRate::Verdict::allowed);
  EXPECT_EQ(calm.take(t0, 1, 1), RequestRate::Verdict::refused);
  EXPECT_EQ(calm.take(t0 + 9s, 1, 1), RequestRate::Verdict::allowed);
  EXPECT_EQ(calm.take(t0 + 9s, 1, 1), RequestRate::Verdict::refused);
  EXPECT_EQ(calm.take(t0 + 10500ms, 1, 1), RequestRate::Verdict::allowed);
  EXPECT_EQ(calm.take(t0 + 10500ms, 1, 1), RequestRate::Verdict::refused);
  EXPECT_EQ(RequestRate().take(t0, 0, 0), RequestRate::Verdict::allowed);  // off
}

// Requests held to the top of the bucket (broadcasts): a few at once, then
// at the rate, while the rest of the bucket stays for everything else.
TEST(RequestRate, AFloorKeepsCostlyRequestsToTheTopOfTheBucket) {
  using namespace std::chrono_literals;
  RequestRate rate;
  const auto t0 = RequestRate::Clock::time_point() + 1h;
  // 100 a second, a burst of 500; costing 10 and held above 400: ten at once.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rate.take(t0, 100, 500, 10, 400), RequestRate::Verdict::allowed) << i;
  EXPECT_EQ(rate.take(t0, 100, 500, 10, 400), RequestRate::Verdict::refused);
  EXPECT_EQ(rate.take(t0, 100, 500), RequestRate::Verdict::allowed) << "plain requests use the rest";
  EXPECT_EQ(rate.take(t0 + 110ms, 100, 500, 10, 400), RequestRate::Verdict::allowed) << "ten tokens back";
  EXPECT_EQ(rate.take(t0 + 110ms, 100, 500, 10, 400), RequestRate::Verdict::refused);
}

TEST(ConnectionSlots, TotalAndPerAddressLimitsAndSlotsComeBack) {
  ConnectionSlots slots(3, 2);
  const auto a = asio::ip::make_address("192.0.2.1");
  const auto a6 = asio::ip::make_address("::ffff:192.0.2.1");  // the same client
  const auto b = asio::ip::make_address("2001:db8::1");
  ConnectionSlots::Refusal why;
  auto first = slots.take(a, why);
  auto second = slots.take(a6, why);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(slots.take(a, why));
  EXPECT_EQ(why, ConnectionSlots::Refusal::address);
  auto third = slots.take(b, why);
  ASSERT_TRUE(third);
  EXPECT_FALSE(slots.take(b, why));
  EXPECT_EQ(why, ConnectionSlots::Refusal::total);
  EXPECT_EQ(slots.open(), 3u);
  first.reset();
  EXPECT_EQ(slots.open(), 2u);
  EXPECT_TRUE(slots.take(a, why));  // taken and given back at once
  EXPECT_EQ(slots.open(), 2u);
}
