/*
 * Counts open connections in an atomic total and, under a per-address limit, in a map guarded by a
 * mutex. take() hands out a Slot that remembers what it was counted under, and release() undoes
 * exactly that.
 */
#include "server/connection_slots.hpp"

#include <cstring>

namespace wrenspeak::server {

std::size_t ConnectionSlots::AddressHash::operator()(const std::array<unsigned char, 16>& a) const noexcept {
  std::uint64_t high, low;
  std::memcpy(&high, a.data(), 8);
  std::memcpy(&low, a.data() + 8, 8);
  return static_cast<std::size_t>((high * 0x9E3779B97F4A7C15ull) ^ low);
}

ConnectionSlots::Slot& ConnectionSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The slot held so far goes back first; overwriting it would leave its connection counted for
    // good.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    address_ = std::exchange(other.address_, std::nullopt);
  }
  return *this;
}

void ConnectionSlots::Slot::release() {
  if (!owner_) return;
  if (address_) {
    std::lock_guard lock(owner_->mutex_);
    // An address leaves the map with its last connection, so closed clients take up no entries.
    if (auto it = owner_->per_address_.find(*address_); it != owner_->per_address_.end() && --it->second == 0)
      owner_->per_address_.erase(it);
  }
  owner_->open_.fetch_sub(1, std::memory_order_relaxed);
  owner_ = nullptr;
}

std::optional<ConnectionSlots::Slot> ConnectionSlots::take(const boost::asio::ip::address& address,
                                                           Refusal& why) {
  why = Refusal::none;
  if (max_total_ != 0 && open_.load(std::memory_order_relaxed) >= max_total_) {
    why = Refusal::total;
    return std::nullopt;
  }
  Slot slot;
  if (max_per_address_ != 0) {
    // IPv4 clients count by their mapped IPv6 form, so both listeners agree.
    const auto bytes = address.is_v4()
                           ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes()
                           : address.to_v6().to_bytes();
    std::lock_guard lock(mutex_);
    auto& count = per_address_[bytes];
    // With a limit of 2, counts 0 and 1 pass; a third connection finds 2 and is refused.
    if (count >= max_per_address_) {
      if (count == 0) per_address_.erase(bytes);
      why = Refusal::address;
      return std::nullopt;
    }
    ++count;
    slot.address_ = bytes;
  }
  open_.fetch_add(1, std::memory_order_relaxed);
  // Releasing a slot without an owner does nothing, so the owner is set only once everything is
  // counted.
  slot.owner_ = this;
  return slot;
}

}  // namespace wrenspeak::server
