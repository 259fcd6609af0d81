#pragma once
// Runs coroutines to completion from a plain test body.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <vector>

namespace wrenspeak::testkit {

// Runs `make()`'s awaitable on a strand of a fresh io_context with `threads`
// threads and returns its result.
template <class Make>
auto run_async(Make make, int threads = 2) {
  boost::asio::io_context ioc(threads);
  auto future = boost::asio::co_spawn(boost::asio::make_strand(ioc), make(), boost::asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : pool) t.join();
  return future.get();
}

}  // namespace wrenspeak::testkit
