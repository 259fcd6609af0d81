#pragma once
// How many connections are open, in all and per client address, so that the
// listener can turn away what goes over the limits before it costs more than
// a refusal. A slot is taken at accept and given back when the connection's
// socket is closed, on whichever thread that happens.

#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace wrenspeak::server {

class ConnectionSlots {
 public:
  // 0: no limit.
  ConnectionSlots(std::size_t max_total, std::size_t max_per_address)
      : max_total_(max_total), max_per_address_(max_per_address) {}

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept { *this = std::move(other); }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }
    void release();

   private:
    friend class ConnectionSlots;
    ConnectionSlots* owner_ = nullptr;
    std::optional<std::array<unsigned char, 16>> address_;  // when counted per address
  };

  enum class Refusal { none, total, address };
  // A slot for a new connection from `address`, or nothing with the limit
  // that refused it in `why`.
  std::optional<Slot> take(const boost::asio::ip::address& address, Refusal& why);

  std::size_t open() const { return open_.load(std::memory_order_relaxed); }
  std::size_t max_total() const { return max_total_; }
  std::size_t max_per_address() const { return max_per_address_; }

 private:
  struct AddressHash {
    std::size_t operator()(const std::array<unsigned char, 16>& a) const noexcept;
  };

  const std::size_t max_total_;
  const std::size_t max_per_address_;
  std::atomic<std::size_t> open_{0};
  std::mutex mutex_;
  std::unordered_map<std::array<unsigned char, 16>, std::size_t, AddressHash> per_address_;
};

}  // namespace wrenspeak::server
