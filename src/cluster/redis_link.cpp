#include "cluster/redis_link.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <atomic>
#include <deque>

#include "metrics/metrics.hpp"

namespace wrenspeak::cluster {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Deadlines are checked at this pace, so a timeout is noticed up to about 250 ms late.
constexpr auto watchdog_tick = std::chrono::milliseconds(250);

// The private data of one command: what to do with its reply. hiredis calls
// back exactly once per command: with the reply, or with none when the
// connection ends first.
struct Pending {
  std::function<void(const redisReply*)> on_reply;
};

// hiredis frees its reply after the callback, so text and nested elements are copied out in full.
// Text is taken by length, which keeps zero bytes. Reply types without a case here become nil.
RedisReply copy_reply(const redisReply& r) {
  RedisReply out;
  switch (r.type) {
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::status;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::error;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::integer;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::string;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::array;
      out.elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(copy_reply(*r.element[i]));
      break;
    default:
      out.type = RedisReply::Type::nil;
  }
  return out;
}

// A literal address needs no lookup and goes straight to hiredis.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct RedisLink::Core : std::enable_shared_from_this<RedisLink::Core> {
  Core(asio::any_io_executor ex, RedisEndpoint e, LinkRole r, LinkEvents ev, LinkTimings t, LinkTarget tg)
      : strand(asio::make_strand(ex)),
        endpoint(std::move(e)),
        role(r),
        events(std::move(ev)),
        timings(t),
        target(std::move(tg)),
        resolver(strand),
        retry_timer(strand),
        watchdog(strand),
        backoff(t.first_retry) {}

  enum class Phase { idle, locating, resolving, connecting, setting_up, ready, waiting, stopped };

  asio::strand<asio::any_io_executor> strand;
  const RedisEndpoint endpoint;
  const LinkRole role;
  const LinkEvents events;
  const LinkTimings timings;
  const LinkTarget target;
  asio::ip::tcp::resolver resolver;
  asio::steady_timer retry_timer;
  asio::steady_timer watchdog;
  std::chrono::milliseconds backoff;

  Phase phase = Phase::idle;
  redisAsyncContext* ac = nullptr;
  // Waits on a duplicate of hiredis's socket: hiredis closes its own number,
  // and Asio must never deregister or close a number that may be reused.
  std::optional<asio::posix::stream_descriptor> socket;
  std::uint64_t epoch = 0;  // one per context; completions of older ones are ignored
  bool want_read = false, want_write = false, read_waiting = false, write_waiting = false;
  Clock::time_point attempt_started;
  std::deque<Clock::time_point> awaiting;  // send time of every reply still due
  std::size_t setup_due = 0;
  std::size_t confirmations_due = 0;
  std::string end_reason;  // set when this side ends the context
  bool refused = false;
  std::vector<std::string> channels;
  std::atomic<bool> usable{false};
  std::optional<HostPort> located;  // where the target was found for this attempt
  std::uint64_t attempts = 0;       // answers of an earlier attempt's locating are ignored
  // Set in the destructor, where shared_from_this() no longer works: reply callbacks are then
  // skipped, though their private data is still deleted.
  bool dying = false;
  bool flush_posted = false;  // a write is due after the current handler

  // Only when the io_context went away with the link's work still queued:
  // the context is freed without calling anyone back.
  ~Core() {
    if (!ac) return;
    phase = Phase::stopped;
    dying = true;
    redisAsyncFree(ac);
  }

  // ---------------------------------------------------------------- lifecycle

  void start() {
    // Starting again is ignored; a second watchdog and a second attempt would otherwise run beside
    // the first.
    if (phase != Phase::idle) return;
    run_watchdog();
    attempt();
  }

  void stop() {
    if (phase == Phase::stopped) return;
    const bool had_context = ac != nullptr;
    // Set before the context is freed, so that context_gone() sees it and neither reports a loss
    // nor schedules a retry.
    phase = Phase::stopped;
    usable = false;
    retry_timer.cancel();
    watchdog.cancel();
    resolver.cancel();
    if (had_context) {
      end_reason = "stopped";
      redisAsyncFree(ac);  // ends in context_gone()
    }
  }

  void attempt() {
    attempt_started = Clock::now();
    if (target.locate) return locate();
    if (endpoint.is_unix()) return open_context(endpoint.unix_path, 0);
    connect_to(endpoint.host, endpoint.port);
  }

  // The target's answer comes back on the strand; only the latest attempt's counts.
  void locate() {
    phase = Phase::locating;
    located.reset();
    const auto id = ++attempts;
    target.locate([self = shared_from_this(), id](std::optional<HostPort> where, std::string why) {
      asio::post(self->strand, [self, id, where = std::move(where), why = std::move(why)]() mutable {
        if (self->phase != Phase::locating || self->attempts != id) return;
        if (!where) return self->attempt_failed(why, false);
        self->located = *where;
        // The connection's own time starts now.
        self->attempt_started = Clock::now();
        self->connect_to(where->host, where->port);
      });
    });
  }

  void connect_to(const std::string& host, std::uint16_t port) {
    if (is_ip_literal(host)) return open_context(host, port);
    // hiredis would resolve the name with a blocking call; the resolver runs
    // the lookup on a thread of its own.
    phase = Phase::resolving;
    resolver.async_resolve(
        host, std::to_string(port),
        [self = shared_from_this(), port](const boost::system::error_code& ec,
                                          asio::ip::tcp::resolver::results_type results) {
          if (self->phase != Phase::resolving) return;
          if (ec) return self->attempt_failed(ec.message(), false);
          if (results.empty()) return self->attempt_failed("no address for the host", false);
          self->open_context(results.begin()->endpoint().address().to_string(), port);
        });
  }

  void open_context(const std::string& address, std::uint16_t port) {
    phase = Phase::connecting;
    redisAsyncContext* c = endpoint.is_unix() ? redisAsyncConnectUnix(address.c_str())
                                              : redisAsyncConnect(address.c_str(), port);
    if (!c) return attempt_failed("out of memory", false);
    if (c->err) {
      std::string reason = c->errstr;
      redisAsyncFree(c);
      return attempt_failed(reason, false);
    }
    const int copy = ::dup(c->c.fd);
    if (copy < 0) {
      redisAsyncFree(c);
      return attempt_failed("cannot duplicate the socket", false);
    }
    boost::system::error_code ec;
    socket.emplace(strand);
    socket->assign(copy, ec);
    if (ec) {
      ::close(copy);
      socket.reset();
      redisAsyncFree(c);
      return attempt_failed(ec.message(), false);
    }
    ac = c;
    ++epoch;
    ac->data = this;
    ac->ev.data = this;
    ac->ev.addRead = [](void* p) { static_cast<Core*>(p)->set_read(true); };
    ac->ev.delRead = [](void* p) { static_cast<Core*>(p)->set_read(false); };
    ac->ev.addWrite = [](void* p) { static_cast<Core*>(p)->set_write(true); };
    ac->ev.delWrite = [](void* p) { static_cast<Core*>(p)->set_write(false); };
    ac->ev.cleanup = [](void* p) { static_cast<Core*>(p)->context_gone(); };
    // The first writability tells that the connection is established.
    redisAsyncSetConnectCallback(ac, [](const redisAsyncContext* c, int status) {
      auto* core = static_cast<Core*>(c->data);
      if (status != REDIS_OK) {
        if (core->end_reason.empty()) core->end_reason = c->c.errstr;
        return;  // hiredis frees the context next, which ends in context_gone()
      }
      // Commands are sent from outside hiredis's callback.
      asio::post(core->strand, [self = core->shared_from_this(), epoch = core->epoch] {
        if (self->epoch == epoch && self->ac) self->set_up();
      });
    });
  }

  // Every end of a context passes here: hiredis calls it while freeing one,
  // whoever started that. Pending commands have had their empty replies.
  void context_gone() {
    const bool was_ready = phase == Phase::ready;
    std::string reason = !end_reason.empty() ? end_reason
                         : ac && ac->c.err   ? std::string(ac->c.errstr)
                                             : std::string("connection closed");
    const bool was_refused = refused;
    ac = nullptr;
    ++epoch;
    if (socket) {
      boost::system::error_code ignored;
      socket->close(ignored);
      socket.reset();
    }
    want_read = want_write = read_waiting = write_waiting = flush_posted = false;
    awaiting.clear();
    setup_due = confirmations_due = 0;
    end_reason.clear();
    refused = false;
    usable = false;
    if (phase == Phase::stopped) return;
    phase = Phase::waiting;
    report_unusable();
    if (was_ready) {
      if (events.lost) events.lost(reason);
    } else if (events.failed) {
      events.failed(reason, was_refused);
    }
    schedule_retry();
  }

  void attempt_failed(const std::string& reason, bool was_refused) {
    if (phase == Phase::stopped) return;
    phase = Phase::waiting;
    report_unusable();
    if (events.failed) events.failed(reason, was_refused);
    schedule_retry();
  }

  void report_unusable() {
    if (!located) return;
    const auto where = std::move(*located);
    located.reset();
    if (target.outcome) target.outcome(where, false);
  }

  // Where the target is now is known: no back-off before going there.
  void moved(const HostPort& where, std::string reason) {
    if (!target.locate) return;
    switch (phase) {
      case Phase::connecting:
      case Phase::setting_up:
      case Phase::ready:
        if (!located || *located == where) return;
        end_context(std::move(reason));
        break;
      case Phase::waiting:
        break;
      default:
        return;
    }
    if (phase != Phase::waiting) return;
    // The cancelled wait's handler finds the link in another phase.
    retry_timer.cancel();
    attempt();
  }

  void schedule_retry() {
    // The delay doubles up to the limit: with a first retry of 100 ms and a maximum of 1000 ms the
    // waits are 100, 200, 400, 800, 1000 and 1000 ms. Reaching ready sets it back to the first.
    retry_timer.expires_after(backoff);
    backoff = std::min(backoff * 2, timings.max_retry);
    retry_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec && self->phase == Phase::waiting) self->attempt();
    });
  }

  // Ends the current context from outside hiredis's callbacks.
  void end_context(std::string reason) {
    // A lookup has no context to free, so it is cancelled and counted as a failed attempt. In the
    // waiting phase there is neither, and the call does nothing because a retry is already due.
    if (phase == Phase::resolving) {
      resolver.cancel();
      phase = Phase::waiting;
      attempt_failed(reason, false);
      return;
    }
    if (!ac) return;
    // Stored before freeing, since context_gone() reads it during the call.
    end_reason = std::move(reason);
    redisAsyncFree(ac);
  }

  void run_watchdog() {
    watchdog.expires_after(watchdog_tick);
    watchdog.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->phase == Phase::stopped) return;
      self->check_deadlines();
      self->run_watchdog();
    });
  }

  void check_deadlines() {
    const auto now = Clock::now();
    switch (phase) {
      case Phase::resolving:
      case Phase::connecting:
      case Phase::setting_up:
        // One clock covers lookup, connection and set-up together: with a limit of 5000 ms, a
        // lookup of 2000 ms leaves 3000 ms for the rest.
        if (now - attempt_started > timings.connect_timeout)
          end_context(fmt::format("no answer within {} ms", timings.connect_timeout.count()));
        break;
      case Phase::ready:
        // SUBSCRIBE is not entered in awaiting, so a quiet subscription link does not time out
        // here.
        if (!awaiting.empty() && now - awaiting.front() > timings.reply_timeout)
          end_context(fmt::format("no reply within {} ms", timings.reply_timeout.count()));
        break;
      default:
        break;
    }
  }

  // ------------------------------------------------------------ set-up

  void set_up() {
    phase = Phase::setting_up;
    if (!endpoint.is_unix()) redisEnableKeepAlive(&ac->c);
    std::vector<std::vector<std::string>> steps;
    if (!endpoint.password.empty()) {
      if (endpoint.username.empty())
        steps.push_back({"AUTH", endpoint.password});
      else
        steps.push_back({"AUTH", endpoint.username, endpoint.password});
    }
    if (endpoint.database != 0) steps.push_back({"SELECT", std::to_string(endpoint.database)});
    // A located server may have changed roles since it was named (a master
    // demoted, the Sentinels not yet agreed): it must say what it is now.
    if (!target.role.empty()) steps.push_back({"ROLE"});
    // Proves that the server answers commands (a server still loading its
    // data refuses them) before anything is subscribed.
    steps.push_back({"PING"});
    setup_due = steps.size();
    for (auto& step : steps) {
      const bool decisive = step.front() != "PING" && step.front() != "ROLE";
      const bool role_check = step.front() == "ROLE";
      send(step, [this, epoch = epoch, decisive, role_check](const redisReply* reply) {
        if (!reply || epoch != this->epoch) return;
        if (role_check && reply->type != REDIS_REPLY_ERROR && end_reason.empty()) {
          const auto actual = role_of(*reply);
          if (actual != target.role) {
            end_reason = fmt::format("{} answers as {}, not as the {}",
                                     located ? located->describe() : std::string("the server"),
                                     actual.empty() ? std::string("something else") : actual, target.role);
            asio::post(strand, [self = shared_from_this(), epoch] {
              if (self->epoch == epoch) self->end_context(self->end_reason);
            });
            return;
          }
        }
        if (reply->type == REDIS_REPLY_ERROR) {
          // A refusal of the password or the database is final; anything
          // else (a server still loading) is worth another attempt.
          if (end_reason.empty()) {
            end_reason = std::string(reply->str, reply->len);
            refused = decisive || end_reason.starts_with("NOAUTH") ||
                      end_reason.starts_with("WRONGPASS");
          }
          asio::post(strand, [self = shared_from_this(), epoch] {
            if (self->epoch == epoch) self->end_context(self->end_reason);
          });
          return;
        }
        if (--setup_due == 0 && end_reason.empty()) set_up_done();
      });
    }
  }

  void set_up_done() {
    // The link is not ready until each channel is confirmed. The list outlives the contexts, so a
    // reconnect subscribes to all of it again.
    if (role == LinkRole::subscriptions && !channels.empty()) {
      confirmations_due = channels.size();
      subscribe_now(channels);
      return;
    }
    became_ready();
  }

  static std::string role_of(const redisReply& reply) {
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements == 0) return {};
    const auto& first = *reply.element[0];
    if (first.type != REDIS_REPLY_STRING && first.type != REDIS_REPLY_STATUS) return {};
    return std::string(first.str, first.len);
  }

  void became_ready() {
    phase = Phase::ready;
    backoff = timings.first_retry;
    usable = true;
    if (located && target.outcome) target.outcome(*located, true);
    if (events.ready) events.ready();
  }

  // ------------------------------------------------------------ commands

  bool send(const std::vector<std::string>& args, std::function<void(const redisReply*)> on_reply) {
    // hiredis writes the command into its own buffer before returning, so these pointers into args
    // need to last only for the call. Explicit lengths let arguments hold any bytes, including
    // zeros.
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    argv.reserve(args.size());
    lengths.reserve(args.size());
    for (const auto& a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    // Owned through a raw pointer while hiredis holds it: the callback deletes it, or the branch
    // below when hiredis does not take the command.
    auto* pending = new Pending{std::move(on_reply)};
    const int rc = redisAsyncCommandArgv(
        ac,
        [](redisAsyncContext* c, void* reply, void* privdata) {
          auto* p = static_cast<Pending*>(privdata);
          auto* core = static_cast<Core*>(c->data);
          // An empty reply removes nothing here; context_gone() clears the whole queue.
          if (reply && !core->awaiting.empty()) {
            if (core->role == LinkRole::commands)
              metrics::redis_round_trip.observe(
                  std::chrono::duration<double>(Clock::now() - core->awaiting.front()).count());
            core->awaiting.pop_front();
          }
          if (!core->dying) p->on_reply(static_cast<const redisReply*>(reply));
          delete p;
        },
        pending, static_cast<int>(argv.size()), argv.data(), lengths.data());
    if (rc != REDIS_OK) {
      // The callback will not come for a command that was not accepted, so the caller gets its
      // empty reply here.
      pending->on_reply(nullptr);
      delete pending;
      return false;
    }
    awaiting.push_back(Clock::now());
    return true;
  }

  void command(std::vector<std::string> args, ReplyHandler done) {
    if (phase != Phase::ready || role != LinkRole::commands) {
      if (done) done(std::nullopt);
      return;
    }
    // The caller's handler runs after hiredis has returned, never inside it.
    send(args, [this, epoch = epoch, done = std::move(done)](const redisReply* reply) {
      // A located master that refuses writes was demoted: the link finds the
      // new one (the caller gets the refusal, as for any failed command).
      if (reply && target.locate && reply->type == REDIS_REPLY_ERROR &&
          std::string_view(reply->str, reply->len).starts_with("READONLY")) {
        asio::post(strand, [self = shared_from_this(), epoch] {
          if (self->epoch == epoch && self->phase == Phase::ready)
            self->end_context("the master refuses writes (READONLY): it is a replica now");
        });
      }
      if (!done) return;
      std::optional<RedisReply> result;
      if (reply) result = copy_reply(*reply);
      asio::post(strand, [done, result = std::move(result)]() mutable { done(std::move(result)); });
    });
  }

  // ------------------------------------------------------------ subscriptions

  void subscribe(std::vector<std::string> more) {
    std::vector<std::string> added;
    for (auto& channel : more) {
      // Duplicates are left out: with a and b listed, a request for b and c adds and sends only c.
      // Each name must be listed once, as set-up waits for one confirmation per entry.
      if (std::find(channels.begin(), channels.end(), channel) != channels.end()) continue;
      channels.push_back(channel);
      added.push_back(std::move(channel));
    }
    if (!added.empty() && phase == Phase::ready) subscribe_now(added);
  }

  void subscribe_now(const std::vector<std::string>& names) {
    // The first length, 9, is that of the word SUBSCRIBE.
    std::vector<const char*> argv{"SUBSCRIBE"};
    std::vector<std::size_t> lengths{9};
    for (const auto& n : names) {
      argv.push_back(n.data());
      lengths.push_back(n.size());
    }
    // Every subscribed channel calls back here, for its confirmation and for
    // each message, and once more with no reply when the context ends.
    redisAsyncCommandArgv(
        ac,
        [](redisAsyncContext* c, void* reply, void*) {
          auto* core = static_cast<Core*>(c->data);
          if (reply) core->on_subscription_reply(*static_cast<const redisReply*>(reply));
        },
        nullptr, static_cast<int>(argv.size()), argv.data(), lengths.data());
  }

  void on_subscription_reply(const redisReply& reply) {
    // Confirmations and messages are both arrays of three: the kind, the channel, then the
    // subscription count or the payload.
    if (reply.type != REDIS_REPLY_ARRAY || reply.elements < 3) return;
    const redisReply& kind = *reply.element[0];
    if (kind.type != REDIS_REPLY_STRING) return;
    const std::string_view k(kind.str, kind.len);
    if (k == "message") {
      const redisReply& channel = *reply.element[1];
      const redisReply& payload = *reply.element[2];
      if (channel.type != REDIS_REPLY_STRING || payload.type != REDIS_REPLY_STRING) return;
      if (events.message)
        events.message(std::string(channel.str, channel.len), std::string(payload.str, payload.len));
    } else if (k == "subscribe") {
      // Redis confirms each channel separately, so three channels count 3, 2, 1, 0 and the last
      // makes the link ready. Confirmations that come once the link is ready change nothing.
      if (phase == Phase::setting_up && confirmations_due > 0 && --confirmations_due == 0)
        became_ready();
    }
  }

  // ------------------------------------------------------------ readiness

  void set_read(bool on) {
    // Asio's waits fire once while hiredis expects lasting interest, so the flag is kept and the
    // wait handler renews the wait as long as it is set.
    want_read = on;
    if (on) wait_read();
  }
  void set_write(bool on) {
    want_write = on;
    if (!on) return;
    // While connecting, writability is what tells that the connection is
    // up. Once it is, the socket is nearly always writable: the commands are
    // written right after the current handler (so that those queued together
    // go in one write), sparing a readiness wait and its pass through the
    // reactor; only what the socket does not take waits for writability.
    if (phase != Phase::setting_up && phase != Phase::ready) return wait_write();
    // Several commands sent within one handler share a single posted write.
    if (flush_posted) return;
    flush_posted = true;
    asio::post(strand, [self = shared_from_this(), epoch = epoch] {
      self->flush_posted = false;
      // Between posting and running, the context may have ended or hiredis may have nothing left
      // to write.
      if (epoch != self->epoch || !self->want_write || !self->ac) return;
      redisAsyncHandleWrite(self->ac);
      // Writing can end the context, so the epoch is compared again before waiting on a socket
      // that may be gone.
      if (epoch == self->epoch && self->want_write) self->wait_write();
    });
  }

  void wait_read() {
    if (read_waiting || !socket) return;
    read_waiting = true;
    socket->async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this(), epoch = epoch](const boost::system::error_code& ec) {
                         // A wait of an older context returns before touching read_waiting, which
                         // by now belongs to the newer one.
                         if (epoch != self->epoch) return;
                         self->read_waiting = false;
                         if (ec == asio::error::operation_aborted) return;
                         if (ec) return self->end_context(ec.message());
                         // Handling the input runs reply callbacks and may free the context; the
                         // epoch check after it keeps a dead context from being waited on.
                         if (self->want_read && self->ac) redisAsyncHandleRead(self->ac);
                         if (epoch == self->epoch && self->want_read) self->wait_read();
                       });
  }

  void wait_write() {
    // Mirrors wait_read(), with the same single pending wait and the same epoch checks.
    if (write_waiting || !socket) return;
    write_waiting = true;
    socket->async_wait(asio::posix::stream_descriptor::wait_write,
                       [self = shared_from_this(), epoch = epoch](const boost::system::error_code& ec) {
                         if (epoch != self->epoch) return;
                         self->write_waiting = false;
                         if (ec == asio::error::operation_aborted) return;
                         if (ec) return self->end_context(ec.message());
                         if (self->want_write && self->ac) redisAsyncHandleWrite(self->ac);
                         if (epoch == self->epoch && self->want_write) self->wait_write();
                       });
  }
};

RedisLink::RedisLink(asio::any_io_executor executor, RedisEndpoint endpoint, LinkRole role,
                     LinkEvents events, LinkTimings timings, LinkTarget target)
    : core_(std::make_shared<Core>(std::move(executor), std::move(endpoint), role,
                                   std::move(events), timings, std::move(target))) {}

// The posted stop holds its own share of the core, which therefore outlives this object until the
// connection is closed.
RedisLink::~RedisLink() { stop(); }

void RedisLink::start() {
  asio::post(core_->strand, [core = core_] { core->start(); });
}

void RedisLink::stop() {
  asio::post(core_->strand, [core = core_] { core->stop(); });
}

void RedisLink::command(std::vector<std::string> args, ReplyHandler done) {
  // The strand runs posted work in order, so commands issued one after another by a caller are
  // sent in that order.
  asio::post(core_->strand, [core = core_, args = std::move(args), done = std::move(done)]() mutable {
    core->command(std::move(args), std::move(done));
  });
}

asio::awaitable<std::optional<RedisReply>> RedisLink::async_command(std::vector<std::string> args) {
  // A named initiation: g++ 12 may destroy a lambda temporary of a co_await
  // expression twice, and this one owns a share of the link.
  auto initiation = [core = core_, args = std::move(args)](auto handler) mutable {
    // The awaiting coroutine resumes on its own executor, not the link's.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    // The coroutine's handler can only be moved, but the reply callback ends up in a
    // std::function, which must be copyable; the shared pointer makes it so.
    asio::post(core->strand, [core, args = std::move(args), shared]() mutable {
      core->command(std::move(args), [shared](std::optional<RedisReply> reply) {
        auto ex = asio::get_associated_executor(*shared);
        asio::post(ex, [shared, reply = std::move(reply)]() mutable { (*shared)(std::move(reply)); });
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(std::optional<RedisReply>)>(std::move(initiation),
                                                                           asio::use_awaitable);
}

void RedisLink::subscribe(std::vector<std::string> channels) {
  asio::post(core_->strand, [core = core_, channels = std::move(channels)]() mutable {
    core->subscribe(std::move(channels));
  });
}

void RedisLink::reset(std::string reason) {
  // Ends the connection but not the link: unless it was stopped, a new attempt follows after the
  // retry delay.
  asio::post(core_->strand, [core = core_, reason = std::move(reason)]() mutable {
    core->end_context(std::move(reason));
  });
}

void RedisLink::moved(HostPort where, std::string reason) {
  asio::post(core_->strand, [core = core_, where = std::move(where), reason = std::move(reason)]() mutable {
    core->moved(where, std::move(reason));
  });
}

// Only a hint for other threads, as the link can be lost right after it is read.
bool RedisLink::ready() const { return core_->usable; }

}  // namespace wrenspeak::cluster
