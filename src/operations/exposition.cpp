/*
 * Turns the server's running totals into Prometheus text. Impl's constructor registers the metric
 * families and keeps raw pointers into the registry; from then on each scrape takes the lock, has
 * refresh() copy current figures into those metrics, and serializes the registry. Gauges are
 * overwritten, while counters and histograms receive the difference since the previous scrape,
 * which the link structs remember. Between scrapes nothing is copied, so the registry is as fresh
 * as the latest scrape. Series for database statements are added later, when refresh() first meets
 * a statement.
 */
#include "operations/exposition.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "database/pool.hpp"
#include "database/statements.hpp"
#include "metrics/metrics.hpp"
#include "operations/process_metrics.hpp"
#include "server/app_state.hpp"

namespace wrenspeak::operations {

namespace {

using prometheus::Labels;

// The gauge belongs to `r`, so the reference holds as long as the registry does. Registering a
// name again yields the family already there, which lets two calls with different labels, such as
// the idle and in_use pool gauges, become two series of one family.
prometheus::Gauge& gauge(prometheus::Registry& r, const std::string& name, const std::string& help,
                         const Labels& labels = {}) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r).Add(labels);
}

// Only the 16 finite bounds: the Prometheus histogram adds the +Inf bucket itself, which makes the
// 17 buckets of a snapshot. Both sides count a duration equal to a bound in that bound's bucket,
// so counts carry over one to one.
prometheus::Histogram::BucketBoundaries latency_buckets() {
  return {metrics::latency_bounds.begin(), metrics::latency_bounds.end()};
}

// Prometheus counters only go up by a delta; the server's instruments hold
// totals. Each scrape adds what was counted since the one before.
struct CounterLink {
  const metrics::Counter* source;
  prometheus::Counter* target;
  // Zero to begin with, so the first sync carries over everything counted since the process
  // started.
  std::uint64_t seen = 0;

  void sync() {
    const auto now = source->value();
    // With `seen` at 40 and a total of 45, the target goes up by 5. The comparison also keeps the
    // unsigned subtraction from wrapping into a huge increment.
    if (now > seen) target->Increment(static_cast<double>(now - seen));
    seen = now;
  }
};

// Does for a histogram what CounterLink does for a counter. The source is handed to sync() each
// time and must be the same one on every call, or the differences mean nothing.
struct HistogramLink {
  prometheus::Histogram* target;
  metrics::LatencyHistogram::Snapshot seen{};

  void sync(const metrics::LatencyHistogram& source) {
    const auto now = source.snapshot();
    // Returning without touching `seen` loses nothing: a sum that moved before its count did is
    // still in the difference at the next sync that finds a new count.
    if (now.count == seen.count) return;
    // ObserveMultiple needs exactly one increment per bucket, +Inf included, and throws on another
    // size. The increments are per bucket, not cumulative: if one bucket went from 7 to 9 and the
    // others stood still, it gets 2 and they get 0.
    std::vector<double> increments(now.buckets.size());
    for (std::size_t i = 0; i < increments.size(); ++i)
      increments[i] = static_cast<double>(now.buckets[i] - seen.buckets[i]);
    target->ObserveMultiple(increments, now.sum_seconds - seen.sum_seconds);
    seen = now;
  }
};

}  // namespace

// Owns the registry and the bookkeeping between scrapes. The metric pointers lead into `registry`,
// so they must not be used beyond this object's life.
struct Exposition::Impl {
  Impl(const std::shared_ptr<server::AppState>& s, Options o) : weak_state(s), options(std::move(o)) {
    auto& r = registry;
    connections = &gauge(r, "wrenspeak_connections", "Open WebSocket connections.");
    authenticated = &gauge(r, "wrenspeak_authenticated_connections",
                           "WebSocket connections that have authenticated.");
    bound_users = &gauge(r, "wrenspeak_bound_users",
                         "Users with a connection that receives their messages.");
    queue_bytes = &gauge(r, "wrenspeak_outbound_queue_bytes",
                         "Bytes queued for sending, all connections together.");
    queue_max_bytes = &gauge(r, "wrenspeak_outbound_queue_max_bytes",
                             "Bytes queued for sending on the connection with the most.");
    // Registered only when there is a callback to ask. Otherwise `ready` stays null, refresh()
    // skips it, and the metric is absent rather than 0.
    if (options.ready)
      ready = &gauge(r, "wrenspeak_ready", "1 while the server is ready (as /readyz), else 0.");

    // Pairs an instrument with its series and queues the pair for refresh(). Calls that share a
    // name must differ in labels: equal labels would return the same series, and two sources would
    // add into it.
    auto counter = [&](const metrics::Counter& source, const std::string& name,
                       const std::string& help, const Labels& labels = {}) {
      auto& family = prometheus::BuildCounter().Name(name).Help(help).Register(r);
      counters.push_back({&source, &family.Add(labels)});
    };
    counter(metrics::messages_stored, "wrenspeak_messages_stored_total",
            "Direct messages stored in the database.");
    counter(metrics::messages_forwarded, "wrenspeak_messages_forwarded_total",
            "Direct messages handed to an online recipient.");
    counter(metrics::messages_failed, "wrenspeak_messages_failed_total",
            "Direct messages the database did not store.");
    counter(metrics::database_retries, "wrenspeak_database_retries_total",
            "Database work run again after a failure worth retrying.");
    counter(metrics::frames_received, "wrenspeak_frames_received_total",
            "WebSocket data messages read from clients.");
    counter(metrics::frames_sent, "wrenspeak_frames_sent_total",
            "WebSocket text messages written to clients.");
    const std::string auth_help = "Refused authentications, by what was wrong.";
    counter(metrics::auth_failures_token, "wrenspeak_auth_failures_total", auth_help,
            {{"reason", "token"}});
    counter(metrics::auth_failures_user, "wrenspeak_auth_failures_total", auth_help,
            {{"reason", "user"}});
    counter(metrics::accept_errors, "wrenspeak_accept_errors_total",
            "Failed accepts on the WebSocket listener.");
    const std::string closed_help = "Connections the server ended because a limit was reached, by limit.";
    // One family with seven series, told apart by `reason`. A new limit needs its own entry here
    // to be exposed.
    for (const auto& [source, reason] : {std::pair{&metrics::closed_queue_full, "queue_full"},
                                         {&metrics::closed_handshake_timeout, "handshake_timeout"},
                                         {&metrics::closed_auth_timeout, "auth_timeout"},
                                         {&metrics::closed_idle_timeout, "idle_timeout"},
                                         {&metrics::closed_close_timeout, "close_timeout"},
                                         {&metrics::closed_rate_limit, "rate_limit"},
                                         {&metrics::closed_replaced, "replaced"}})
      counter(*source, "wrenspeak_connections_closed_total", closed_help, {{"reason", reason}});
    const std::string refused_help = "Connections answered 503 at their upgrade request, by limit.";
    counter(metrics::refused_max_connections, "wrenspeak_connections_refused_total", refused_help,
            {{"reason", "max_connections"}});
    counter(metrics::refused_max_per_ip, "wrenspeak_connections_refused_total", refused_help,
            {{"reason", "max_connections_per_ip"}});
    counter(metrics::frames_dropped, "wrenspeak_frames_dropped_total",
            "Typing and presence frames dropped for a connection whose queue was over half full.");
    counter(metrics::requests_limited, "wrenspeak_requests_limited_total",
            "Requests refused for going over the connection's request rate.");
    for (const auto& [source, kind] : {std::pair{&metrics::push_webpush, "webpush"}, {&metrics::push_gateway, "gateway"}}) {
      counter(source->sent, "wrenspeak_push_sent_total", "Pushes the push service took (2xx), by kind.",
              {{"kind", kind}});
      counter(source->failed, "wrenspeak_push_failed_total",
              "Pushes given up: refused, failed, out of tries or time, or too many waiting; by kind.",
              {{"kind", kind}});
      counter(source->retried, "wrenspeak_push_retried_total",
              "Pushes tried again after a 429, a 5xx or no answer, by kind.", {{"kind", kind}});
      counter(source->dropped, "wrenspeak_push_endpoints_dropped_total",
              "Push endpoints deleted because the push service answered 404 or 410, by kind.", {{"kind", kind}});
    }
    counter(metrics::push_coalesced, "wrenspeak_push_coalesced_total",
            "Messages for an offline device that added no push (one pending or made within PUSH_COALESCE).");
    counter(metrics::messages_too_large, "wrenspeak_messages_too_large_total",
            "Messages longer than MAX_MESSAGE_BYTES, dropped as they were read.");

    // The family is kept rather than a histogram, because the label values are known only once
    // statements have run. Until then it has no series.
    statement_family = &prometheus::BuildHistogram()
                            .Name("wrenspeak_db_statement_duration_seconds")
                            .Help("Time a database statement took on its connection.")
                            .Register(r);
    const std::string pool_help = "Database connections held by the pool.";
    pool_idle = &gauge(r, "wrenspeak_db_pool_connections", pool_help, {{"state", "idle"}});
    pool_in_use = &gauge(r, "wrenspeak_db_pool_connections", pool_help, {{"state", "in_use"}});
    pool_waiters = &gauge(r, "wrenspeak_db_pool_waiters",
                          "Statements waiting for a database connection.");

    // Without a cluster these series are never registered, and the empty `redis` makes refresh()
    // pass over the round trips.
    if (options.cluster) {
      redis.emplace(HistogramLink{&prometheus::BuildHistogram()
                                       .Name("wrenspeak_redis_round_trip_seconds")
                                       .Help("Round trip of a Redis command.")
                                       .Register(r)
                                       .Add({}, latency_buckets())});
      const std::string routed_help = "Messages routed between server processes through Redis.";
      counter(metrics::cluster_messages_sent, "wrenspeak_cluster_messages_total", routed_help,
              {{"direction", "sent"}});
      counter(metrics::cluster_messages_received, "wrenspeak_cluster_messages_total", routed_help,
              {{"direction", "received"}});
    }

    // Not a CounterLink: the CPU total comes from the operating system as fractional seconds, so
    // refresh() tracks it by hand with `cpu_seen`.
    cpu = &prometheus::BuildCounter()
               .Name("process_cpu_seconds_total")
               .Help("Total user and system CPU time spent in seconds.")
               .Register(r)
               .Add({});
    resident = &gauge(r, "process_resident_memory_bytes", "Resident memory size in bytes.");
    virtual_memory = &gauge(r, "process_virtual_memory_bytes", "Virtual memory size in bytes.");
    open_fds = &gauge(r, "process_open_fds", "Number of open file descriptors.");
    max_fds = &gauge(r, "process_max_fds", "Maximum number of open file descriptors.");
    start_time = &gauge(r, "process_start_time_seconds",
                        "Start time of the process since unix epoch in seconds.");
  }

  // The caller holds `mutex`. Sources that cannot be read at the moment leave their gauges at the
  // last value set.
  void refresh() {
    // The lock keeps the state alive for this block only. Once the server has let go of it, the
    // block is skipped and the rest is still refreshed.
    if (const auto state = weak_state.lock()) {
      const auto totals = state->registry.totals();
      connections->Set(static_cast<double>(totals.connections));
      authenticated->Set(static_cast<double>(totals.authenticated));
      queue_bytes->Set(static_cast<double>(totals.queued_bytes));
      queue_max_bytes->Set(static_cast<double>(totals.largest_queue_bytes));
      bound_users->Set(static_cast<double>(state->registry.bound_user_count()));
      if (state->pool) {
        const auto stats = state->pool->stats();
        pool_idle->Set(static_cast<double>(stats.idle));
        // Taking the smaller of the two keeps the result from falling below zero: 8 open and 3
        // idle give 5 in use, and an idle figure above the open one gives 0.
        pool_in_use->Set(static_cast<double>(stats.open - std::min(stats.open, stats.idle)));
        pool_waiters->Set(static_cast<double>(stats.waiting));
      }
    }
    for (auto& link : counters) link.sync();
    metrics::statement_durations.for_each(
        [&](std::string_view text, const metrics::LatencyHistogram& source) {
          // The map's transparent comparison finds a string_view without building a string, so a
          // text is copied only when it is new.
          auto it = statements.find(text);
          if (it == statements.end()) {
            // An empty text is how for_each marks the shared overflow histogram. Should two texts
            // get the same label, they share one target, and since each link keeps its own `seen`,
            // their differences add up correctly.
            const auto label = text.empty() ? std::string_view("other")
                                            : database::statement_label(text);
            auto& target = statement_family->Add({{"statement", std::string(label)}},
                                                 latency_buckets());
            it = statements.emplace(std::string(text), HistogramLink{&target}).first;
          }
          // A link made just above starts from an empty snapshot, so this first sync brings over
          // all the statement's earlier observations.
          it->second.sync(source);
        });
    if (redis) redis->sync(metrics::redis_round_trip);
    if (ready) ready->Set(options.ready() ? 1 : 0);
    if (const auto process = read_process_figures()) {
      // `cpu_seen` never goes back, so a lower reading is not counted twice: readings of 10.0, 9.9
      // and 10.2 add 10.0, nothing, then 0.2.
      if (process->cpu_seconds > cpu_seen) cpu->Increment(process->cpu_seconds - cpu_seen);
      cpu_seen = std::max(cpu_seen, process->cpu_seconds);
      resident->Set(process->resident_bytes);
      virtual_memory->Set(process->virtual_bytes);
      open_fds->Set(process->open_fds);
      max_fds->Set(process->max_fds);
      start_time->Set(process->start_time_seconds);
    }
  }

  // Weak, so that exposing the metrics does not prolong the life of the server's state.
  std::weak_ptr<server::AppState> weak_state;
  Options options;
  // Held for a whole scrape. It guards the `seen` values, `cpu_seen` and `statements`: two
  // overlapping refreshes could add the same difference twice.
  std::mutex mutex;
  prometheus::Registry registry;

  prometheus::Gauge* connections;
  prometheus::Gauge* authenticated;
  prometheus::Gauge* bound_users;
  prometheus::Gauge* queue_bytes;
  prometheus::Gauge* queue_max_bytes;
  prometheus::Gauge* ready = nullptr;
  std::vector<CounterLink> counters;
  prometheus::Family<prometheus::Histogram>* statement_family;
  std::map<std::string, HistogramLink, std::less<>> statements;  // by statement text
  prometheus::Gauge* pool_idle;
  prometheus::Gauge* pool_in_use;
  prometheus::Gauge* pool_waiters;
  std::optional<HistogramLink> redis;
  prometheus::Counter* cpu;
  double cpu_seen = 0;
  prometheus::Gauge* resident;
  prometheus::Gauge* virtual_memory;
  prometheus::Gauge* open_fds;
  prometheus::Gauge* max_fds;
  prometheus::Gauge* start_time;
};

// `state` is only observed: Impl keeps a weak pointer, and this parameter's share ends with the
// call.
Exposition::Exposition(std::shared_ptr<server::AppState> state, Options options)
    : impl_(std::make_unique<Impl>(state, std::move(options))) {}

// Defaulted here because destroying Impl needs its complete definition.
Exposition::~Exposition() = default;

// Refreshing and collecting happen under one lock, so the text shows the figures this call copied.
// The readiness callback runs inside that lock too and must not call scrape() itself, which would
// deadlock.
std::string Exposition::scrape() {
  std::lock_guard lock(impl_->mutex);
  impl_->refresh();
  return prometheus::TextSerializer().Serialize(impl_->registry.Collect());
}

}  // namespace wrenspeak::operations
