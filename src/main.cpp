// wrenspeak-server: start-up in a fixed order, then the accept loop.

#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "allowance/local_allowance.hpp"
#include "chat/handle_message.hpp"
#include "cluster/cluster.hpp"
#include "cluster/redis_url.hpp"
#include "cluster/sentinel_config.hpp"
#include "crypto/vapid.hpp"
#include "database/pool.hpp"
#include "database/schema.hpp"
#include "database/statements.hpp"
#include "logging/log.hpp"
#include "operations/endpoint.hpp"
#include "push/http_post.hpp"
#include "push/pusher.hpp"
#include "routing/everyone.hpp"
#include "routing/local_router.hpp"
#include "routing/mutual_contacts.hpp"
#include "server/app_state.hpp"
#include "server/connection_context.hpp"
#include "server/connection_watch.hpp"
#include "server/io_threads.hpp"
#include "server/listener.hpp"
#include "server/memory_release.hpp"
#include "startup/banner.hpp"
#include "startup/command_line.hpp"
#include "startup/env_file.hpp"
#include "startup/settings.hpp"

namespace asio = boost::asio;
using namespace wrenspeak;

namespace {

constexpr int startup_failure = 101;

// Unset and empty alike: not given.
std::optional<std::string> given(const char* name) {
  auto value = startup::environment_value(name);
  if (value && value->empty()) value.reset();
  return value;
}

// The push settings: a gateway (PUSH_GATEWAY_URL), Web Push (both VAPID
// settings), both or neither. The key is loaded here, so that a wrong path
// or a file without a key stops the start and not the first push.
bool read_push_settings(chat::Options& options, push::PushSettings& push, std::string* error) {
  push.gateway_url = given("PUSH_GATEWAY_URL");
  options.push_gateway = push.gateway_url.has_value();
  const auto key = given("PUSH_VAPID_PRIVATE_KEY");
  const auto subject = given("PUSH_VAPID_SUBJECT");
  if (key.has_value() != subject.has_value()) {
    *error = "PUSH_VAPID_PRIVATE_KEY and PUSH_VAPID_SUBJECT must be set together";
    return false;
  }
  if (key) {
    struct stat file{};
    if (::stat(key->c_str(), &file) != 0 || !S_ISREG(file.st_mode) || ::access(key->c_str(), R_OK) != 0) {
      *error = fmt::format("PUSH_VAPID_PRIVATE_KEY must name a readable PEM file ({})", *key);
      return false;
    }
    const bool mailto = subject->starts_with("mailto:") && subject->size() > 7;
    const bool https = subject->starts_with("https://") && subject->size() > 8;
    if (!mailto && !https) {
      *error = "PUSH_VAPID_SUBJECT must be a mailto: or https: URL";
      return false;
    }
    std::string why;
    auto vapid = crypto::VapidKey::from_file(*key, why);
    if (!vapid) {
      *error = fmt::format("PUSH_VAPID_PRIVATE_KEY must name a P-256 key in PEM ({}: {})", *key, why);
      return false;
    }
    push.vapid = std::make_shared<const crypto::VapidKey>(std::move(*vapid));
    push.subject = *subject;
    options.push_webpush = true;
    options.push_vapid_public_key = push.vapid->public_key();
  }
  const auto coalesce = startup::seconds_setting("PUSH_COALESCE", std::chrono::seconds(10), error);
  if (!coalesce) return false;
  push.coalesce = *coalesce;
  const auto timeout = startup::seconds_setting("PUSH_TIMEOUT", std::chrono::seconds(10), error);
  if (!timeout) return false;
  if (*timeout <= std::chrono::milliseconds::zero()) {
    *error = "PUSH_TIMEOUT must be more than 0 seconds";
    return false;
  }
  push.timeout = *timeout;
  if (const auto hosts = given("PUSH_ALLOW_HOSTS")) {
    std::string_view rest = *hosts;
    while (true) {
      const auto comma = rest.find(',');
      auto host = rest.substr(0, comma);
      while (!host.empty() && host.front() == ' ') host.remove_prefix(1);
      while (!host.empty() && host.back() == ' ') host.remove_suffix(1);
      const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
      const auto inner = bracketed ? host.substr(1, host.size() - 2) : host;
      const bool fits = !inner.empty() && std::all_of(inner.begin(), inner.end(), [&](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || (bracketed && c == ':');
      });
      if (!fits) {
        *error = "PUSH_ALLOW_HOSTS must be a comma-separated list of host names";
        return false;
      }
      options.push_allow_hosts.emplace_back(host);
      push.allow_hosts.emplace_back(host);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::string why;
  if (push.gateway_url && !push::postable_url(*push.gateway_url, push.allow_hosts, why)) {
    *error = fmt::format("PUSH_GATEWAY_URL must be an https:// URL, or http:// to a host of PUSH_ALLOW_HOSTS ({})",
                         why);
    return false;
  }
  return true;
}

// A start-up failure: the step's message, ": ", the details; one write.
[[noreturn]] void fail(std::string_view step, std::string_view details) {
  const auto report = fmt::format("{}: {}\n", step, details);
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, report.data(), report.size());
  std::_Exit(startup_failure);
}

// One I/O thread per core this process may run on: a container's cpuset or
// a taskset counts, where the machine's core count would start threads that
// only take turns.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Every client is a descriptor; the soft limit is often far below the hard
// one. The limit in force afterwards.
std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    const auto wanted = limit;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit = wanted;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::uint64_t(1) << 20 : limit.rlim_cur;
}

// The connection limits from the environment. MAX_CONNECTIONS defaults to
// the descriptor limit less a reserve for everything else a process holds:
// the database pool (two descriptors a connection), Redis, the metrics
// endpoint's clients, the refusals under way, the log, the listeners and
// Asio's own.
std::optional<server::Limits> read_limits(std::uint64_t descriptors, std::string* error) {
  server::Limits limits;
  const std::uint64_t reserve = std::min<std::uint64_t>(256, descriptors / 2);
  const auto queue = startup::count_setting("MAX_QUEUE_BYTES", limits.max_queue_bytes, 1, error);
  if (!queue) return std::nullopt;
  limits.max_queue_bytes = static_cast<std::size_t>(*queue);
  const auto message = startup::count_setting("MAX_MESSAGE_BYTES", limits.max_message_bytes, 1, error);
  if (!message) return std::nullopt;
  if (*message > server::max_message_size) {
    *error = fmt::format("MAX_MESSAGE_BYTES must be at most {} (64 MiB)", server::max_message_size);
    return std::nullopt;
  }
  limits.max_message_bytes = static_cast<std::size_t>(*message);
  // A connection must hold a few of the largest messages at once, or one
  // message (a sync page, a reply behind it) could fill its queue.
  if (limits.max_queue_bytes / 4 < limits.max_message_bytes) {
    *error = fmt::format("MAX_QUEUE_BYTES must be at least 4 x MAX_MESSAGE_BYTES ({} < 4 x {})",
                         limits.max_queue_bytes, limits.max_message_bytes);
    return std::nullopt;
  }
  for (auto [name, target] : {std::pair{"HANDSHAKE_TIMEOUT", &limits.handshake_timeout},
                              {"AUTH_TIMEOUT", &limits.auth_timeout},
                              {"PING_INTERVAL", &limits.ping_interval},
                              {"IDLE_TIMEOUT", &limits.idle_timeout}}) {
    const auto value = startup::seconds_setting(name, *target, error);
    if (!value) return std::nullopt;
    *target = *value;
  }
  const auto total = startup::count_setting("MAX_CONNECTIONS", descriptors - reserve, 1, error);
  if (!total) return std::nullopt;
  limits.max_connections = static_cast<std::size_t>(*total);
  const auto per_ip = startup::count_setting("MAX_CONNECTIONS_PER_IP", 0, 0, error);
  if (!per_ip) return std::nullopt;
  limits.max_connections_per_ip = static_cast<std::size_t>(*per_ip);
  const auto per_user =
      startup::count_setting("MAX_CONNECTIONS_PER_USER", limits.max_connections_per_user, 0, error);
  if (!per_user) return std::nullopt;
  limits.max_connections_per_user = static_cast<std::size_t>(*per_user);
  const auto rate = startup::rate_setting("RATE_LIMIT", limits.rate_limit, error);
  if (!rate) return std::nullopt;
  const auto burst = startup::rate_setting("RATE_BURST", limits.rate_burst, error);
  if (!burst) return std::nullopt;
  // Either at 0 turns the bucket off.
  limits.rate_limit = *burst > 0 ? *rate : 0;
  limits.rate_burst = *burst;
  return limits;
}

// Waits until the status writer has nothing left to do, or the deadline.
asio::awaitable<void> drain_status_writes(const database::StatusWriter& status,
                                          std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (status.active_users() > 0 && std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Ready only while Redis answers a round trip too.
operations::Probe redis_probe(std::shared_ptr<cluster::Cluster> cluster) {
  return [cluster]() -> asio::awaitable<operations::ProbeOutcome> {
    if (co_await cluster->ping()) co_return operations::ProbeOutcome{true, {}};
    co_return operations::ProbeOutcome{false, "no answer"};
  };
}

// The operations endpoint (metrics, health, readiness) on its own address.
asio::awaitable<std::shared_ptr<operations::Endpoint>> open_operations(
    const std::string& address, std::shared_ptr<server::AppState> state,
    std::shared_ptr<cluster::Cluster> cluster) {
  operations::Readiness readiness;
  readiness.add("database", operations::database_probe(state->pool));
  if (cluster) readiness.add("redis", redis_probe(cluster));
  operations::Exposition::Options options;
  options.cluster = cluster != nullptr;
  std::string error;
  auto endpoint = co_await operations::Endpoint::open(address, std::move(state),
                                                      std::move(readiness), options, error);
  if (!endpoint) fail("Failed to bind metrics listener", error);
  log::info(log::target::server, "Metrics listening on {}.", endpoint->local_address());
  endpoint->start();
  co_return endpoint;
}

// Runs on the first I/O thread; the listener runs on its own thread and is
// closed there.
asio::awaitable<int> serve(startup::Settings settings, server::Limits limits, chat::Options chat_options,
                           push::PushSettings push_settings, std::string address,
                           std::optional<std::string> metrics_address,
                           std::optional<cluster::RedisEndpoint> redis_endpoint,
                           std::optional<cluster::SentinelConfig> sentinels,
                           std::chrono::milliseconds shutdown_timeout, server::IoThreads& threads,
                           std::function<void(int)> finish) {
  database::DbError db_error;
  auto pool = co_await database::Pool::open(settings.database_url, db_error);
  if (!pool) fail("Failed to connect to database", db_error.message);
  log::info(log::target::main, "Database connected successfully.");
  if (pool->galera())
    log::info(log::target::main,
              "Database: a Galera node ({} nodes in its cluster); each new connection first waits for the "
              "cluster's earlier commits, and what the cluster asks to be retried is retried.",
              pool->cluster_size());
  // What the database holds beyond the base tables decides what the
  // features that need more can do.
  const auto schema = co_await database::read_schema(*pool);
  if (!schema.ok()) fail("Failed to read the database schema", schema.error.message);
  log::info(log::target::main, "{}", database::describe(*schema.value));
  if (chat_options.contacts_scope && !schema.value->contacts)
    fail("Failed to start with PRESENCE_SCOPE=contacts",
         fmt::format("the database has no contacts table ({} adds it)", database::contacts_migration));
  if ((chat_options.push_gateway || chat_options.push_webpush) && !schema.value->push_endpoints)
    fail("Failed to start with push configured",
         fmt::format("the database has no push endpoints table ({} adds it)", database::push_endpoints_migration));
  pool->batches().use_schema(*schema.value);

  // A single process serves every user, so a status other than "offline"
  // left in the database can only come from a run that did not end cleanly.
  // With Redis, other processes may be serving those users: the processes
  // take over each other's users instead.
  if (!redis_endpoint) {
    const auto reset = co_await database::user_reset_stale_statuses(*pool);
    if (!reset.ok())
      log::warn(log::target::main, "Failed to reset stale presence statuses: {}", reset.error.message);
    else if (*reset.value > 0)
      log::info(log::target::main, "Reset {} stale presence statuses.", *reset.value);
  }

  auto state = std::make_shared<server::AppState>(std::move(settings.jwt_secret), std::move(pool),
                                                  threads.main().get_executor(), limits);
  // Every I/O thread watches its connections' time limits.
  for (auto* context : threads.all())
    asio::co_spawn(*context, server::watch_connections(state), asio::detached);
  // Who hears of a user's presence.
  std::shared_ptr<routing::Audience> audience;
  if (chat_options.contacts_scope)
    audience = std::make_shared<routing::MutualContacts>(state->registry, state->pool);
  else
    audience = std::make_shared<routing::Everyone>(state->registry);
  // Set only with REDIS_URL or REDIS_SENTINELS: this process as one of
  // several on one Redis, which then routes what the chat sends.
  std::shared_ptr<cluster::Cluster> redis_cluster;
  std::shared_ptr<routing::Router> router;
  if (redis_endpoint) {
    std::string redis_error;
    cluster::ClusterOptions cluster_options;
    cluster_options.sentinels = sentinels;
    std::weak_ptr<server::AppState> weak_state = state;
    redis_cluster = co_await cluster::Cluster::start(threads.main().get_executor(), *redis_endpoint,
                                                     std::move(weak_state), audience, redis_error,
                                                     cluster_options);
    if (!redis_cluster) fail("Failed to connect to Redis", redis_error);
    if (sentinels)
      log::info(log::target::main, "Connected to Redis master {} through the Sentinels as cluster process {}.",
                sentinels->master_name, redis_cluster->node());
    else
      log::info(log::target::main, "Connected to Redis at {} as cluster process {}.",
                redis_endpoint->describe(), redis_cluster->node());
    router = redis_cluster;
  } else {
    router = std::make_shared<routing::LocalRouter>(*state, audience);
  }
  // A user's contact additions and claims of keys are counted across the
  // processes that share the users.
  constexpr std::chrono::hours per_hour{1};
  const auto allowance = [&](const char* name, std::size_t limit) -> std::shared_ptr<allowance::Allowance> {
    if (redis_cluster) return redis_cluster->shared_allowance(name, limit, per_hour);
    return std::make_shared<allowance::LocalAllowance>(limit, per_hour);
  };
  auto chat_context = std::make_shared<chat::Context>(
      *state, router, chat_options, allowance("contact_add", chat_options.contact_adds_per_hour),
      allowance("keys_claim", chat_options.keys_claims_per_hour));
  // Offline devices are woken only with push configured; the router says
  // which devices are connected anywhere.
  if (chat_options.push_gateway || chat_options.push_webpush) {
    std::string push_error;
    std::weak_ptr<routing::Router> weak_router = router;
    auto connected = [weak_router](std::int64_t user) -> asio::awaitable<std::vector<std::int64_t>> {
      if (auto r = weak_router.lock()) co_return co_await r->connected_devices(user);
      co_return std::vector<std::int64_t>{};
    };
    chat_context->push = push::make_pusher(threads.background().get_executor(), state->pool, std::move(connected),
                                           std::move(push_settings), push_error);
    if (!chat_context->push) fail("Failed to start with push configured", push_error);
    // A registration on another process ends what this one knew of the user.
    router->on_push_registered([weak = std::weak_ptr<push::Notifier>(chat_context->push)](std::int64_t user) {
      if (auto notifier = weak.lock()) notifier->registered(user);
    });
  }
  state->handler = chat::request_handler(std::move(chat_context));

  std::string bind_error;
  auto bound = co_await server::bind_listener(address, bind_error,
                                             threads.accepting().get_executor());
  if (!bound) fail("Failed to bind TCP listener", bind_error);
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(std::move(*bound));
  std::shared_ptr<operations::Endpoint> operations_endpoint;
  if (metrics_address) operations_endpoint = co_await open_operations(*metrics_address, state, redis_cluster);
  // Signals are caught before the first connection is accepted.
  const auto executor = co_await asio::this_coro::executor;
  asio::signal_set signals(executor, SIGINT, SIGTERM);
  log::info(log::target::server, "WebSocket server running. Awaiting connections...");
  asio::co_spawn(threads.accepting(), server::accept_loop(acceptor, state, threads),
                 [state, finish](std::exception_ptr error, int status) {
                   // After a shutdown closed the listener, the shutdown decides.
                   if (state->connections.stopping() || (!error && status == 0)) return;
                   if (error) status = 1;
                   finish(status);
                 });

  asio::co_spawn(executor,
                 server::release_memory_after_crowds(
                     std::shared_ptr<server::LiveConnections>(state, &state->connections),
                     std::chrono::seconds(5)),
                 asio::detached);

  auto [signal_error, signal_number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (signal_error) co_return 1;
  // A second signal ends the process at once.
  signals.async_wait([](boost::system::error_code ec, int number) {
    if (!ec) std::_Exit(128 + number);
  });
  if (operations_endpoint) operations_endpoint->begin_shutdown();
  log::info(log::target::main, "Shutdown requested, closing {} connections.",
            state->connections.count());
  // Closed on its own thread, not waited for: a connection accepted
  // meanwhile is stopped as it registers.
  asio::post(threads.accepting(), [acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
  state->connections.stop_all();

  const auto deadline = std::chrono::steady_clock::now() + shutdown_timeout;
  if (!co_await state->connections.wait_until_empty(deadline)) {
    log::warn(log::target::main, "Shutdown timed out, {} connections cut.",
              state->connections.count());
    if (redis_cluster) co_await redis_cluster->leave();
    co_return 0;
  }
  state->status.stop();
  co_await drain_status_writes(state->status, deadline);
  if (redis_cluster) co_await redis_cluster->leave();
  // The last share of the state closes the pool's connections.
  state.reset();
  log::info(log::target::main, "Shutdown complete.");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --help and --version answer before any setting is read or anything started.
  if (const auto answered = startup::answer_command_line(argc, argv)) return *answered;

  // A log write to a closed pipe must drop the record, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  // Blocks of 1 MiB and more (the buffers of large messages) are mapped on
  // their own and so go back to the system when freed; left to itself, the
  // allocator raises this bar after each such free and keeps the memory.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

  startup::load_env_file();
  log::init_from_environment();
  const auto descriptors = raise_open_file_limit();

  std::string missing;
  auto settings = startup::read_settings(&missing);
  if (!settings) fail("Missing required setting", missing + " is not set (environment or .env file)");
  std::string invalid;
  const auto shutdown_timeout = startup::shutdown_timeout(&invalid);
  if (!shutdown_timeout) fail("Invalid setting", invalid);
  const auto limits = read_limits(descriptors, &invalid);
  if (!limits) fail("Invalid setting", invalid);
  // One I/O thread per core the process may run on, unless told otherwise.
  const auto io_threads = startup::count_setting("IO_THREADS", usable_cores(), 1, &invalid);
  if (!io_threads || *io_threads > 4096)
    fail("Invalid setting", io_threads ? "IO_THREADS must be a whole number from 1 to 4096" : invalid);
  std::unique_ptr<server::IoThreads> runtime;
  try {
    runtime = std::make_unique<server::IoThreads>(static_cast<unsigned>(*io_threads));
  } catch (const std::exception& e) {
    fail("Failed building the Runtime", e.what());
  }
  if (startup::environment_value("IO_THREADS"))
    log::info(log::target::main, "I/O threads: {} (IO_THREADS; {} cores usable).", *io_threads, usable_cores());
  chat::Options chat_options;
  const auto scope = startup::environment_value("PRESENCE_SCOPE").value_or("everyone");
  if (scope != "everyone" && scope != "contacts") fail("Invalid setting", "PRESENCE_SCOPE must be everyone or contacts");
  chat_options.contacts_scope = scope == "contacts";
  const auto max_contacts = startup::count_setting("MAX_CONTACTS", chat_options.max_contacts, 1, &invalid);
  if (!max_contacts) fail("Invalid setting", invalid);
  chat_options.max_contacts = static_cast<std::size_t>(*max_contacts);
  const auto adds =
      startup::count_setting("CONTACT_ADDS_PER_HOUR", chat_options.contact_adds_per_hour, 1, &invalid);
  if (!adds) fail("Invalid setting", invalid);
  chat_options.contact_adds_per_hour = static_cast<std::size_t>(*adds);
  const auto devices = startup::count_setting("MAX_DEVICES", chat_options.max_devices, 1, &invalid);
  if (!devices) fail("Invalid setting", invalid);
  chat_options.max_devices = static_cast<std::size_t>(*devices);
  const auto claims =
      startup::count_setting("KEYS_CLAIMS_PER_HOUR", chat_options.keys_claims_per_hour, 1, &invalid);
  if (!claims) fail("Invalid setting", invalid);
  chat_options.keys_claims_per_hour = static_cast<std::size_t>(*claims);
  push::PushSettings push_settings;
  if (!read_push_settings(chat_options, push_settings, &invalid)) fail("Invalid setting", invalid);
  const std::string address = startup::listen_address(*settings);
  // Unset or empty: no operations endpoint at all.
  auto metrics_address = startup::environment_value("METRICS_ADDR");
  if (metrics_address && metrics_address->empty()) metrics_address.reset();
  for (const auto& line : startup::banner_lines(address)) log::info(log::target::main, "{}", line);

  // Several processes behave as one server only when they share a Redis;
  // without REDIS_URL or REDIS_SENTINELS nothing of Redis is touched.
  std::optional<cluster::RedisEndpoint> redis_endpoint;
  if (auto url = startup::environment_value("REDIS_URL"); url && !url->empty()) {
    std::string error;
    redis_endpoint = cluster::parse_redis_url(*url, &error);
    if (!redis_endpoint) fail("Failed to connect to Redis", error);
  }
  // With Sentinels, Redis is the master they name; REDIS_URL then gives only
  // the credentials and the database to use there.
  std::optional<cluster::SentinelConfig> sentinels;
  if (auto list = startup::environment_value("REDIS_SENTINELS"); list && !list->empty()) {
    std::string error;
    sentinels = cluster::parse_sentinel_config(*list, startup::environment_value("REDIS_MASTER_NAME").value_or(""),
                                               &error);
    if (!sentinels) fail("Failed to connect to Redis", error);
    if (redis_endpoint && redis_endpoint->is_unix())
      fail("Failed to connect to Redis", "REDIS_URL names a Unix socket, which no Sentinel names as a master");
    if (!redis_endpoint) redis_endpoint.emplace();
  }

  std::atomic<int> status = 0;
  std::once_flag finished;
  auto finish = [&](int result) {
    std::call_once(finished, [&] {
      status = result;
      runtime->stop();
    });
  };
  asio::co_spawn(runtime->main(),
                 serve(std::move(*settings), *limits, chat_options, std::move(push_settings), address,
                       std::move(metrics_address),
                       std::move(redis_endpoint), std::move(sentinels), *shutdown_timeout, *runtime, finish),
                 [&](std::exception_ptr error, int result) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       log::error(log::target::server, "Accept loop failed: {}", e.what());
                     }
                     result = 1;
                   }
                   finish(result);
                 });

  try {
    runtime->run();
  } catch (const std::exception& e) {
    fail("Failed building the Runtime", e.what());
  }
  // After an accept failure, connection tasks still running are abandoned
  // without their clean-up.
  std::_Exit(status);
}
