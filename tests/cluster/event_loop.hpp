/*
 * Runs Boost.Asio coroutines for a test that is itself plain blocking code. The fixture's two
 * threads serve one io_context; the test thread hands it a coroutine and blocks on a future for
 * the result. Link and pair callbacks write into a Recorder under its mutex, and the test thread
 * sleeps on the condition variable until a predicate over those counts and messages holds. The
 * callbacks hold a bare pointer to the Recorder, so it has to outlive whatever link or pair was
 * given them.
 */
#pragma once
// An event loop on two threads for tests of the cluster code, and a recorder
// of what Redis links and their pair report.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "cluster/redis.hpp"
#include "cluster/redis_link.hpp"
#include "cluster/redis_url.hpp"

namespace wrenspeak::testkit {

using namespace std::chrono_literals;
using namespace wrenspeak::cluster;
namespace asio = boost::asio;

inline cluster::RedisEndpoint endpoint_of(const std::string& url) {
  std::string error;
  auto e = parse_redis_url(url, &error);
  if (!e) throw std::runtime_error("bad test Redis URL: " + error);
  return *e;
}

// Names no other test (or run) uses on the shared server.
inline std::string unique(std::string_view what) {
  // Separates names made within one process; the process id and the clock reading separate runs
  // that share the server.
  static std::atomic<int> counter{0};
  return fmt::format("test:{}:{}:{}:{}", what, ::getpid(),
                     std::chrono::steady_clock::now().time_since_epoch().count(), counter++);
}

// What a link or the pair reported, for a test to wait on.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  int ready = 0, lost = 0, up = 0, down = 0;
  std::vector<std::string> failures;
  std::vector<std::pair<std::string, std::string>> messages;

  // The predicate runs with the mutex held, so it must not call wait or update itself. On a
  // timeout the result is the predicate's last value, so false means the state was still not
  // reached.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(*this); });
  }
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mutex);
      f(*this);
    }
    // Notified after the inner block has released the mutex, so a woken waiter can take it at once
    // to test its predicate.
    changed.notify_all();
  }

  LinkEvents link_events() {
    LinkEvents e;
    e.ready = [this] { update([](Recorder& r) { ++r.ready; }); };
    e.lost = [this](const std::string&) { update([](Recorder& r) { ++r.lost; }); };
    e.failed = [this](const std::string& why, bool) {
      update([&](Recorder& r) { r.failures.push_back(why); });
    };
    e.message = [this](std::string channel, std::string payload) {
      update([&](Recorder& r) { r.messages.emplace_back(std::move(channel), std::move(payload)); });
    };
    return e;
  }
  RedisHandlers handlers() {
    RedisHandlers h;
    h.up = [this] { update([](Recorder& r) { ++r.up; }); };
    h.down = [this] { update([](Recorder& r) { ++r.down; }); };
    h.message = [this](std::string channel, std::string payload) {
      update([&](Recorder& r) { r.messages.emplace_back(std::move(channel), std::move(payload)); });
    };
    return h;
  }
};

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  void TearDown() override {
    // Dropping the work guard and stopping the context makes run() return in both threads even if
    // handlers are pending. The joins must follow, because destroying a joinable std::thread
    // terminates the process.
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  // Call it from the test thread: it blocks, and on a loop thread it would take away one of the
  // two that drive the task. An exception thrown inside the task comes out of get() here.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds timeout = 40s) {
    auto future = asio::co_spawn(ioc_, std::move(task), asio::use_future);
    if (future.wait_for(timeout) != std::future_status::ready)
      throw std::runtime_error("the task did not finish in time");
    return future.get();
  }

  std::optional<RedisReply> call(RedisLink& link, std::vector<std::string> args) {
    return run(link.async_command(std::move(args)), 10s);
  }

  // The patience has to stay below the 40 s that run allows by default, or run throws before
  // connect can report its own error.
  std::shared_ptr<Redis> connect(const std::string& url, Recorder& recorder,
                                 std::vector<std::string> channels, std::string& error,
                                 std::chrono::milliseconds patience = 10s, RedisOptions options = {}) {
    return run(Redis::connect(ioc_.get_executor(), endpoint_of(url), std::move(channels),
                              recorder.handlers(), error, patience, std::move(options)));
  }

  // Declared before work_, whose initialiser uses it; members are built in this order.
  asio::io_context ioc_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
};

}  // namespace wrenspeak::testkit
