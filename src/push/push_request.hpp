#pragma once
// What is sent to wake a device: only that it has N messages waiting, never
// a body, a nonce, a sender or a message id. For Web Push that notice is
// encrypted for the subscription (RFC 8291) and signed for with VAPID; for
// the operator's gateway it goes as JSON with the device's token.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/devices.hpp"
#include "push/http_post.hpp"

namespace wrenspeak::push {

// A push service keeps an undelivered push this long, and this server
// stops trying after it too: a device offline for a day syncs anyway when
// it connects.
inline constexpr std::chrono::seconds push_ttl{24 * 60 * 60};
// One topic for every push to a device: a newer one replaces an older one
// still waiting at the push service.
inline constexpr std::string_view push_topic = "new-messages";

// {"type":"new_messages","count":N}
std::string notice_text(int count);

// The Web Push request to the subscription, with `authorization` (the
// VAPID header for its push service); nothing, with `error` set, when the
// subscription's keys cannot be used.
std::optional<PostRequest> web_push_request(const database::PushEndpoint& subscription, int count,
                                            std::string authorization, std::string& error);

// POST to the gateway: {"count":N,"device_id":D,"token":"…","user_id":U}.
PostRequest gateway_request(std::string_view gateway_url, std::int64_t user, std::int64_t device,
                            std::string_view token, int count);

}  // namespace wrenspeak::push
