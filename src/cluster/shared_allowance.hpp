#pragma once
// An allowance that every process on one Redis counts together: the times
// of a user's uses in a sorted set of at most `limit` members, read and
// changed by one script. While Redis is out of reach each process counts
// on its own.

#include <memory>
#include <string>

#include "allowance/allowance.hpp"
#include "allowance/local_allowance.hpp"
#include "cluster/redis.hpp"

namespace wrenspeak::cluster {

class SharedAllowance final : public allowance::Allowance {
 public:
  SharedAllowance(std::shared_ptr<Redis> redis, std::string name, std::size_t limit,
                  std::chrono::milliseconds window)
      : redis_(std::move(redis)), name_(std::move(name)), limit_(limit), window_(window), local_(limit, window) {}

  boost::asio::awaitable<bool> take(std::int64_t user, std::int64_t of = 0) override;

 private:
  std::shared_ptr<Redis> redis_;
  std::string name_;
  std::size_t limit_;
  std::chrono::milliseconds window_;
  allowance::LocalAllowance local_;
};

}  // namespace wrenspeak::cluster
