// The self-syncer: large messages stored to itself, synced again and again.

#include "siege_self_syncer.hpp"

#include "siege_report.hpp"

namespace wrenspeak::bench::siege_detail {

using namespace std::chrono_literals;

namespace {

// A refused request waits this long: over the second without a refusal that
// ends an episode of going over the rate, so heeding refusals never runs
// into RATE_LIMIT's cut.
constexpr auto heed = 1100ms;

}  // namespace

void SelfSyncer::authenticated(Raw& raw) {
  began_ = last_small_ = Clock::now();
  store_next(raw);
}

void SelfSyncer::store_next(Raw& raw) {
  if (stored_ + store_failed_ >= part_) {
    // The last connection to finish its part lets them all sync.
    if (plan_.storing.fetch_sub(1) == 1) {
      stored_at_ = Clock::now();
      plan_.stored = true;
    }
    return wait_for_store(raw);
  }
  waiting_ = Waiting::store;
  raw.send_frames(plan_.large);
}

void SelfSyncer::wait_for_store(Raw& raw) {
  if (!plan_.stored) return raw.after(50ms, [this, &raw] { wait_for_store(raw); });
  full_from_ = Clock::now();
  step(raw);
}

void SelfSyncer::step(Raw& raw) {
  const auto now = Clock::now();
  if (now - last_small_ >= 1s) {
    last_small_ = now;
    ++small_sent_;
    waiting_ = Waiting::small;
    return raw.send_frames(plan_.small);
  }
  ++syncs_sent_;
  waiting_ = Waiting::sync;
  raw.send_text(R"({"type":"sync","message_id":)" + std::to_string(from_) + "}");
}

void SelfSyncer::refused(Raw& raw, void (SelfSyncer::*then)(Raw&)) {
  waiting_ = Waiting::nothing;
  raw.after(heed, [this, &raw, then] { (this->*then)(raw); });
}

void SelfSyncer::text(Raw& raw, std::string_view type, std::string_view payload) {
  const bool error = type == "error";
  const auto what = error ? string_member(payload, "message") : std::string_view();
  const bool too_many = what == "Too many requests.";
  switch (waiting_) {
    case Waiting::nothing:
      return;
    case Waiting::store:
      if (type == "message_sent") {
        ++stored_;
      } else if (too_many) {
        ++store_refused_;
        return refused(raw, &SelfSyncer::store_next);
      } else if (error) {
        ++store_failed_;
        ++errors_["store: " + std::string(what)];
      } else {
        return;  // its own messages, live
      }
      return store_next(raw);
    case Waiting::small:
      if (type == "message_sent") {
        ++small_acknowledged_;
      } else if (too_many) {
        ++small_refused_;
        return refused(raw, &SelfSyncer::step);
      } else if (error) {
        ++errors_["small message: " + std::string(what)];
      } else {
        return;
      }
      return step(raw);
    case Waiting::sync:
      if (type == "message") {
        // The page's, and now and then one of its small ones, live.
        ++page_messages_;
        return;
      }
      if (type == "sync_done") {
        ++pages_;
        if (payload.find("\"more\":true") != std::string_view::npos) {
          from_ = integer_member(payload, "last_id").value_or(from_);
        } else {
          const auto now = Clock::now();
          ++full_syncs_;
          full_sync_seconds_ += seconds_between(full_from_, now);
          full_from_ = now;
          from_ = 0;
        }
      } else if (too_many) {
        ++syncs_refused_;
        return refused(raw, &SelfSyncer::step);
      } else if (error) {
        ++syncs_not_completed_;
        ++errors_["sync: " + std::string(what)];
      } else {
        return;
      }
      return step(raw);
  }
}

boost::json::object SelfSyncer::figures() const {
  boost::json::object out;
  out["stored"] = stored_;
  out["store_refused"] = store_refused_;
  out["store_failed"] = store_failed_;
  if (stored_at_ != Clock::time_point{}) out["store_seconds"] = seconds_between(began_, stored_at_);
  out["syncs_sent"] = syncs_sent_;
  out["syncs_refused"] = syncs_refused_;
  out["syncs_not_completed"] = syncs_not_completed_;
  out["pages"] = pages_;
  out["full_syncs"] = full_syncs_;
  out["full_sync_seconds"] = full_sync_seconds_;
  out["message_frames_while_syncing"] = page_messages_;
  out["small_sent"] = small_sent_;
  out["small_acknowledged"] = small_acknowledged_;
  out["small_refused"] = small_refused_;
  out["errors"] = counts_json(errors_);
  return out;
}

bool judge_self_syncer(boost::json::object& c, const std::vector<Outcome>& each, std::size_t to_store) {
  boost::json::object sync;
  std::uint64_t cut = 0, could_not = 0;
  std::map<std::string, std::uint64_t> cuts;  // how, by the log or else by what the client saw
  for (const auto& o : each) {
    if (o.raw->conduct) add_numbers(sync, o.raw->conduct->figures());
    if (!o.raw->failure.empty()) ++could_not;
    if (!o.first_reason.empty() || !o.raw->seen_end.empty()) {
      ++cut;
      ++cuts[o.first_reason.empty() ? o.raw->seen_end : o.first_reason];
    }
  }
  const auto number = [&](const char* key) {
    const auto* v = sync.if_contains(key);
    return v ? v->to_number<std::uint64_t>() : 0;
  };
  // Paced by the request rate (each 16 KiB a request), a full sync of its
  // messages takes longer than a run: what counts is that it is served.
  const bool met = cut == 0 && could_not == 0 && number("stored") == to_store && number("pages") > 0 &&
                   number("syncs_not_completed") == 0;
  c["self_sync"] = std::move(sync);
  c["to_store"] = to_store;
  c["cut"] = cut;
  if (!cuts.empty()) c["cut_by"] = counts_json(cuts);
  return met;
}

}  // namespace wrenspeak::bench::siege_detail
