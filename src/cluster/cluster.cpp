// Several processes on one Redis as one server: the router that sends what
// the chat sends to whichever process holds the user, and keeps the
// directory, the users' presence and the processes' liveness in step.

// g++ 12, inlining Asio's coroutine frame allocation here, takes the
// frames' own operator delete for a mismatched one: a false report.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "cluster/cluster.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <mutex>
#include <set>

#include "cluster/bindings.hpp"
#include "cluster/directory.hpp"
#include "cluster/presence_order.hpp"
#include "cluster/redis.hpp"
#include "cluster/shared_allowance.hpp"
#include "database/statements.hpp"
#include "database/status_writer.hpp"
#include "logging/log.hpp"
#include "metrics/metrics.hpp"
#include "protocol/device_message.hpp"
#include "protocol/server_message.hpp"
#include "protocol/timestamp.hpp"
#include "server/app_state.hpp"

namespace wrenspeak::cluster {

namespace asio = boost::asio;
using server::OutboundMessage;

namespace {

database::StatusUpdate update_for(std::string_view status) {
  if (status == "online") return database::StatusUpdate::online();
  if (status == "offline") return database::StatusUpdate::offline();
  return database::StatusUpdate::status_text(status);
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

struct Cluster::State : std::enable_shared_from_this<Cluster::State> {
  State(asio::any_io_executor ex, std::weak_ptr<server::AppState> a, std::shared_ptr<routing::Audience> who,
        ClusterOptions o)
      : executor(ex), strand(asio::make_strand(ex)), app(std::move(a)), audience(std::move(who)), options(o),
        prune_timer(strand) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;  // joining again, one at a time
  std::weak_ptr<server::AppState> app;
  std::shared_ptr<routing::Audience> audience;  // who hears of a user's presence
  ClusterOptions options;
  std::string node;
  std::string endpoint_text;
  std::shared_ptr<Redis> redis;
  std::shared_ptr<Directory> directory;
  std::unique_ptr<Liveness> liveness;
  Bindings bindings;
  PresenceOrder order;
  asio::steady_timer prune_timer;
  bool rejoining = false;       // strand only
  bool rejoin_again = false;    // strand only
  std::set<std::string> given_up;  // strand only: processes already logged
  std::atomic<bool> leaving{false};
  std::mutex push_hook_mutex;
  std::function<void(std::int64_t)> push_hook;  // under push_hook_mutex

  // ------------------------------------------------------------ presence

  // Announces a change of the user's presence to this process's connections
  // (unless a newer one was announced here already, or `tell_local` is false:
  // they were told while Redis was out of reach) and to every other process.
  void announce(std::int64_t user, std::int64_t gen, const std::string& status,
                const std::optional<std::string>& username, std::optional<server::ConnectionId> skip,
                bool tell_local = true) {
    const auto frame = OutboundMessage::notice(username ? protocol::presence_online(user, *username)
                                                      : protocol::presence(user, status));
    const bool newest = order.announce_if_newer(user, gen, [&] {
      if (tell_local) audience->tell(user, frame, skip);
    });
    if (!newest) return;
    metrics::cluster_messages_sent.add();
    const PresenceNotice notice{node, user, status, username, gen, std::nullopt};
    // Scoped to contacts: only to the processes that hold some of them.
    if (auto listeners = audience->listeners(user))
      directory->publish_listed(*listeners, encode_listed(notice));
    else
      redis->command({"PUBLISH", std::string(presence_channel), encode(notice)}, nullptr);
  }

  // The announcement of an authentication, returning once Redis has taken it.
  asio::awaitable<void> announce_confirmed(std::int64_t user, std::int64_t gen,
                                           const std::string& username) {
    const auto frame = OutboundMessage::notice(protocol::presence_online(user, username));
    if (!order.announce_if_newer(user, gen, [&] { audience->tell(user, frame); })) co_return;
    metrics::cluster_messages_sent.add();
    const PresenceNotice notice{node, user, "online", username, gen, std::nullopt};
    if (auto listeners = audience->listeners(user)) {
      co_await directory->publish_listed_confirmed(std::move(*listeners), encode_listed(notice));
      co_return;
    }
    std::vector<std::string> command{"PUBLISH", std::string(presence_channel), encode(notice)};
    co_await redis->async_command(std::move(command));
  }

  // Holding the turn of a status write numbered `gen`: true when no newer
  // change of the user happened anywhere, so the change may be announced.
  // Otherwise the write may have landed after the newer one's, so the status
  // the newer change wants is written again, and nothing is announced (the
  // newer change's process announces it).
  asio::awaitable<bool> still_newest(server::AppState& a, std::int64_t user, std::int64_t gen,
                                     database::StatusWriter::Turn& turn) {
    const auto wanted = co_await directory->wanted_status(user);
    if (!wanted || wanted->first <= gen || wanted->second.empty()) co_return true;
    turn.release();
    const auto change = a.registry.status_change(user);
    co_await a.status.apply(user, change.version, update_for(wanted->second));
    co_return false;
  }

  // Stores a change numbered `gen` in the order of this process's writes for
  // the user, and announces it unless something newer came first.
  asio::awaitable<bool> store_and_announce(server::AppState& a, std::int64_t user, std::int64_t gen,
                                           std::string status, std::optional<std::uint64_t> version,
                                           std::optional<server::ConnectionId> skip,
                                           bool tell_local = true) {
    const auto v = version ? *version : a.registry.status_change(user).version;
    auto turn = co_await a.status.apply(user, v, update_for(status));
    if (turn.superseded()) co_return false;
    if (!co_await still_newest(a, user, gen, turn)) co_return false;
    announce(user, gen, status, std::nullopt, skip, tell_local);
    co_return true;
  }

  asio::awaitable<void> set_offline(server::AppState& a, std::int64_t user, std::int64_t gen,
                                    std::optional<std::uint64_t> version,
                                    std::optional<server::ConnectionId> skip, bool log_it,
                                    bool tell_local = true) {
    const bool announced = co_await store_and_announce(a, user, gen, "offline", version, skip, tell_local);
    if (announced && log_it)
      log::info(log::target::server, "User {} disconnected and set offline.", user);
  }

  // ------------------------------------------------------------ connections

  // The user's binding moved, or was found, as the directory says (as of
  // the binding's `version`).
  void follow(server::AppState& a, std::int64_t user, const std::optional<Binder>& binder,
              std::int64_t version) {
    if (!binder) {
      bindings.unbound_everywhere(user, version);
      return;
    }
    if (binder->node == node) {
      const auto conn = parse_connection_id(binder->conn);
      if (conn && a.registry.user_of(*conn) == user) bindings.bound_here(user, *conn, version);
      return;
    }
    if (a.registry.has_connection(user))
      bindings.bound_elsewhere(user, version);
    else
      bindings.forget(user);
  }

  asio::awaitable<void> release(server::AppState& a, std::int64_t user, server::ConnectionId conn,
                                std::optional<server::StatusChange> last_here,
                                std::optional<server::ConnectionId> skip) {
    bindings.member_removed(conn);
    // Until the directory answers, deliveries for the user find its other
    // connections here, or go through Redis.
    bindings.unbound(user, conn);
    if (last_here) bindings.forget(user);
    std::optional<Release> result;
    if (redis->up()) result = co_await directory->release(user, conn.text());
    if (result && result->state == Release::State::offline) {
      co_await set_offline(a, user, result->gen,
                           last_here ? std::optional<std::uint64_t>(last_here->version) : std::nullopt,
                           skip, true);
      co_return;
    }
    if (result && result->state == Release::State::still_online) {
      if (!last_here) follow(a, user, result->binder, result->version);
      co_return;
    }
    // Redis could not be told, or did not list the connection (this process
    // was given up meanwhile): what a single process does, and the directory
    // is put right when this process registers again.
    if (!last_here) co_return;
    bindings.released_unannounced(user);
    const auto turn = co_await a.status.apply(user, last_here->version, database::StatusUpdate::offline());
    if (turn.superseded()) co_return;
    audience->tell(user, OutboundMessage::notice(protocol::presence(user, "offline")), skip);
    log::info(log::target::server, "User {} disconnected and set offline.", user);
  }

  // The directory replaced `conn`, the user's oldest connection (or, for a
  // `device`, the device's earlier connection), for a newer one: it closes,
  // and goes without telling the directory or anyone (the user stays online
  // through the newer one).
  void replace(server::AppState& a, std::int64_t user, server::ConnectionId conn, bool device = false) {
    auto departure = device ? a.registry.close_device(conn, user, routing::device_replaced_code,
                                                      routing::device_replaced_reason)
                            : a.registry.replace(conn, user, a.limits.max_connections_per_user);
    if (!departure) return;
    bindings.member_removed(conn);
    bindings.unbound(user, conn);
    if (!departure->offline) return;
    bindings.forget(user);
    if (!a.registry.has_connection(user)) audience->left(user);
  }

  // A device's connection here ends (connected again, or removed): it goes
  // as a replaced one does, the user online through its other connections
  // or not at all.
  void close_device(server::AppState& a, std::int64_t user, server::ConnectionId conn, std::uint16_t code,
                    std::string_view reason) {
    auto departure = a.registry.close_device(conn, user, code, reason);
    if (!departure) return;
    asio::co_spawn(executor, depart(shared_from_this(), conn, std::move(*departure)), asio::detached);
  }
  static asio::awaitable<void> depart(std::shared_ptr<State> self, server::ConnectionId conn,
                                      server::Departure departure) {
    auto a = self->app.lock();
    if (!a || !departure.entry.user_id) co_return;
    const auto user = *departure.entry.user_id;
    co_await self->release(*a, user, conn, departure.offline, std::nullopt);
    if (departure.offline && !a->registry.has_connection(user)) self->audience->left(user);
  }

  // Where the directory says the user's devices are, as of `version`.
  void devices_reported(std::int64_t user, const std::vector<std::string>& nodes, std::int64_t version) {
    const bool elsewhere = std::any_of(nodes.begin(), nodes.end(), [&](const auto& n) { return n != node; });
    bindings.devices_at(user, elsewhere, version);
  }

  // Each of the user's devices connected here gets its frame, if any.
  static bool deliver_to_devices_here(
      server::AppState& a, std::int64_t user,
      const std::function<std::optional<OutboundMessage>(std::int64_t)>& for_device) {
    bool queued = false;
    for (const auto& d : a.registry.device_connections(user))
      if (auto frame = for_device(d.device_id)) queued = a.registry.send_to_connection(d.id, std::move(*frame)) || queued;
    return queued;
  }

  // ------------------------------------------------------------ from Redis

  void on_message(const std::string& channel, const std::string& payload) {
    auto a = app.lock();
    if (!a) return;
    std::string error;
    auto message = decode_cluster_message(payload, &error);
    if (!message) {
      log::warn(log_target, "Dropped a message from Redis on {}: {}", channel, error);
      return;
    }
    // To every process, only a presence for everyone; to one process,
    // everything else (a presence listing whom it is for among them).
    const auto* notice = std::get_if<PresenceNotice>(&*message);
    const auto* changed = std::get_if<DevicesChangedNotice>(&*message);
    const bool announcement = (notice && !notice->to) || (changed && !changed->to) ||
                              std::holds_alternative<PushRegisteredNotice>(*message);
    if (announcement != (channel == presence_channel)) {
      log::warn(log_target, "Dropped a message from Redis on {}: not a kind sent there", channel);
      return;
    }
    metrics::cluster_messages_received.add();
    auto& registry = a->registry;
    std::visit(
        Overloaded{
            [&](ForwardedMessage& m) {
              if (m.conn.empty()) {
                // For this process's devices of the user, each its own copy.
                const auto now = protocol::format_timestamp(std::chrono::system_clock::now());
                const auto client_id = m.client_id ? std::optional<std::string_view>(*m.client_id) : std::nullopt;
                const bool queued = deliver_to_devices_here(*a, *m.to, [&](std::int64_t device) -> std::optional<OutboundMessage> {
                  if (m.copies.empty())
                    return OutboundMessage::text(protocol::direct_message(m.from, m.message_id, m.encrypted_body,
                                                                          m.nonce, m.message_type, now, client_id));
                  for (const auto& c : m.copies)
                    if (c.device_id == device)
                      return OutboundMessage::text(protocol::direct_message(m.from, m.message_id, c.encrypted_body,
                                                                            c.nonce, m.message_type, now, client_id));
                  return std::nullopt;
                });
                if (!queued) return;
                metrics::messages_forwarded.add();
                asio::co_spawn(executor, stamp_delivered(a, m.message_id), asio::detached);
                return;
              }
              const auto conn = parse_connection_id(m.conn);
              if (!conn || !still_speaks_for(registry, *conn, m.to)) return;
              const bool queued = registry.send_to_connection(
                  *conn, OutboundMessage::text(protocol::direct_message(
                             m.from, m.message_id, m.encrypted_body, m.nonce, m.message_type,
                             protocol::format_timestamp(std::chrono::system_clock::now()),
                             m.client_id ? std::optional<std::string_view>(*m.client_id) : std::nullopt)));
              // Stamped by the process that queued it for a live connection.
              if (!queued) return;
              metrics::messages_forwarded.add();
              asio::co_spawn(executor, stamp_delivered(a, m.message_id), asio::detached);
            },
            [&](ForwardedTyping& m) {
              if (m.conn.empty()) {
                deliver_to_devices_here(*a, *m.to, [&](std::int64_t) {
                  return std::optional(OutboundMessage::notice(protocol::typing(m.from, m.is_typing)));
                });
                return;
              }
              if (const auto conn = parse_connection_id(m.conn); conn && still_speaks_for(registry, *conn, m.to))
                registry.send_to_connection(*conn, OutboundMessage::notice(protocol::typing(m.from, m.is_typing)));
            },
            [&](ForwardedReceipt& m) {
              if (m.conn.empty()) {
                deliver_to_devices_here(*a, *m.to, [&](std::int64_t) {
                  return std::optional(OutboundMessage::text(protocol::read_receipt(m.message_id, m.read_by)));
                });
                return;
              }
              if (const auto conn = parse_connection_id(m.conn); conn && still_speaks_for(registry, *conn, m.to))
                registry.send_to_connection(
                    *conn, OutboundMessage::text(protocol::read_receipt(m.message_id, m.read_by)));
            },
            [&](BindNotice& m) {
              const auto conn = parse_connection_id(m.conn);
              if (conn && registry.user_of(*conn) == m.user) bindings.bound_here(m.user, *conn, m.ver);
            },
            [&](UnbindNotice& m) { bindings.moved_away(m.user, m.ver); },
            [&](ReplacedNotice& m) {
              if (const auto conn = parse_connection_id(m.conn)) replace(*a, m.user, *conn);
            },
            [&](DeviceReplacedNotice& m) {
              if (const auto conn = parse_connection_id(m.conn)) replace(*a, m.user, *conn, true);
            },
            [&](DeviceNodesNotice& m) {
              // Of interest only while the user has connections here.
              if (registry.has_connection(m.user)) devices_reported(m.user, m.nodes, m.ver);
            },
            [&](DevicesChangedNotice& m) {
              if (m.origin == node) return;
              const auto frame = OutboundMessage::text(protocol::devices_changed(m.user));
              if (!m.to) {
                registry.send_to_all_of(m.user, frame);
                audience->tell(m.user, frame);
                return;
              }
              if (std::find(m.to->begin(), m.to->end(), m.user) != m.to->end()) registry.send_to_all_of(m.user, frame);
              audience->tell_listed(m.user, frame, *m.to);
            },
            [&](PushRegisteredNotice& m) {
              if (m.origin == node) return;
              std::function<void(std::int64_t)> hook;
              {
                const std::lock_guard lock(push_hook_mutex);
                hook = push_hook;
              }
              if (hook) hook(m.user);
            },
            [&](DeviceNotice& m) {
              for (const auto& d : registry.device_connections(m.user)) {
                if (d.device_id != m.device) continue;
                if (m.removed)
                  close_device(*a, m.user, d.id, routing::device_removed_code, routing::device_removed_reason);
                else
                  registry.send_to_connection(d.id, OutboundMessage::text(protocol::keys_low(m.kept)));
              }
            },
            [&](ContactNotice& m) {
              audience->contact_changed(routing::ContactChange{m.user, m.contact, m.added, m.mutual, m.user_name,
                                                               m.user_status, m.contact_name, m.contact_status});
            },
            [&](PresenceNotice& m) {
              if (m.origin == node) return;  // its own connections heard it already
              const auto frame = OutboundMessage::notice(
                  m.username ? protocol::presence_online(m.user, *m.username)
                             : protocol::presence(m.user, m.status));
              order.announce_if_newer(m.user, m.gen, [&] {
                if (m.to)
                  audience->tell_listed(m.user, frame, *m.to);
                else
                  audience->tell(m.user, frame);
              });
            },
        },
        *message);
  }

  // A routed delivery names the connection the directory knew for the user;
  // the connection may have authenticated as someone else since, as the
  // bind path checks too.
  static bool still_speaks_for(const server::ClientRegistry& registry, server::ConnectionId conn,
                               std::optional<std::int64_t> user) {
    return !user || registry.user_of(conn) == *user;
  }

  static asio::awaitable<void> stamp_delivered(std::shared_ptr<server::AppState> a, std::int64_t id) {
    co_await database::message_mark_delivered(*a->pool, id);
  }

  // ------------------------------------------------------------ failures

  // Who hears of a user that has no connection here is not known here (with
  // presence to contacts, the user's lists are held only where the user is):
  // they are read for an announcement made on its behalf, and dropped again.
  asio::awaitable<bool> borrow_lists(server::AppState& a, std::int64_t user) {
    if (a.registry.has_connection(user)) co_return false;
    co_await audience->joined(user);
    co_return true;
  }
  void return_lists(server::AppState& a, std::int64_t user, bool borrowed) {
    if (borrowed && !a.registry.has_connection(user)) audience->left(user);
  }

  static asio::awaitable<void> reaped(std::shared_ptr<State> self, Reaped r) {
    auto a = self->app.lock();
    if (!a) co_return;
    self->handle_reaped(*a, std::move(r));
    for (const auto& s : r.users) {
      if (s.action != UserState::Action::offline) continue;
      const bool borrowed = co_await self->borrow_lists(*a, s.user);
      co_await self->set_offline(*a, s.user, s.gen, std::nullopt, std::nullopt, true);
      self->return_lists(*a, s.user, borrowed);
    }
  }

  void handle_reaped(server::AppState& a, const Reaped& r) {
    if (given_up.insert(r.node).second)
      log::warn(log_target, "Cluster process {} stopped renewing its liveness; taking over its users.",
                r.node);
    for (const auto& s : r.users)
      if (s.action != UserState::Action::offline) follow(a, s.user, s.binder, s.version);
  }

  void rejoin_soon() {
    asio::co_spawn(strand, rejoin(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> rejoin(std::shared_ptr<State> self) {
    if (self->rejoining) {
      self->rejoin_again = true;
      co_return;
    }
    self->rejoining = true;
    do {
      self->rejoin_again = false;
      if (!self->leaving && self->redis->up()) co_await self->rejoin_once();
    } while (self->rejoin_again);
    self->rejoining = false;
  }

  // Registers every authenticated connection of this process again, with
  // its place in the order of authentications, and sets right what the
  // other processes were told meanwhile. This process's own connections
  // heard of every change here as it happened, so the announcements go to
  // the other processes only.
  asio::awaitable<void> rejoin_once() {
    auto a = app.lock();
    if (!a) co_return;
    co_await directory->load_scripts();
    // Reports from before this join may carry versions of a Redis that has
    // since restarted; the join's own result is newer than any of them.
    bindings.reset_versions();
    std::vector<LocalMember> numbered;
    std::vector<Bindings::Member> unnumbered;
    for (const auto& m : bindings.members()) {
      if (m.seq > 0)
        numbered.push_back({m.user, m.conn.text(), m.seq, m.device});
      else
        unnumbered.push_back(m);
    }
    auto released = bindings.take_released();
    const auto count = numbered.size() + unnumbered.size();
    auto states = co_await directory->join(options.liveness.ttl, std::move(numbered), released);
    if (!states) {
      bindings.give_back_released(released);
      rejoin_again = redis->up();
      co_return;
    }
    for (const auto& s : *states) {
      follow(*a, s.user, s.binder, s.version);
      switch (s.action) {
        case UserState::Action::online:
          co_await store_and_announce(*a, s.user, s.gen, "online", std::nullopt, std::nullopt, false);
          break;
        case UserState::Action::offline: {
          const bool borrowed = co_await borrow_lists(*a, s.user);
          co_await set_offline(*a, s.user, s.gen, std::nullopt, std::nullopt, false, false);
          return_lists(*a, s.user, borrowed);
          break;
        }
        case UserState::Action::restore_local: {
          // This process told its connections the user had gone; the user
          // stayed online elsewhere.
          const bool borrowed = co_await borrow_lists(*a, s.user);
          audience->tell(s.user,
                         OutboundMessage::notice(protocol::presence(s.user, s.status.empty() ? "online" : s.status)));
          return_lists(*a, s.user, borrowed);
          break;
        }
        case UserState::Action::none:
          break;
      }
    }
    // Connections that authenticated while Redis was out of reach count as
    // authenticated now.
    for (const auto& m : unnumbered) {
      if (a->registry.user_of(m.conn) != m.user) continue;
      const auto bound =
          co_await directory->bind(m.user, m.conn.text(), a->limits.max_connections_per_user, m.device);
      if (!bound) {
        rejoin_again = true;
        break;
      }
      for (const auto& old : bound->replaced)
        if (const auto conn = parse_connection_id(old)) replace(*a, m.user, *conn);
      bindings.member_added(m.conn, m.user, bound->gen, m.device);
      if (!m.device) bindings.bound_here(m.user, m.conn, bound->version);
      devices_reported(m.user, bound->device_nodes, bound->devices_version);
      co_await store_and_announce(*a, m.user, bound->gen, "online", std::nullopt, std::nullopt, false);
    }
    log::info(log_target, "Registered with Redis again: {} authenticated connections.", count);
  }

  void prune() {
    prune_timer.expires_after(std::chrono::seconds(30));
    prune_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      self->order.forget_older_than(std::chrono::seconds(60));
      self->prune();
    });
  }
};

Cluster::Cluster(std::shared_ptr<State> state) : state_(std::move(state)) {}

Cluster::~Cluster() = default;

const std::string& Cluster::node() const { return state_->node; }

bool Cluster::up() const { return state_->redis->up(); }

asio::awaitable<bool> Cluster::ping() {
  std::vector<std::string> command{"PING"};
  const auto reply = co_await state_->redis->async_command(std::move(command));
  co_return reply && reply->text == "PONG";
}

asio::awaitable<std::shared_ptr<Cluster>> Cluster::start(asio::any_io_executor executor,
                                                         RedisEndpoint endpoint,
                                                         std::weak_ptr<server::AppState> app,
                                                         std::shared_ptr<routing::Audience> audience,
                                                         std::string& error, ClusterOptions options) {
  auto s = std::make_shared<State>(executor, std::move(app), std::move(audience), options);
  s->node = make_node_id();
  s->endpoint_text = endpoint.describe();
  std::weak_ptr<State> weak = s;
  RedisHandlers handlers;
  handlers.message = [weak](std::string channel, std::string payload) {
    if (auto self = weak.lock()) self->on_message(channel, payload);
  };
  handlers.up = [weak] {
    if (auto self = weak.lock()) self->rejoin_soon();
  };
  RedisOptions redis_options;
  redis_options.probe_channel = "wrenspeak:probe:" + s->node;
  redis_options.sentinels = options.sentinels;
  std::vector<std::string> channels{node_channel(s->node), std::string(presence_channel)};
  s->redis = co_await Redis::connect(executor, endpoint, std::move(channels), std::move(handlers), error,
                                     options.patience, std::move(redis_options));
  if (!s->redis) co_return nullptr;

  s->directory = std::make_shared<Directory>(s->redis, s->node);
  co_await s->directory->load_scripts();
  std::vector<LocalMember> none;
  std::vector<std::int64_t> nobody;
  const auto joined = co_await s->directory->join(options.liveness.ttl, std::move(none), std::move(nobody));
  if (!joined) {
    error = "Redis refused the directory's scripts";
    s->redis->stop();
    co_return nullptr;
  }
  LivenessHandlers liveness;
  liveness.expired = [weak] {
    if (auto self = weak.lock()) self->rejoin_soon();
  };
  liveness.reaped = [weak](Reaped r) {
    if (auto self = weak.lock()) asio::co_spawn(self->strand, State::reaped(self, std::move(r)), asio::detached);
  };
  s->liveness = std::make_unique<Liveness>(executor, s->directory, std::move(liveness), options.liveness);
  s->liveness->start();
  asio::post(s->strand, [s] { s->prune(); });
  co_return std::make_shared<Cluster>(s);
}

asio::awaitable<void> Cluster::authenticated(server::ConnectionId conn, std::int64_t user,
                                             std::string username, server::Authentication change,
                                             std::optional<std::int64_t> previous,
                                             std::optional<std::int64_t> device) {
  auto& s = *state_;
  auto a = s.app.lock();
  if (!a) co_return;
  // A connection that now speaks for another user stops speaking for the
  // earlier one, as if that user's connection had closed.
  if (previous && *previous != user) {
    co_await s.release(*a, *previous, conn, change.released, conn);
    if (change.released && !a->registry.has_connection(*previous)) s.audience->left(*previous);
  }

  // One connection more than a user may hold, anywhere: the directory
  // replaces the oldest (and, without Redis, this process its own oldest).
  // A device is bounded by the number of devices instead, and takes no
  // binding; its earlier connection, wherever it is, goes.
  const auto most = a->limits.max_connections_per_user;
  std::optional<Bound> bound;
  if (s.redis->up()) bound = co_await s.directory->bind(user, conn.text(), most, device.value_or(0));
  const auto gen = bound ? std::optional<std::int64_t>(bound->gen) : std::nullopt;
  s.bindings.member_added(conn, user, gen.value_or(0), device.value_or(0));
  if (bound) {
    if (!device) s.bindings.bound_here(user, conn, bound->version);
    s.devices_reported(user, bound->device_nodes, bound->devices_version);
  } else {
    s.bindings.forget(user);
  }
  if (bound) {
    for (const auto& old : bound->replaced)
      if (const auto id = parse_connection_id(old)) s.replace(*a, user, *id);
  } else {
    for (const auto old : a->registry.oldest_beyond(user, most)) s.replace(*a, user, old);
  }

  co_await s.audience->joined(user);
  auto turn = co_await a->status.apply(user, change.online.version, database::StatusUpdate::online());
  // The device's earlier connection here: the directory let go of it with
  // this binding already.
  if (change.same_device) {
    if (bound)
      s.replace(*a, user, *change.same_device, true);
    else
      s.close_device(*a, user, *change.same_device, routing::device_replaced_code, routing::device_replaced_reason);
  }
  const auto success = OutboundMessage::text(device ? protocol::auth_success_device(user, username, *device)
                                                    : protocol::auth_success(user, username));
  if (turn.superseded() || !gen) {
    a->registry.reply(conn, success);
    if (!turn.superseded())
      s.audience->tell(user, OutboundMessage::notice(protocol::presence_online(user, username)));
    co_return;
  }
  // On a single process the announcement has gone out by the time the
  // client reads auth_success, so a client authenticating after that never
  // hears of it. Here it is in Redis, on its way to every process, first.
  if (co_await s.still_newest(*a, user, *gen, turn))
    co_await s.announce_confirmed(user, *gen, username);
  a->registry.reply(conn, success);
}

asio::awaitable<void> Cluster::departed(server::ConnectionId conn, server::Departure departure) {
  auto a = state_->app.lock();
  if (!a || !departure.entry.user_id) co_return;
  const auto user = *departure.entry.user_id;
  co_await state_->release(*a, user, conn, departure.offline, std::nullopt);
  // Its list is let go once its end is announced, unless it came back.
  if (departure.offline && !a->registry.has_connection(user)) state_->audience->left(user);
}

asio::awaitable<void> Cluster::status_chosen(std::int64_t user, std::string status) {
  auto& s = *state_;
  auto a = s.app.lock();
  if (!a) co_return;
  std::optional<std::int64_t> gen;
  if (s.redis->up()) gen = co_await s.directory->set_status(user, status);
  const auto change = a->registry.status_change(user);
  auto turn = co_await a->status.apply(user, change.version, update_for(status));
  if (turn.superseded()) co_return;
  if (!gen) {
    s.audience->tell(user, OutboundMessage::notice(protocol::presence(user, status)));
    co_return;
  }
  if (!co_await s.still_newest(*a, user, *gen, turn)) co_return;
  s.announce(user, *gen, status, std::nullopt, std::nullopt);
}

bool Cluster::deliver(std::int64_t to,
                      const std::function<std::optional<OutboundMessage>(std::int64_t)>& for_device,
                      std::optional<OutboundMessage> frame, const ClusterMessage& remote) {
  auto& s = *state_;
  auto a = s.app.lock();
  if (!a) return false;
  bool queued = State::deliver_to_devices_here(*a, to, for_device);
  const bool up = s.redis->up();
  const auto where = s.bindings.lookup(to);
  // The user's devices on other processes: known here while the binding is
  // here; otherwise the directory finds them with the binding.
  const auto devices_elsewhere = [&] {
    if (!up) return;
    metrics::cluster_messages_sent.add();
    s.directory->route_now(to, encode_routed(remote), true);
  };
  if (!frame) {
    if (where.place != Bindings::Place::here || s.bindings.devices_elsewhere(to)) devices_elsewhere();
    return queued;
  }
  if (where.place == Bindings::Place::here) {
    queued = a->registry.send_to_connection(where.conn, std::move(*frame)) || queued;
    if (s.bindings.devices_elsewhere(to)) devices_elsewhere();
    return queued;
  }
  // Without Redis this process serves its own connections as a single
  // server would: the user's newest connection here, if any.
  if ((where.place == Bindings::Place::unknown || !up) && a->registry.connection_of(to)) {
    queued = a->registry.send_to_user(to, std::move(*frame)) || queued;
    devices_elsewhere();
    return queued;
  }
  if (up) {
    metrics::cluster_messages_sent.add();
    s.directory->route_now(to, encode_routed(remote));
  }
  return queued;
}

bool Cluster::deliver(std::int64_t to, std::int64_t device, const routing::KeysLow& low) {
  auto& s = *state_;
  auto a = s.app.lock();
  if (!a) return false;
  for (const auto& d : a->registry.device_connections(to))
    if (d.device_id == device)
      return a->registry.send_to_connection(d.id, OutboundMessage::text(protocol::keys_low(low.kept)));
  // Wherever else the device is connected, if anywhere.
  if (s.redis->up()) {
    metrics::cluster_messages_sent.add();
    s.directory->publish_listed({to}, encode_listed(DeviceNotice{to, device, false, low.kept, std::nullopt}));
  }
  return false;
}

asio::awaitable<std::vector<std::int64_t>> Cluster::connected_devices(std::int64_t user) {
  auto& s = *state_;
  std::vector<std::int64_t> devices;
  if (auto a = s.app.lock())
    for (const auto& d : a->registry.device_connections(user)) devices.push_back(d.device_id);
  if (!s.redis->up()) co_return devices;
  std::vector<std::string> command{"HVALS", "wrenspeak:devconns:" + std::to_string(user)};
  const auto reply = co_await s.redis->async_command(std::move(command));
  if (!reply || reply->type != RedisReply::Type::array) co_return devices;
  for (const auto& e : reply->elements) {
    std::int64_t device = 0;
    const auto* end = e.text.data() + e.text.size();
    if (std::from_chars(e.text.data(), end, device).ptr == end && device > 0) devices.push_back(device);
  }
  co_return devices;
}

asio::awaitable<void> Cluster::became_device(server::ConnectionId conn, std::int64_t user, std::int64_t device) {
  auto& s = *state_;
  auto a = s.app.lock();
  if (!a) co_return;
  s.bindings.member_is_device(conn, device);
  s.bindings.unbound(user, conn);
  // Not listed (authenticated while Redis was out of reach): it is
  // registered as the device when this process registers again.
  if (!s.redis->up()) co_return;
  const auto now = co_await s.directory->as_device(user, conn.text(), device);
  if (!now) co_return;
  s.follow(*a, user, now->binder, now->version);
  s.devices_reported(user, now->device_nodes, now->devices_version);
}

asio::awaitable<void> Cluster::devices_changed(std::int64_t user, server::ConnectionId skip) {
  auto& s = *state_;
  auto a = s.app.lock();
  if (!a) co_return;
  const auto frame = OutboundMessage::text(protocol::devices_changed(user));
  a->registry.send_to_all_of(user, frame, skip);
  s.audience->tell(user, frame);
  if (!s.redis->up()) co_return;
  // The user's connections elsewhere and whoever hears of the user there.
  metrics::cluster_messages_sent.add();
  const DevicesChangedNotice notice{s.node, user, std::nullopt};
  if (auto listeners = s.audience->listeners(user)) {
    listeners->push_back(user);
    co_await s.directory->publish_listed_confirmed(std::move(*listeners), encode_listed(notice));
    co_return;
  }
  std::vector<std::string> command{"PUBLISH", std::string(presence_channel), encode(notice)};
  co_await s.redis->async_command(std::move(command));
}

void Cluster::push_registered(std::int64_t user) {
  auto& s = *state_;
  if (!s.redis->up()) return;
  metrics::cluster_messages_sent.add();
  s.redis->command({"PUBLISH", std::string(presence_channel), encode(PushRegisteredNotice{s.node, user})}, nullptr);
}

void Cluster::on_push_registered(std::function<void(std::int64_t)> hook) {
  const std::lock_guard lock(state_->push_hook_mutex);
  state_->push_hook = std::move(hook);
}

asio::awaitable<void> Cluster::device_removed(std::int64_t user, std::int64_t device) {
  auto& s = *state_;
  auto a = s.app.lock();
  if (!a) co_return;
  for (const auto& d : a->registry.device_connections(user))
    if (d.device_id == device)
      s.close_device(*a, user, d.id, routing::device_removed_code, routing::device_removed_reason);
  if (!s.redis->up()) co_return;
  metrics::cluster_messages_sent.add();
  std::vector<std::int64_t> holders{user};
  co_await s.directory->publish_listed_confirmed(std::move(holders),
                                                 encode_listed(DeviceNotice{user, device, true, 0, std::nullopt}));
}

bool Cluster::deliver(std::int64_t to, const routing::DirectMessage& m) {
  const auto now = protocol::format_timestamp(std::chrono::system_clock::now());
  const auto frame_of = [&](std::string_view body, std::string_view nonce) {
    return OutboundMessage::text(protocol::direct_message(m.from, m.message_id, body, nonce, m.message_type, now,
                                                          m.client_id));
  };
  ForwardedMessage remote{{}, m.from, m.message_id, std::string(m.encrypted_body),
                          std::string(m.nonce), std::string(m.message_type), to};
  if (m.client_id) remote.client_id = std::string(*m.client_id);
  if (!m.copies.empty()) {
    // Each device its own copy; connections that are no device, nothing.
    for (const auto& c : m.copies)
      remote.copies.push_back({c.device_id, std::string(c.encrypted_body), std::string(c.nonce)});
    return deliver(
        to,
        [&](std::int64_t device) -> std::optional<OutboundMessage> {
          for (const auto& c : m.copies)
            if (c.device_id == device) return frame_of(c.encrypted_body, c.nonce);
          return std::nullopt;
        },
        std::nullopt, remote);
  }
  auto frame = frame_of(m.encrypted_body, m.nonce);
  return deliver(
      to, [&](std::int64_t) { return std::optional(frame); }, frame, remote);
}

bool Cluster::deliver(std::int64_t to, const routing::Typing& t) {
  const auto frame = OutboundMessage::notice(protocol::typing(t.from, t.is_typing));
  return deliver(
      to, [&](std::int64_t) { return std::optional(frame); }, frame, ForwardedTyping{{}, t.from, t.is_typing, to});
}

bool Cluster::deliver(std::int64_t to, const routing::Receipt& r) {
  const auto frame = OutboundMessage::text(protocol::read_receipt(r.message_id, r.read_by));
  return deliver(
      to, [&](std::int64_t) { return std::optional(frame); }, frame, ForwardedReceipt{{}, r.message_id, r.read_by, to});
}

asio::awaitable<void> Cluster::contact_changed(routing::ContactChange change) {
  auto& s = *state_;
  s.audience->contact_changed(change);
  if (!s.redis->up()) co_return;
  // The other processes that hold either side follow it.
  metrics::cluster_messages_sent.add();
  const ContactNotice notice{change.user,      change.contact,     change.added,          change.mutual,
                             change.user_name, change.user_status, change.contact_name, change.contact_status};
  std::vector<std::int64_t> sides{change.user, change.contact};
  co_await s.directory->publish_listed_confirmed(std::move(sides), encode_listed(notice));
}

std::shared_ptr<allowance::Allowance> Cluster::shared_allowance(std::string name, std::size_t limit,
                                                                std::chrono::milliseconds window) {
  return std::make_shared<SharedAllowance>(state_->redis, std::move(name), limit, window);
}

asio::awaitable<void> Cluster::leave() {
  auto& s = *state_;
  s.leaving = true;
  s.liveness->stop();
  // Whatever is left of this process in the directory (connections a
  // shutdown cut) the others take over at once.
  if (s.redis->up()) {
    std::vector<std::string> command{"DEL", "wrenspeak:alive:" + s.node};
    co_await s.redis->async_command(std::move(command));
  }
  asio::post(s.strand, [state = state_] { state->prune_timer.cancel(); });
  s.redis->stop();
}

}  // namespace wrenspeak::cluster
