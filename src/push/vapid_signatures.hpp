#pragma once
// The VAPID Authorization header of each push service (an origin), signed
// once and used for an hour, not signed again for every push: an ES256
// signature costs more than the rest of a push's own work, and a fan-out
// sends thousands to a few services.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "crypto/vapid.hpp"

namespace wrenspeak::push {

class VapidSignatures {
 public:
  // A header is signed for the token's lifetime (12 hours) and used for
  // `reuse_seconds` of it, so that one in use always has hours left.
  static constexpr std::int64_t reuse_seconds = 60 * 60;
  // Past this many services the whole cache starts over.
  static constexpr std::size_t max_services = 1024;

  VapidSignatures(std::shared_ptr<const crypto::VapidKey> key, std::string subject)
      : key_(std::move(key)), subject_(std::move(subject)) {}

  // The header for a push to `endpoint` at `now` (seconds since the
  // epoch); empty, with `error` set, when the endpoint has no origin or
  // signing fails.
  std::string authorization(std::string_view endpoint, std::int64_t now, std::string& error);

 private:
  struct Signed {
    std::string header;
    std::int64_t at = 0;
  };
  std::shared_ptr<const crypto::VapidKey> key_;
  std::string subject_;
  std::unordered_map<std::string, Signed> by_origin_;
};

}  // namespace wrenspeak::push
