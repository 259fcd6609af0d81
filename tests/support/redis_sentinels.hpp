#pragma once
// A Redis master with two replicas and three Redis Sentinels watching it,
// on free ports of 127.0.0.1 in a fresh directory, with short timings
// (down after 1 s, failover timeout 5 s), for the failover tests. Every
// process is a child of the test, stopped by its PID.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wrenspeak::testkit {

class RedisSentinels {
 public:
  // Starts everything and waits until each Sentinel knows both replicas and
  // the two other Sentinels; throws when that does not happen in time.
  explicit RedisSentinels(std::string name = "wrenspeak");
  ~RedisSentinels();
  RedisSentinels(const RedisSentinels&) = delete;
  RedisSentinels& operator=(const RedisSentinels&) = delete;

  const std::string& name() const { return name_; }
  std::uint16_t master_port() const { return master_port_; }
  const std::vector<std::uint16_t>& replica_ports() const { return replica_ports_; }
  const std::vector<std::uint16_t>& sentinel_ports() const { return sentinel_ports_; }
  // REDIS_SENTINELS for them: "127.0.0.1:port,..." in the order started.
  std::string sentinels_setting() const;

  // One more Sentinel, alone, that monitors the name at the first replica:
  // it names that replica as the master (and, with no other Sentinel
  // agreeing, never fails it over). Its port.
  std::uint16_t start_misled_sentinel();

  // Subscribes to +switch-master on a Sentinel, then SIGKILLs the master.
  void kill_master();
  // The port of the master that the announcement following kill_master()
  // names; nothing when none comes within `timeout`.
  std::optional<std::uint16_t> wait_for_switch(std::chrono::milliseconds timeout);

  // One command to the server (Redis or Sentinel) on `port`: every string,
  // status, error and number of the reply, nested arrays flattened; nothing
  // without an answer.
  static std::optional<std::vector<std::string>> command(std::uint16_t port, const std::vector<std::string>& args);

 private:
  pid_t start_redis(std::uint16_t port, const std::vector<std::string>& extra);
  pid_t start_sentinel(std::uint16_t port, std::uint16_t monitored, int quorum);

  std::string name_;
  std::string dir_;
  std::uint16_t master_port_ = 0;
  std::vector<std::uint16_t> replica_ports_;
  std::vector<std::uint16_t> sentinel_ports_;
  std::vector<pid_t> pids_;  // all started, in order; -1 once stopped
  pid_t master_pid_ = -1;
  int subscription_ = -1;    // to +switch-master, between kill_master() and its announcement
};

}  // namespace wrenspeak::testkit
