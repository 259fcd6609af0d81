// wrenspeak-server: start-up in a fixed order, then the accept loop.

// g++ 12, inlining Asio's coroutine frames here, takes the frames' own
// operator delete for a mismatched one: a false report.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/redis.hpp"
#include "cluster/redis_url.hpp"
#include "database/pool.hpp"
#include "logging/log.hpp"
#include "server/app_state.hpp"
#include "server/listener.hpp"
#include "startup/banner.hpp"
#include "startup/env_file.hpp"
#include "startup/settings.hpp"

namespace asio = boost::asio;
using namespace wrenspeak;

namespace {

constexpr int startup_failure = 101;

// A start-up failure: the step's message, ": ", the details; one write.
[[noreturn]] void fail(std::string_view step, std::string_view details) {
  const auto report = fmt::format("{}: {}\n", step, details);
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, report.data(), report.size());
  std::_Exit(startup_failure);
}

// Every client is a descriptor; the soft limit is often far below the hard one.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

asio::awaitable<int> serve(startup::Settings settings, std::string address,
                           std::optional<cluster::RedisEndpoint> redis_endpoint) {
  database::DbError db_error;
  auto pool = co_await database::Pool::open(settings.database_url, db_error);
  if (!pool) fail("Failed to connect to database", db_error.message);
  log::info(log::target::main, "Database connected successfully.");

  std::shared_ptr<cluster::Redis> redis;
  if (redis_endpoint) {
    std::string redis_error;
    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> channels;
    cluster::RedisHandlers handlers;
    cluster::RedisOptions options;
    redis = co_await cluster::Redis::connect(executor, *redis_endpoint, std::move(channels),
                                             std::move(handlers), redis_error,
                                             std::chrono::seconds(30), std::move(options));
    if (!redis) fail("Failed to connect to Redis", redis_error);
    log::info(log::target::main, "Connected to Redis at {}.", redis_endpoint->describe());
  }

  auto state = std::make_shared<server::AppState>();
  state->jwt_secret = std::move(settings.jwt_secret);
  state->pool = std::move(pool);

  std::string bind_error;
  auto acceptor = co_await server::bind_listener(address, bind_error);
  if (!acceptor) fail("Failed to bind TCP listener", bind_error);
  log::info(log::target::server, "WebSocket server running. Awaiting connections...");
  co_return co_await server::accept_loop(std::move(*acceptor), std::move(state));
}

}  // namespace

int main() {
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<asio::io_context> runtime;
  try {
    runtime = std::make_unique<asio::io_context>(static_cast<int>(workers));
  } catch (const std::exception& e) {
    fail("Failed building the Runtime", e.what());
  }

  // A log write to a closed pipe must drop the record, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  startup::load_env_file();
  log::init_from_environment();
  raise_open_file_limit();

  std::string missing;
  auto settings = startup::read_settings(&missing);
  if (!settings) fail("Missing required setting", missing + " is not set (environment or .env file)");
  const std::string address = startup::listen_address(*settings);
  for (const auto& line : startup::banner_lines(address)) log::info(log::target::main, "{}", line);

  // Several processes behave as one server only when they share a Redis;
  // without REDIS_URL nothing of Redis is touched.
  std::optional<cluster::RedisEndpoint> redis_endpoint;
  if (auto url = startup::environment_value("REDIS_URL"); url && !url->empty()) {
    std::string error;
    redis_endpoint = cluster::parse_redis_url(*url, &error);
    if (!redis_endpoint) fail("Failed to connect to Redis", error);
  }

  int status = 0;
  asio::co_spawn(*runtime, serve(std::move(*settings), address, std::move(redis_endpoint)),
                 [&](std::exception_ptr error, int result) {
                   status = result;
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       log::error(log::target::server, "Accept loop failed: {}", e.what());
                     }
                     status = 1;
                   }
                   runtime->stop();
                 });

  std::vector<std::thread> threads;
  try {
    for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { runtime->run(); });
  } catch (const std::exception& e) {
    fail("Failed building the Runtime", e.what());
  }
  runtime->run();
  for (auto& t : threads) t.join();
  // Connection tasks still running are abandoned without their clean-up.
  std::_Exit(status);
}
