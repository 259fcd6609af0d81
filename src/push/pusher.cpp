// The notifier that pushes (see pusher.hpp). Everything here runs on one
// strand, so its queues and the coalescing state need no lock; the waits
// (the database, the router, the push services) are all asynchronous.

#include "push/pusher.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>

#include "database/devices.hpp"
#include "logging/log.hpp"
#include "metrics/metrics.hpp"
#include "push/coalescer.hpp"
#include "push/endpointless_users.hpp"
#include "push/http_post.hpp"
#include "push/push_request.hpp"
#include "push/retry_rule.hpp"
#include "push/vapid_signatures.hpp"

namespace wrenspeak::push {

namespace asio = boost::asio;

namespace {

struct Notice {
  std::int64_t user = 0;
  std::vector<std::int64_t> devices;  // empty: every device
};

struct Push {
  DeviceKey key;
  database::PushEndpoint endpoint;
  int count = 0;
  Coalescer::Clock::time_point made;
};

metrics::PushCounters& counters_of(const database::PushEndpoint& e) {
  return e.kind == "gateway" ? metrics::push_gateway : metrics::push_webpush;
}

class Pusher final : public Notifier, public std::enable_shared_from_this<Pusher> {
 public:
  Pusher(asio::any_io_executor executor, std::shared_ptr<database::Pool> pool, ConnectedDevices connected_devices,
         PushSettings settings, std::shared_ptr<Poster> poster)
      : strand_(asio::make_strand(executor)),
        pool_(std::move(pool)),
        connected_devices_(std::move(connected_devices)),
        settings_(std::move(settings)),
        poster_(std::move(poster)),
        coalescer_(settings_.coalesce, push_ttl, max_coalesced_devices),
        endpointless_(endpointless_hold, max_endpointless_users) {
    // The parameter has been moved from by now, so settings_ is read. signatures_ is set exactly
    // when there is a VAPID key.
    if (settings_.vapid) signatures_.emplace(settings_.vapid, settings_.subject);
  }

  // The check runs in the caller, before anything is posted: a user known to have no endpoint
  // costs neither a strand task nor a place among the notices.
  void stored(std::int64_t user, std::vector<std::int64_t> devices) override {
    if (endpointless_.known(user, EndpointlessUsers::Clock::now())) return;
    asio::post(strand_, [self = shared_from_this(), user, devices = std::move(devices)]() mutable {
      // Room is made before the new notice goes in, so the bound holds: at 65536 waiting, the
      // front one goes and the size is 65536 again.
      if (self->notices_.size() >= max_notices_waiting) {
        self->notices_.pop_front();
        log::warn(log::target::push, "A stored message was not looked at for push: too many waiting.");
      }
      self->notices_.push_back({user, std::move(devices)});
      self->take_in();
    });
  }

  void registered(std::int64_t user) override { endpointless_.registered(user); }

 private:
  // The notices in the order they were told: a message's push decision is
  // made after those of the messages before it. One read of endpoints
  // serves the notices of up to a read's worth of users, so that a server
  // storing thousands of messages a second (most of them for users without
  // an endpoint) reads a few hundred times a second, not once a message.
  void take_in() {
    // One batch is read at a time, which keeps the notices in order. Returning because waiting_ is
    // full strands nothing: pushes wait only while others are in flight, and the end of one of
    // those calls take_in again.
    if (taking_in_ || notices_.empty() || waiting_.size() >= max_pushes_waiting) return;
    taking_in_ = true;
    std::vector<Notice> batch;
    std::vector<std::int64_t> users;
    while (!notices_.empty()) {
      auto& next = notices_.front();
      // The limit is on distinct users, not notices: ten notices of one user take one place in the
      // read. The first notice that would add a user too many stays at the front and begins the
      // next batch.
      if (std::find(users.begin(), users.end(), next.user) == users.end()) {
        if (users.size() >= database::max_push_endpoint_users) break;
        users.push_back(next.user);
      }
      batch.push_back(std::move(next));
      notices_.pop_front();
    }
    // The coroutine holds just `this`; the self in the completion handler keeps the Pusher alive
    // until it ends. The handler runs after an exception too, so taking_in_ is cleared and the
    // queue does not stall.
    asio::co_spawn(strand_, look_at(std::move(batch), std::move(users)),
                   asio::bind_executor(strand_, [self = shared_from_this()](std::exception_ptr e) {
                     if (e) log::error(log::target::push, "Looking at stored messages for push failed.");
                     self->taking_in_ = false;
                     self->take_in();
                   }));
  }

  asio::awaitable<void> look_at(std::vector<Notice> batch, std::vector<std::int64_t> users) {
    // Read for every message, even for devices held back: a device may
    // have connected since (to any process), and then its push goes now.
    const auto since = endpointless_.generation();
    // The generation is taken before this suspends, because a registration can come in while the
    // read is under way; found() gets the earlier value along with the result.
    auto endpoints = co_await database::push_endpoints_of(*pool_, users);
    if (!endpoints.ok()) {
      log::warn(log::target::push, "Failed to load the push endpoints of {} users: {}", users.size(),
                endpoints.error.message);
      co_return;
    }
    // Leaves the users without a row of any kind. One whose endpoint this server is not configured
    // to push to has a row, and is not reported as endpointless.
    std::erase_if(users, [&](std::int64_t user) {
      return std::any_of(endpoints.value->begin(), endpoints.value->end(),
                         [&](const database::DevicePushEndpoint& e) { return e.user_id == user; });
    });
    endpointless_.found(users, since, EndpointlessUsers::Clock::now());
    // Awaited one after the other, so an earlier message's pushes are queued before a later
    // message is looked at. The references stay valid meanwhile: batch and endpoints live in this
    // frame.
    for (const auto& notice : batch) co_await look_at(notice, *endpoints.value);
  }

  asio::awaitable<void> look_at(const Notice& notice, const std::vector<database::DevicePushEndpoint>& endpoints) {
    const auto user = notice.user;
    std::vector<const database::DevicePushEndpoint*> list;
    for (const auto& e : endpoints) {
      // An endpoint passes only if its way of sending is configured. request_for relies on this
      // when it dereferences gateway_url or signatures_ unchecked.
      const bool usable = e.endpoint.kind == "gateway" ? settings_.gateway_url.has_value() : settings_.vapid != nullptr;
      const bool listed = notice.devices.empty() ||
                          std::find(notice.devices.begin(), notice.devices.end(), e.device_id) != notice.devices.end();
      if (e.user_id == user && usable && listed) list.push_back(&e);
    }
    if (list.empty()) co_return;
    const auto live = co_await connected_devices_(user);
    const auto now = Coalescer::Clock::now();
    for (const auto* e : list) {
      const DeviceKey key{user, e->device_id};
      if (std::find(live.begin(), live.end(), e->device_id) != live.end()) {
        coalescer_.live(key);
        continue;
      }
      // Connected since its last push (on any process) and gone again.
      if (e->connected_at) coalescer_.connected(key, *e->connected_at);
      const auto count = coalescer_.stored(key, now, e->read_at);
      if (!count) {
        metrics::push_coalesced.add();
        continue;
      }
      enqueue(Push{key, e->endpoint, *count, now});
    }
  }

  // A free place means waiting_ is empty, because a finished push hands its place on at once in
  // start's handler. A new push therefore cannot overtake one already waiting.
  void enqueue(Push push) {
    if (in_flight_ < max_pushes_in_flight) {
      start(std::move(push));
      return;
    }
    waiting_.push_back(std::move(push));
  }

  void start(Push push) {
    ++in_flight_;
    // Copied before push is moved away: the handler needs it to tell the coalescer that this
    // device's push is over, whatever the outcome.
    const auto key = push.key;
    asio::co_spawn(strand_, deliver(std::move(push)),
                   asio::bind_executor(strand_, [self = shared_from_this(), key](std::exception_ptr e) {
                     if (e) log::error(log::target::push, "Push to device {} of user {} failed.", key.device, key.user);
                     self->coalescer_.finished(key);
                     --self->in_flight_;
                     if (!self->waiting_.empty()) {
                       auto next = std::move(self->waiting_.front());
                       self->waiting_.pop_front();
                       self->start(std::move(next));
                     }
                     // A place among the waiting may let the stored
                     // messages be looked at again.
                     self->take_in();
                   }));
  }

  // Called anew for each try, so after a long backoff the Authorization is looked up for the time
  // of that try. The gateway branch has no failure to report.
  std::optional<PostRequest> request_for(const Push& push, std::string& error) {
    if (push.endpoint.kind == "gateway")
      return gateway_request(*settings_.gateway_url, push.key.user, push.key.device, push.endpoint.token, push.count);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto authorization = signatures_->authorization(push.endpoint.endpoint, now, error);
    if (authorization.empty()) return std::nullopt;
    return web_push_request(push.endpoint, push.count, std::move(authorization), error);
  }

  asio::awaitable<void> deliver(Push push) {
    auto& counters = counters_of(push.endpoint);
    const auto [user, device] = push.key;
    // Without a Retry-After the waits after tries 1 to 4 are 1, 2, 4 and 8 seconds, so the fifth
    // and last try comes about 15 seconds after the first, plus the time the tries themselves
    // take.
    for (int tries = 1;; ++tries) {
      std::string error;
      const auto request = request_for(push, error);
      if (!request) {
        counters.failed.add();
        log::warn(log::target::push, "Push to device {} of user {} failed: {}", device, user, error);
        co_return;
      }
      const auto answer = co_await poster_->post(*request);
      // Both flags are checked before the status: answer_of reads status 0 as worth a retry, so a
      // lasting failure that came without a status would otherwise be tried again.
      if (answer.refused || answer.lasting) {
        counters.failed.add();
        log::warn(log::target::push, "Push to device {} of user {} {}: {}", device, user,
                  answer.refused ? "refused" : "failed", answer.error);
        co_return;
      }
      switch (answer_of(answer.status)) {
        case Answer::sent:
          counters.sent.add();
          log::info(log::target::push, "Pushed device {} of user {} ({} waiting).", device, user, push.count);
          co_return;
        case Answer::gone: {
          const auto dropped = co_await database::push_endpoint_drop(*pool_, user, device, push.endpoint);
          if (!dropped.ok()) {
            counters.failed.add();
            log::warn(log::target::push, "Failed to delete the push endpoint of device {} of user {}: {}", device,
                      user, dropped.error.message);
            co_return;
          }
          // Nothing was deleted, and no counter moves for this push: it counts neither as failed
          // nor as dropped.
          if (!*dropped.value) {
            log::info(log::target::push,
                      "Push to device {} of user {} answered {}; the device has registered another endpoint since.",
                      device, user, answer.status);
            co_return;
          }
          counters.dropped.add();
          log::info(log::target::push, "Push endpoint of device {} of user {} deleted: the push service answered {}.",
                    device, user, answer.status);
          co_return;
        }
        case Answer::failed:
          counters.failed.add();
          log::warn(log::target::push, "Push to device {} of user {} failed: the push service answered {}.", device,
                    user, answer.status);
          co_return;
        // Leaves the switch, not the loop: the code below decides whether there is another try.
        case Answer::retry:
          break;
      }
      const auto why = answer.status ? fmt::format("the push service answered {}", answer.status) : answer.error;
      if (tries >= max_tries) {
        counters.failed.add();
        log::warn(log::target::push, "Push to device {} of user {} failed after {} tries: {}.", device, user, tries,
                  why);
        co_return;
      }
      const auto wait = backoff(tries, parse_retry_after(answer.retry_after, std::chrono::system_clock::now()));
      // Measures the age the push would have at its next try, its time in waiting_ included, since
      // made is set when the push is decided. Made 86,200 s ago and told to wait 300 s, it would
      // be 86,500 s old, past the 86,400 s TTL, and is given up now.
      if (Coalescer::Clock::now() + wait - push.made >= push_ttl) {
        counters.failed.add();
        log::warn(log::target::push, "Push to device {} of user {} dropped: older than its TTL ({}).", device, user,
                  why);
        co_return;
      }
      counters.retried.add();
      log::info(log::target::push, "Push to device {} of user {} tried again in {} s: {}.", device, user,
                wait.count(), why);
      asio::steady_timer timer(strand_, wait);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<database::Pool> pool_;
  ConnectedDevices connected_devices_;
  // Must stay declared before coalescer_, whose initializer reads settings_.coalesce: members are
  // initialised in the order of their declaration.
  PushSettings settings_;
  std::shared_ptr<Poster> poster_;
  Coalescer coalescer_;
  EndpointlessUsers endpointless_;
  std::optional<VapidSignatures> signatures_;  // with Web Push
  std::deque<Notice> notices_;
  bool taking_in_ = false;
  std::deque<Push> waiting_;
  std::size_t in_flight_ = 0;
};

}  // namespace

// The poster's options are copied out of settings before it is moved into the Pusher. The Pusher
// has to be owned by a shared_ptr, because stored and the completion handlers call
// shared_from_this.
std::shared_ptr<Notifier> make_pusher(asio::any_io_executor executor, std::shared_ptr<database::Pool> pool,
                                      ConnectedDevices connected_devices, PushSettings settings,
                                      std::string& error) {
  auto poster = Poster::make(PostOptions{settings.allow_hosts, settings.timeout}, error);
  if (!poster) return nullptr;
  return std::make_shared<Pusher>(std::move(executor), std::move(pool), std::move(connected_devices),
                                  std::move(settings), std::move(poster));
}

}  // namespace wrenspeak::push
