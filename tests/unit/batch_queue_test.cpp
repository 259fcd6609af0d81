// The batch queue's promise to its waiters: each is woken once its batch has
// run, whatever became of the batch.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>
#include <vector>

#include "database/batch_queue.hpp"

namespace asio = boost::asio;
using namespace wrenspeak;

TEST(BatchQueue, ABatchWhoseRunnerThrowsStillWakesItsWaitersAndTheNextBatchRuns) {
  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);  // poll() again after it ran out of work
  database::Signal release_first;
  int batches = 0;
  database::BatchQueue queue(
      [&](std::vector<std::shared_ptr<database::BatchItem>>&) -> asio::awaitable<void> {
        const int n = ++batches;
        if (n == 1) co_await release_first.wait();
        if (n == 2) throw std::runtime_error("injected failure");
      },
      10);
  std::vector<int> done;
  const auto submit = [&](int id) {
    asio::co_spawn(
        ioc,
        [&, id]() -> asio::awaitable<void> {
          co_await queue.submit(std::make_shared<database::BatchItem>());
          done.push_back(id);
        },
        asio::detached);
  };
  // The first runs alone and waits; the next two form the batch that fails.
  submit(1);
  ioc.poll();
  submit(2);
  submit(3);
  ioc.poll();
  release_first.notify();
  ioc.poll();
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(batches, 2);
  // The queue is idle again: a later request runs at once.
  submit(4);
  ioc.poll();
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(batches, 3);
}
