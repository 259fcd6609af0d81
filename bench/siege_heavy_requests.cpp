// The heavy requests: one account's connections asking as fast as they are
// answered.

#include "siege_heavy_requests.hpp"

#include "siege_report.hpp"

namespace wrenspeak::bench::siege_detail {

namespace {

constexpr std::array<const char*, 4> kind_names{"roster", "sync", "contact_add", "contact_remove"};
// The frame that answers each kind when it is carried out.
constexpr std::array<std::string_view, 4> answers{"roster", "sync_done", "contact_added", "contact_removed"};

}  // namespace

void HeavyRequests::next(Raw& raw) {
  const auto kind = static_cast<Kind>(turn_++ % kinds);
  switch (kind) {
    case roster:
      raw.send_text(R"({"type":"roster"})");
      break;
    case sync:
      raw.send_text(R"({"type":"sync","message_id":0})");
      break;
    case contact_add:
      raw.send_text(R"({"type":"contact_add","user_id":)" + std::to_string(contact_) + "}");
      break;
    case contact_remove:
      raw.send_text(R"({"type":"contact_remove","user_id":)" + std::to_string(contact_) + "}");
      break;
    case kinds:
      return;
  }
  ++sent_[kind];
  waiting_ = kind;
}

void HeavyRequests::text(Raw& raw, std::string_view type, std::string_view payload) {
  // Presence of others and the like come between the answers.
  if (!waiting_) return;
  const auto kind = *waiting_;
  if (type == "error") {
    const auto what = string_member(payload, "message");
    if (what == "Too many requests.") {
      ++refused_[kind];
    } else {
      ++failed_[kind];
      ++errors_[std::string(kind_names[kind]) + ": " + std::string(what)];
    }
  } else if (type == answers[kind]) {
    ++answered_[kind];
  } else {
    return;
  }
  waiting_.reset();
  next(raw);
}

boost::json::object HeavyRequests::figures() const {
  boost::json::object out;
  for (std::size_t k = 0; k < kinds; ++k)
    out[kind_names[k]] = {{"sent", sent_[k]}, {"answered", answered_[k]}, {"refused", refused_[k]},
                          {"other_errors", failed_[k]}};
  out["other_errors"] = counts_json(errors_);
  return out;
}

bool judge_heavy_requests(boost::json::object& c, const std::vector<Outcome>& each, std::size_t per_user,
                          std::size_t adds_per_hour) {
  boost::json::object requests;
  for (const auto& o : each)
    if (o.raw->conduct) add_numbers(requests, o.raw->conduct->figures());
  std::uint64_t refused = 0;
  for (const auto* kind : kind_names)
    if (const auto* k = requests.if_contains(kind); k && k->is_object())
      if (const auto* n = k->as_object().if_contains("refused")) refused += n->to_number<std::uint64_t>();
  const std::size_t surplus = each.size() > per_user ? each.size() - per_user : 0;
  std::uint64_t replaced = 0, ended_but_held = 0, early = 0, could_not = 0;
  std::map<std::string, std::uint64_t> rest;  // how the others ended
  for (const auto& o : each) {
    if (replaced_while_authenticating(*o.raw))
      ++early;
    else if (!o.raw->failure.empty())
      ++could_not;
    if (!o.first_reason.empty() && o.held) ++ended_but_held;
    if (o.first_reason == "replaced")
      ++replaced;
    else
      ++rest[o.first_reason.empty() ? "not ended" : o.first_reason];
  }
  // A connection refused for RATE_LIMIT's ten seconds on end is closed by
  // the request rate: that, too, is the limit meant for it.
  bool others_by_the_rate = true;
  for (const auto& [how, n] : rest)
    others_by_the_rate = others_by_the_rate && (how == "not ended" || how == "rate_limit");
  std::uint64_t added = 0;
  if (const auto* k = requests.if_contains("contact_add"); k && k->is_object())
    if (const auto* n = k->as_object().if_contains("answered")) added = n->to_number<std::uint64_t>();
  c["contacts_added"] = added;
  c["contact_adds_per_hour"] = adds_per_hour;
  c["requests"] = std::move(requests);
  c["replaced"] = replaced;
  c["expected_ends"] = {{"replaced", surplus}};
  c["the_others_ended"] = counts_json(rest);
  c["ended_but_still_held"] = ended_but_held;
  c["replaced_before_their_auth_success"] = early;
  return replaced == surplus && others_by_the_rate && ended_but_held == 0 && could_not == 0 && refused > 0;
}

}  // namespace wrenspeak::bench::siege_detail
