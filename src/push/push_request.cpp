// The requests that wake a device (see push_request.hpp).

#include "push/push_request.hpp"

#include <fmt/format.h>

#include "crypto/web_push_payload.hpp"

namespace wrenspeak::push {

// Builds the two kinds of wake-up request, neither of which carries message text. A Web Push
// subscription gets this small JSON notice encrypted with its own keys; a gateway gets plain JSON
// naming the user, device and token. Doubled braces are literal ones to fmt.
std::string notice_text(int count) { return fmt::format(R"({{"type":"new_messages","count":{}}})", count); }

std::optional<PostRequest> web_push_request(const database::PushEndpoint& subscription, int count,
                                            std::string authorization, std::string& error) {
  auto body = crypto::encrypt_web_push(subscription.p256dh, subscription.auth, notice_text(count));
  if (!body) {
    error = "encrypting: " + body.error;
    return std::nullopt;
  }
  PostRequest r;
  r.url = subscription.endpoint;
  // The body is already encrypted, hence the binary content type. Under one Topic, a push service
  // replaces an undelivered notice with the newer one.
  r.headers = {{"Content-Encoding", "aes128gcm"},
               {"Content-Type", "application/octet-stream"},
               {"TTL", std::to_string(push_ttl.count())},
               {"Urgency", "high"},
               {"Topic", std::string(push_topic)},
               {"Authorization", std::move(authorization)}};
  r.body = std::move(body.body);
  return r;
}

PostRequest gateway_request(std::string_view gateway_url, std::int64_t user, std::int64_t device,
                            std::string_view token, int count) {
  // A token is printable ASCII: only a quote and a backslash need escaping.
  std::string quoted;
  quoted.reserve(token.size() + 2);
  for (const char c : token) {
    // The token a"b goes out as a\"b, which keeps the JSON string from ending early.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  PostRequest r;
  r.url = std::string(gateway_url);
  r.headers = {{"Content-Type", "application/json"}};
  r.body = fmt::format(R"({{"count":{},"device_id":{},"token":"{}","user_id":{}}})", count, device, quoted, user);
  return r;
}

}  // namespace wrenspeak::push
