#include "cluster/shared_allowance.hpp"

#include <fmt/format.h>

namespace wrenspeak::cluster {

namespace {

// KEYS: none. ARGV: the user's key, the window in ms, the limit. Redis's own
// clock, so that the processes' clocks need not agree. Returns 1 when taken.
constexpr std::string_view take_script = R"lua(
local key, window, limit = ARGV[1], tonumber(ARGV[2]), tonumber(ARGV[3])
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
redis.call('ZREMRANGEBYSCORE', key, '-inf', now - window)
if redis.call('ZCARD', key) >= limit then return 0 end
redis.call('ZADD', key, now, t[1] .. '.' .. t[2] .. '.' .. redis.call('INCR', 'wrenspeak:allowance-seq'))
redis.call('PEXPIRE', key, window)
return 1
)lua";

}  // namespace

boost::asio::awaitable<bool> SharedAllowance::take(std::int64_t user, std::int64_t of) {
  if (redis_->up()) {
    std::vector<std::string> command{"EVAL", std::string(take_script), "0",
                                     fmt::format("wrenspeak:allowance:{}:{}:{}", name_, user, of),
                                     std::to_string(window_.count()), std::to_string(limit_)};
    const auto reply = co_await redis_->async_command(std::move(command));
    if (reply && reply->type == RedisReply::Type::integer) co_return reply->integer == 1;
  }
  co_return co_await local_.take(user, of);
}

}  // namespace wrenspeak::cluster
