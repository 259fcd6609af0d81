// The instruments the hot path updates, and the exposition that reads them
// together with the connection registry.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "metrics/counter.hpp"
#include "metrics/latency_histogram.hpp"
#include "metrics/metrics.hpp"
#include "metrics/statement_durations.hpp"
#include "operations/exposition.hpp"
#include "server/app_state.hpp"
#include "support/http_client.hpp"

using namespace wrenspeak;

// The counter is static so that the captureless lambda can use it.
TEST(MetricsCounter, SumsEveryThreadsAdds) {
  // More threads than cells, so some share a cell: still nothing is lost.
  static metrics::Counter counter;
  // Four more threads than stripes means that some threads must share one, however they are
  // spread.
  constexpr int threads = static_cast<int>(metrics::stripe_count) + 4;
  constexpr int adds = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([] {
      // Even steps add 2 and odd steps add 1, so a thread contributes 10000 * 3 = 30000.
      for (int i = 0; i < adds; ++i) counter.add(i % 2 ? 1 : 2);
    });
  for (auto& w : workers) w.join();
  // Read after every join, so no add is still under way. The division is exact because the number
  // of adds is even.
  EXPECT_EQ(counter.value(), static_cast<std::uint64_t>(threads) * adds / 2 * 3);
}

// Values above the largest bound go to the last bucket, while negative values and NaN go to the
// first, so each observation is counted somewhere.
TEST(MetricsHistogram, BucketsFollowTheUpperBounds) {
  struct Case {
    double seconds;
    std::size_t bucket;
  };
  const auto last = metrics::LatencyHistogram::bucket_count - 1;
  const Case cases[] = {
      {0, 0},        {0.0001, 0},  // a bound belongs to its own bucket ("le")
      {0.00010001, 1}, {0.003, 5}, {1.0, 12}, {10.0, 15},
      {10.5, last},  {1e9, last},  {-1, 0},  {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    // A new histogram for each row keeps the expected count at 1.
    metrics::LatencyHistogram h;
    h.observe(c.seconds);
    const auto s = h.snapshot();
    EXPECT_EQ(s.buckets[c.bucket], 1u) << c.seconds;
    EXPECT_EQ(s.count, 1u) << c.seconds;
  }
  metrics::LatencyHistogram h;
  h.observe(0.25);
  h.observe(0.5);
  // The two values add exactly in binary, so the tolerance is only for rounding inside the
  // histogram.
  EXPECT_NEAR(h.snapshot().sum_seconds, 0.75, 1e-9);
}

// Fills the table to its capacity and then sends two more texts, which must end up together in the
// overflow histogram.
TEST(MetricsStatements, OneHistogramPerTextAndAnOverflow) {
  metrics::StatementDurations durations;
  // The same text from two buffers is one statement.
  std::string first = "SELECT 1";
  std::string second = "SELECT 1";
  durations.observe(first, 0.001);
  durations.observe(second, 0.001);
  // Starts at 1 because "SELECT 1" already holds a slot. The loop adds "SELECT 2" up to the
  // capacity, which makes the table exactly full.
  for (std::size_t i = 1; i < metrics::StatementDurations::capacity; ++i)
    durations.observe("SELECT " + std::to_string(i + 1), 0.001);
  durations.observe("one too many", 0.001);
  durations.observe("and another", 0.001);
  std::size_t texts = 0;
  std::uint64_t overflow = 0, select_one = 0;
  durations.for_each([&](std::string_view text, const metrics::LatencyHistogram& h) {
    // The overflow histogram is handed out under an empty text, so it is kept out of the count of
    // texts.
    if (text.empty()) {
      overflow = h.snapshot().count;
    } else {
      ++texts;
      if (text == "SELECT 1") select_one = h.snapshot().count;
    }
  });
  EXPECT_EQ(texts, metrics::StatementDurations::capacity);
  EXPECT_EQ(select_one, 2u);
  EXPECT_EQ(overflow, 2u);
}

// Four threads use the same eight texts from the start, so they compete to claim each slot.
TEST(MetricsStatements, ThreadsRacingForSlotsAgree) {
  metrics::StatementDurations durations;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) durations.observe("text " + std::to_string(i % 8), 0.001);
    });
  for (auto& w : workers) w.join();
  std::size_t texts = 0;
  std::uint64_t total = 0;
  // A text that claimed two slots would push the number of entries above 8, and a lost observation
  // would bring the total below 4 * 1000. An unused overflow entry must not be visited either,
  // since it would count as a ninth.
  durations.for_each([&](std::string_view, const metrics::LatencyHistogram& h) {
    ++texts;
    total += h.snapshot().count;
  });
  EXPECT_EQ(texts, 8u);
  EXPECT_EQ(total, 4000u);
}

TEST(Exposition, ReadsTheRegistryAndQueuesAtScrapeTime) {
  boost::asio::io_context io;  // queues need an executor; nothing runs here
  auto state = std::make_shared<server::AppState>("secret", nullptr, io.get_executor());
  operations::Exposition exposition(state, {});
  // Scrapes again on every call, so each check sees the state at that moment. A missing series
  // gives -1, which none of the expected values equals.
  auto value = [&](const char* series) {
    return testkit::sample_value(exposition.scrape(), series).value_or(-1);
  };

  auto q1 = std::make_shared<server::OutboundQueue>(io.get_executor());
  auto q2 = std::make_shared<server::OutboundQueue>(io.get_executor());
  const server::ConnectionId c1{1, 1}, c2{2, 2};
  state->registry.register_connection(c1, server::Sender(q1));
  state->registry.register_connection(c2, server::Sender(q2));
  // Binds c1 to user 7 and leaves c2 unauthenticated, so the connection count differs from the
  // other two gauges.
  ASSERT_TRUE(state->registry.authenticate(c1, 7));
  const auto big = server::OutboundMessage::text(std::string(1000, 'x'));
  // Nothing drains the queues because the io_context is never run. The first holds 2 * 1000 bytes
  // and the second 300, hence a sum of 2300 and a maximum of 2000.
  q1->push(big);
  q1->push(big);  // a broadcast payload is counted in every queue holding it
  q2->push(server::OutboundMessage::text(std::string(300, 'y')));

  EXPECT_EQ(value("wrenspeak_connections"), 2);
  EXPECT_EQ(value("wrenspeak_authenticated_connections"), 1);
  EXPECT_EQ(value("wrenspeak_bound_users"), 1);
  EXPECT_EQ(value("wrenspeak_outbound_queue_bytes"), 2300);
  EXPECT_EQ(value("wrenspeak_outbound_queue_max_bytes"), 2000);

  // The writer gives up on c1 (its peer is gone): its queue empties.
  q1->abandon();
  EXPECT_EQ(value("wrenspeak_outbound_queue_bytes"), 300);
  EXPECT_EQ(value("wrenspeak_outbound_queue_max_bytes"), 300);
  // The 300 bytes leave with c2. The connection that remains is c1, still registered although its
  // queue was abandoned.
  state->registry.unregister(c2);
  EXPECT_EQ(value("wrenspeak_connections"), 1);
  EXPECT_EQ(value("wrenspeak_outbound_queue_bytes"), 0);
}

// The instruments are globals that other tests in the process may have changed, so most checks
// compare two scrapes.
TEST(Exposition, CountersAndHistogramsAddWhatHappenedBetweenScrapes) {
  operations::Exposition exposition(nullptr, {.cluster = true, .ready = [] { return false; }});
  const auto before = exposition.scrape();
  // A series missing from the later scrape counts as -1, so even an expected difference of 0 fails
  // if the series is not exposed.
  auto delta = [&](const std::string& text, const char* series) {
    return testkit::sample_value(text, series).value_or(-1) -
           testkit::sample_value(before, series).value_or(0);
  };
  metrics::frames_received.add(5);
  metrics::auth_failures_user.add();
  metrics::redis_round_trip.observe(0.002);
  // Exposed buckets are cumulative: 0.002 falls under both bounds checked below, 0.02 only under
  // 0.025, which gives 1 and 2.
  metrics::redis_round_trip.observe(0.02);
  // A recognised text is exposed under a short name; the unknown one on the next line is counted
  // as "other".
  metrics::statement_durations.observe("SELECT username FROM users WHERE id = ?", 0.003);
  metrics::statement_durations.observe("SELECT 'not one of ours'", 0.003);
  const auto after = exposition.scrape();
  EXPECT_EQ(delta(after, "wrenspeak_frames_received_total"), 5);
  EXPECT_EQ(delta(after, R"(wrenspeak_auth_failures_total{reason="user"})"), 1);
  EXPECT_EQ(delta(after, R"(wrenspeak_auth_failures_total{reason="token"})"), 0);
  EXPECT_EQ(delta(after, "wrenspeak_redis_round_trip_seconds_count"), 2);
  EXPECT_EQ(delta(after, R"(wrenspeak_redis_round_trip_seconds_bucket{le="0.0025"})"), 1);
  EXPECT_EQ(delta(after, R"(wrenspeak_redis_round_trip_seconds_bucket{le="0.025"})"), 2);
  EXPECT_EQ(delta(after,
                  R"(wrenspeak_db_statement_duration_seconds_count{statement="user_username_lookup"})"),
            1);
  // An absolute value this time, so only a lower limit can be given: other unknown statements may
  // have been counted before.
  EXPECT_GE(testkit::sample_value(
                after, R"(wrenspeak_db_statement_duration_seconds_count{statement="other"})")
                .value_or(0),
            1);
  EXPECT_EQ(testkit::sample_value(after, R"(wrenspeak_cluster_messages_total{direction="sent"})"), 0);
  // The readiness callback given above returns false, which the gauge shows as 0.
  EXPECT_EQ(testkit::sample_value(after, "wrenspeak_ready"), 0);
  // A scrape with nothing new changes no counter.
  EXPECT_EQ(delta(exposition.scrape(), "wrenspeak_frames_received_total"), 5);
}
