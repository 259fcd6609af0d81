#pragma once
// The connections that are alive, from accept to the end of their clean-up,
// so that a shutdown can ask each of them to stop and wait until they have.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace wrenspeak::server {

class LiveConnections {
 public:
  // Held by a connection for its whole life; its end counts the connection out.
  class Enrolment {
   public:
    Enrolment() = default;
    Enrolment(LiveConnections* owner, std::uint64_t key) : owner_(owner), key_(key) {}
    Enrolment(Enrolment&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), key_(other.key_) {}
    Enrolment& operator=(Enrolment&& other) noexcept {
      if (this != &other) {
        if (owner_) owner_->leave(key_);
        owner_ = std::exchange(other.owner_, nullptr);
        key_ = other.key_;
      }
      return *this;
    }
    ~Enrolment() {
      if (owner_) owner_->leave(key_);
    }

   private:
    LiveConnections* owner_ = nullptr;
    std::uint64_t key_ = 0;
  };

  LiveConnections();
  ~LiveConnections();

  // `stop` asks the connection to finish what it is doing and close; it must
  // not wait (it posts to the connection's own executor). A connection that
  // enrols after a shutdown began is asked at once.
  Enrolment enrol(std::function<void()> stop);
  std::size_t count() const;
  bool stopping() const;
  // Asks every connection, present and future, to stop; the count at that moment.
  std::size_t stop_all();
  // True once no connection is left; false when the deadline passes first.
  boost::asio::awaitable<bool> wait_until_empty(std::chrono::steady_clock::time_point deadline);

 private:
  void leave(std::uint64_t key);

  struct Wakeup;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::function<void()>> stops_;
  std::uint64_t next_key_ = 0;
  bool stopping_ = false;
  std::shared_ptr<Wakeup> waiter_;
};

}  // namespace wrenspeak::server
