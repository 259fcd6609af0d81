#pragma once
// The self-syncer: one account that first stores large messages to itself,
// then syncs them from the start on each of its connections, page after
// page and again from the start, while sending itself small messages. A
// heavy user, not a hostile one: it heeds a refusal (waits a little over
// the second that ends an episode of going over the request rate), and is
// to be served, paced by the rate bucket, never cut; every sync carried out
// is to end with its sync_done.

#include <boost/json/object.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "siege_attackers.hpp"
#include "siege_ends.hpp"

namespace wrenspeak::bench::siege_detail {

// What the self-syncer's connections share (they may run on different
// loops: only atomics change). Each stores its part of the messages, as a
// user's devices would upload at once, and syncs once all are stored.
struct SelfSyncPlan {
  std::size_t to_store = 0;                      // large messages, all connections together
  std::size_t connections = 1;
  std::shared_ptr<const std::string> large;      // the frame of one, to itself
  std::shared_ptr<const std::string> small;      // the frame of a small one, to itself
  std::atomic<std::size_t> storing{0};           // connections still storing their part
  std::atomic<bool> stored{false};               // all are stored
};

class SelfSyncer : public Conduct {
 public:
  // The connection `index` of the plan's: it stores its part of the messages.
  SelfSyncer(SelfSyncPlan& plan, std::size_t index)
      : plan_(plan),
        part_(plan.to_store / plan.connections + (index < plan.to_store % plan.connections ? 1 : 0)),
        stores_(index == 0) {}

  void authenticated(Raw& raw) override;
  void text(Raw& raw, std::string_view type, std::string_view payload) override;
  boost::json::object figures() const override;

 private:
  enum class Waiting { nothing, store, small, sync };
  void store_next(Raw& raw);
  void wait_for_store(Raw& raw);
  // The next request of the syncing loop: a small message when one is due
  // (one a second), else the next page.
  void step(Raw& raw);
  void refused(Raw& raw, void (SelfSyncer::*then)(Raw&));

  SelfSyncPlan& plan_;
  const std::size_t part_;  // of the messages, what this connection stores
  const bool stores_;       // the first: its figures tell how long storing took
  Waiting waiting_ = Waiting::nothing;
  Clock::time_point began_{}, stored_at_{}, last_small_{}, full_from_{};
  std::int64_t from_ = 0;  // the cursor of the next page
  std::uint64_t stored_ = 0, store_refused_ = 0, store_failed_ = 0;
  std::uint64_t syncs_sent_ = 0, syncs_refused_ = 0, syncs_not_completed_ = 0, pages_ = 0, full_syncs_ = 0;
  std::uint64_t page_messages_ = 0, small_sent_ = 0, small_acknowledged_ = 0, small_refused_ = 0;
  double full_sync_seconds_ = 0;
  std::map<std::string, std::uint64_t> errors_;  // error answers other than refusals, "request: text"
};

// The class's figures into `c`, and whether it went as meant: none of its
// connections cut, every message stored, pages served and no sync left
// without its sync_done.
bool judge_self_syncer(boost::json::object& c, const std::vector<Outcome>& each, std::size_t to_store);

}  // namespace wrenspeak::bench::siege_detail
