#pragma once
// Writes users' presence statuses in the order the events behind them
// happened, per user. The latest event wins: an older write still waiting is
// skipped, and a failed write is retried with back-off until it succeeds or a
// newer one replaces it. The caller holds its turn while it announces the
// change, so announcements follow the same order as the writes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "database/pool.hpp"

namespace wrenspeak::database {

// Which of the status statements a change runs.
struct StatusUpdate {
  enum class Statement { set_online, set_offline, set_status };
  Statement statement = Statement::set_status;
  std::string status;  // for set_status only

  static StatusUpdate online() { return {Statement::set_online, {}}; }
  static StatusUpdate offline() { return {Statement::set_offline, {}}; }
  static StatusUpdate status_text(std::string_view text) {
    return {Statement::set_status, std::string(text)};
  }
};

struct StatusWriterOptions {
  std::chrono::milliseconds first_retry{200};
  std::chrono::milliseconds max_retry{10'000};
};

class StatusWriter {
 public:
  struct State;

  // The right to announce one change; the user's next change is written once
  // it is released.
  class Turn {
   public:
    Turn() = default;
    Turn(std::shared_ptr<State> state, std::int64_t user_id, bool stored)
        : state_(std::move(state)), user_id_(user_id), stored_(stored) {}
    Turn(Turn&& other) noexcept { *this = std::move(other); }
    Turn& operator=(Turn&& other) noexcept;
    ~Turn() { release(); }

    // A newer change of the same user came first: nothing was written, and
    // this change must not be announced.
    bool superseded() const { return !state_; }
    // The statement succeeded (a failed one is being retried).
    bool stored() const { return stored_; }
    void release();

   private:
    std::shared_ptr<State> state_;
    std::int64_t user_id_ = 0;
    bool stored_ = false;
  };

  StatusWriter(std::shared_ptr<Pool> pool, boost::asio::any_io_executor executor,
               StatusWriterOptions options = {});
  ~StatusWriter();
  StatusWriter(const StatusWriter&) = delete;
  StatusWriter& operator=(const StatusWriter&) = delete;

  // Writes change `version` of the user's status once every earlier change has
  // been written and announced; versions of one user must increase in the
  // order of the events behind them.
  boost::asio::awaitable<Turn> apply(std::int64_t user_id, std::uint64_t version,
                                     StatusUpdate update);

  // No further retries (shutdown).
  void stop();
  // Users with a write under way, waiting or being retried.
  std::size_t active_users() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wrenspeak::database
