// The VAPID headers, signed once an hour per push service (see
// vapid_signatures.hpp).

#include "push/vapid_signatures.hpp"

namespace wrenspeak::push {

std::string VapidSignatures::authorization(std::string_view endpoint, std::int64_t now, std::string& error) {
  const auto origin = crypto::vapid_audience(endpoint);
  if (!origin) {
    error = "the endpoint is not an http(s) URL";
    return {};
  }
  // A header signed at 1000 is reused up to 4599 and signed again from 4600. If the clock has gone
  // back to before the signing, the header is signed anew.
  if (const auto it = by_origin_.find(*origin);
      it != by_origin_.end() && now >= it->second.at && now - it->second.at < reuse_seconds)
    return it->second.header;
  auto header = key_->authorization(endpoint, subject_, now, error);
  // A failed signing is not cached, so the next push to that service tries again.
  if (header.empty()) return {};
  if (by_origin_.size() >= max_services) by_origin_.clear();
  by_origin_[*origin] = Signed{header, now};
  return header;
}

}  // namespace wrenspeak::push
