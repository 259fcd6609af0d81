/*
 * Finds a master's current address by asking the configured Sentinels one after another over
 * short-lived links until one names it. Each search is a Query that runs on its own strand and
 * keeps itself alive through the handlers it gives its link; it ends by calling its handler with
 * an address or a reason. What is learnt between searches sits in the shared State: an answer
 * makes its Sentinel the first asked next time, and a link's report that the address was unusable
 * moves the start on to the next one.
 */
#include "cluster/sentinel_locator.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <charconv>
#include <mutex>
#include <optional>

#include "cluster/log_target.hpp"
#include "logging/log.hpp"

namespace wrenspeak::cluster {

namespace asio = boost::asio;

// Held by shared pointer so that a running query can outlast the locator. Queries and outcome
// reports come in from different threads, so the fields after the mutex are touched with it held.
struct SentinelLocator::State : std::enable_shared_from_this<SentinelLocator::State> {
  State(asio::any_io_executor ex, SentinelConfig c, LinkTimings t)
      : executor(std::move(ex)), config(std::move(c)), timings(t) {}

  const asio::any_io_executor executor;
  const SentinelConfig config;
  const LinkTimings timings;

  std::mutex mutex;
  std::size_t first = 0;                // the Sentinel asked first
  std::optional<HostPort> named;        // what the Sentinel `first` named last
  std::optional<HostPort> found;        // the master the links last used

  // A master named by Sentinel `index`.
  void named_by(std::size_t index, const HostPort& where) {
    std::lock_guard lock(mutex);
    first = index;
    named = where;
  }

  void outcome(const HostPort& where, bool usable) {
    // The old address is copied out so that the logging below runs without the lock.
    std::optional<HostPort> before;
    {
      std::lock_guard lock(mutex);
      if (!usable) {
        // That Sentinel may not have heard of a failover yet: the next one
        // is asked first.
        if (named == where) {
          // With three Sentinels and `first` at 2, this gives 0. Clearing `named` keeps a second
          // report about the same address from passing over another Sentinel.
          first = (first + 1) % config.sentinels.size();
          named.reset();
        }
        // `found` is left as it was, so a master that comes back at the same address is not logged
        // as new or moved.
        return;
      }
      if (found == where) return;
      before = found;
      found = where;
    }
    if (!before)
      log::info(log_target, "Redis master {} found at {} through the Sentinels.", config.master_name,
                where.describe());
    else
      log::warn(log_target, "Redis master {} moved from {} to {}: following the failover.", config.master_name,
                before->describe(), where.describe());
  }

  std::size_t first_to_ask() {
    std::lock_guard lock(mutex);
    return first;
  }
};

namespace {

// One question to the Sentinels, each asked over a connection of its own
// until one answers. The connections report on their own strands; the
// query goes on on its own.
struct Query : std::enable_shared_from_this<Query> {
  Query(std::shared_ptr<SentinelLocator::State> s, Located d)
      : state(std::move(s)), strand(asio::make_strand(state->executor)), done(std::move(d)) {}

  std::shared_ptr<SentinelLocator::State> state;
  asio::strand<asio::any_io_executor> strand;
  Located done;
  // `asked` counts the Sentinels given up on and so also numbers the current turn. With three
  // Sentinels and `start` at 2, the turns 0, 1, 2 ask the Sentinels 2, 0, 1.
  std::size_t start = 0, asked = 0;  // of all the Sentinels
  std::unique_ptr<RedisLink> link;
  std::string last_error;
  bool finished = false;

  std::size_t index() const { return (start + asked) % state->config.sentinels.size(); }

  void next() {
    if (asked == state->config.sentinels.size()) {
      return finish(std::nullopt, fmt::format("no Sentinel named the master {} ({})", state->config.master_name,
                                              last_error));
    }
    const auto& sentinel = state->config.sentinels[index()];
    RedisEndpoint endpoint;
    endpoint.host = sentinel.host;
    endpoint.port = sentinel.port;
    LinkEvents events;
    auto self = shared_from_this();
    // Handlers carry the turn they were made for: an event still queued from a dropped link no
    // longer matches `asked` and is ignored.
    const auto turn = asked;
    // Posting moves the work to the query's strand, which guards its fields, and keeps the link
    // from being destroyed inside its own callback.
    events.ready = [self, turn] { asio::post(self->strand, [self, turn] { self->ask(turn); }); };
    events.failed = [self, turn](const std::string& why, bool) {
      asio::post(self->strand, [self, turn, why] { self->skip(turn, why); });
    };
    events.lost = [self, turn](const std::string& why) {
      asio::post(self->strand, [self, turn, why] { self->skip(turn, why); });
    };
    link = std::make_unique<RedisLink>(state->executor, std::move(endpoint), LinkRole::commands, std::move(events),
                                       state->timings);
    link->start();
  }

  void ask(std::size_t turn) {
    if (turn != asked || finished) return;
    link->command({"SENTINEL", "get-master-addr-by-name", state->config.master_name},
                  [self = shared_from_this(), turn](std::optional<RedisReply> reply) {
                    asio::post(self->strand, [self, turn, reply = std::move(reply)]() mutable {
                      self->answered(turn, std::move(reply));
                    });
                  });
  }

  void answered(std::size_t turn, std::optional<RedisReply> reply) {
    if (turn != asked || finished) return;
    if (!reply) return skip(turn, "no answer");
    if (reply->is_error()) return skip(turn, reply->text);
    if (reply->is_nil()) return skip(turn, fmt::format("it knows no master {}", state->config.master_name));
    HostPort where;
    unsigned port = 0;
    if (reply->type == RedisReply::Type::array && reply->elements.size() == 2 &&
        reply->elements[0].type == RedisReply::Type::string && reply->elements[1].type == RedisReply::Type::string) {
      where.host = reply->elements[0].text;
      const auto& text = reply->elements[1].text;
      // The whole text must be a number from 1 to 65535: "6379" passes, while "6379x" stops short
      // of the end and "70000" is too large, and both leave 0, which is refused below.
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (ec != std::errc{} || end != text.data() + text.size() || port == 0 || port > 65535) port = 0;
    }
    if (where.host.empty() || port == 0) return skip(turn, "an answer that names no address");
    where.port = static_cast<std::uint16_t>(port);
    // Recorded before the handler runs, so that an outcome reported in response finds the address
    // already tied to its Sentinel.
    state->named_by(index(), where);
    finish(std::move(where), {});
  }

  void skip(std::size_t turn, const std::string& why) {
    if (turn != asked || finished) return;
    last_error = fmt::format("{}: {}", state->config.sentinels[index()].describe(), why);
    // Dropping the link at its first failure also ends its own retries, so a Sentinel gets one
    // attempt per query. The error text above needs index() before `asked` moves on.
    link.reset();  // stops it
    ++asked;
    next();
  }

  void finish(std::optional<HostPort> where, std::string why) {
    finished = true;
    link.reset();
    // Moved out first, so the query no longer holds the handler or what it captured once the call
    // returns.
    auto call = std::move(done);
    call(std::move(where), std::move(why));
  }
};

void start_query(std::shared_ptr<SentinelLocator::State> state, Located done) {
  auto query = std::make_shared<Query>(state, std::move(done));
  // Set before the post, since next() reads it on the strand. The post also means `done` is never
  // called from inside this function.
  query->start = state->first_to_ask();
  asio::post(query->strand, [query] { query->next(); });
}

}  // namespace

SentinelLocator::SentinelLocator(asio::any_io_executor executor, SentinelConfig config, LinkTimings timings)
    : state_(std::make_shared<State>(std::move(executor), std::move(config), timings)) {}

SentinelLocator::~SentinelLocator() = default;

void SentinelLocator::locate(Located done) { start_query(state_, std::move(done)); }

LinkTarget SentinelLocator::master_target() {
  LinkTarget target;
  // Weak, so a link holding this target does not keep the state alive. Once the state is gone,
  // locate still answers, at once and on the caller's thread, and outcomes are dropped.
  std::weak_ptr<State> weak = state_;
  target.locate = [weak](Located done) {
    if (auto s = weak.lock()) return start_query(std::move(s), std::move(done));
    done(std::nullopt, "stopped");
  };
  target.role = "master";
  target.outcome = [weak](const HostPort& where, bool usable) {
    if (auto s = weak.lock()) s->outcome(where, usable);
  };
  return target;
}

const SentinelConfig& SentinelLocator::config() const { return state_->config; }

}  // namespace wrenspeak::cluster
