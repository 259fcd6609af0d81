/*
 * Follows master switches through one subscription link and passes each new address to a callback.
 * The constructor wires everything: where the link connects, what it does with a message and which
 * channel it asks for; start and stop merely pass on to the link. A message must come from the
 * right channel and get through switched_master before the callback runs.
 */
#include "cluster/sentinel_watch.hpp"

#include <atomic>
#include <charconv>
#include <vector>

namespace wrenspeak::cluster {

namespace {

constexpr std::string_view switch_channel = "+switch-master";

// Empty pieces are skipped, so two spaces in a row do not shift the later words. The views point
// into `text` and must not outlive it.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto space = text.find(' ');
    if (space != 0) out.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

}  // namespace

std::optional<HostPort> switched_master(std::string_view payload, std::string_view name) {
  const auto w = words(payload);
  if (w.size() != 5 || w[0] != name) return std::nullopt;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(w[4].data(), w[4].data() + w[4].size(), port);
  // from_chars stops at the first character that is no digit, so "6380x" is caught by the end
  // check. The range check comes before the cast, which would turn 65536 into 0.
  if (ec != std::errc{} || end != w[4].data() + w[4].size() || port == 0 || port > 65535) return std::nullopt;
  return HostPort{std::string(w[3]), static_cast<std::uint16_t>(port)};
}

SentinelWatch::SentinelWatch(boost::asio::any_io_executor executor, SentinelConfig config, LinkTimings timings,
                             std::function<void(HostPort to)> switched) {
  // The Sentinels take no password here, and their own endpoint is only the
  // first one's; every attempt goes to the next in turn.
  RedisEndpoint endpoint;
  // The list must hold at least one Sentinel, for front() here and for the modulo in `locate`.
  endpoint.host = config.sentinels.front().host;
  endpoint.port = config.sentinels.front().port;
  LinkTarget target;
  // Copies of the closure share this counter; with three Sentinels the attempts go to 0, 1, 2 and
  // then 0 again.
  auto turn = std::make_shared<std::atomic<std::size_t>>(0);
  target.locate = [sentinels = config.sentinels, turn](Located done) {
    done(sentinels[turn->fetch_add(1) % sentinels.size()], {});
  };
  target.role = "sentinel";
  LinkEvents events;
  events.message = [name = config.master_name, switched = std::move(switched)](std::string channel,
                                                                                  std::string payload) {
    if (channel != switch_channel) return;
    if (auto to = switched_master(payload, name)) switched(std::move(*to));
  };
  link_ = std::make_unique<RedisLink>(std::move(executor), std::move(endpoint), LinkRole::subscriptions,
                                      std::move(events), timings, std::move(target));
  link_->subscribe({std::string(switch_channel)});
}

SentinelWatch::~SentinelWatch() = default;

void SentinelWatch::start() { link_->start(); }

void SentinelWatch::stop() { link_->stop(); }

}  // namespace wrenspeak::cluster
