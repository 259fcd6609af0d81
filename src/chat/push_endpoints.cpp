// A device's push endpoint: "push_register" sets where the device is woken
// (a Web Push subscription, or a gateway's token), replacing the one it
// had; "push_unregister" drops it; "push_key" gives the VAPID public key a
// browser subscribes with. Only a device connection has one, and only a
// server configured for that kind of push takes it.
//
// Cost: a registration or an unregistration is one transaction of at most
// two statements on one row of the device, the key nothing; what it stores
// is bounded by the endpoint's members (2048 bytes of URL, a 65-byte key, a
// 16-byte secret, or a 4096-byte token).

#include <algorithm>
#include <cctype>
#include <string_view>

#include "chat/handle_message.hpp"
#include "database/devices.hpp"
#include "logging/log.hpp"
#include "protocol/device_message.hpp"
#include "protocol/error_text.hpp"

namespace wrenspeak::chat {

using server::OutboundMessage;
namespace error_text = protocol::error_text;

namespace {

constexpr std::size_t max_endpoint_bytes = 2048;
constexpr std::size_t max_token_bytes = 4096;

// The user and device of a device connection that may use push; else answered.
std::optional<std::pair<std::int64_t, std::int64_t>> push_device(server::ConnectionId connection_id,
                                                                 Context& chat) {
  auto& registry = chat.app.registry;
  const auto user = device_user(connection_id, chat);
  if (!user) return std::nullopt;
  const auto device = registry.device_of(connection_id);
  if (!device) {
    registry.send_error(connection_id, error_text::invalid_device_credentials);
    return std::nullopt;
  }
  if (!chat.options.push_gateway && !chat.options.push_webpush) {
    registry.send_error(connection_id, error_text::push_not_configured);
    return std::nullopt;
  }
  return std::pair{*user, *device};
}

bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// The byte count base64url text (unpadded, or padded to a multiple of four)
// decodes to, and its first byte; nothing when it is not base64url.
struct Decoded {
  std::size_t size = 0;
  unsigned char first = 0;
};
std::optional<Decoded> base64url(std::string_view text) {
  if (text.size() % 4 == 0 && text.ends_with("=="))
    text.remove_suffix(2);
  else if (text.size() % 4 == 0 && text.ends_with('='))
    text.remove_suffix(1);
  if (text.empty() || text.size() % 4 == 1) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (!std::all_of(text.begin(), text.end(), [&](char c) { return value(c) >= 0; })) return std::nullopt;
  // The last character's unused bits must be zero: one text per byte string.
  const int last = value(text.back());
  if ((text.size() % 4 == 2 && (last & 0x0F)) || (text.size() % 4 == 3 && (last & 0x03))) return std::nullopt;
  Decoded d;
  d.size = text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
  d.first = static_cast<unsigned char>((value(text[0]) << 2) | (text.size() > 1 ? value(text[1]) >> 4 : 0));
  return d;
}

// An absolute https:// URL with a host (http:// only for an allowed host).
bool is_endpoint_url(std::string_view url, const std::vector<std::string>& allow_hosts) {
  if (url.size() > max_endpoint_bytes || !printable_ascii(url)) return false;
  bool plain = false;
  if (url.starts_with("https://")) {
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    url.remove_prefix(7);
    plain = true;
  } else {
    return false;
  }
  auto authority = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(0, close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty() || host == "[]") return false;
  if (!plain) return true;
  return std::any_of(allow_hosts.begin(), allow_hosts.end(), [&](const std::string& allowed) {
    return allowed.size() == host.size() &&
           std::equal(host.begin(), host.end(), allowed.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                  std::tolower(static_cast<unsigned char>(b)); });
  });
}

// The endpoint the request names, checked: nothing when it is not one this
// server takes.
std::optional<database::PushEndpoint> endpoint_of(const ClientMessage& message, const Options& options) {
  if (message.malformed & ClientMessage::push_members_malformed) return std::nullopt;
  database::PushEndpoint e;
  if (message.kind == "webpush") {
    if (!options.push_webpush || message.token) return std::nullopt;
    if (!message.endpoint || !is_endpoint_url(*message.endpoint, options.push_allow_hosts)) return std::nullopt;
    const auto key = message.p256dh ? base64url(*message.p256dh) : std::nullopt;
    if (!key || key->size != 65 || key->first != 0x04) return std::nullopt;
    const auto secret = message.auth ? base64url(*message.auth) : std::nullopt;
    if (!secret || secret->size != 16) return std::nullopt;
    e.kind = "webpush";
    e.endpoint = *message.endpoint;
    e.p256dh = *message.p256dh;
    e.auth = *message.auth;
    return e;
  }
  if (message.kind == "gateway") {
    if (!options.push_gateway || message.endpoint || message.p256dh || message.auth) return std::nullopt;
    if (!message.token || message.token->empty() || message.token->size() > max_token_bytes ||
        !printable_ascii(*message.token))
      return std::nullopt;
    e.kind = "gateway";
    e.token = *message.token;
    return e;
  }
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> handle_push_register(const ClientMessage& message, server::ConnectionId connection_id,
                                                  Context& chat) {
  auto& registry = chat.app.registry;
  const auto device = push_device(connection_id, chat);
  if (!device) co_return;
  const auto endpoint = endpoint_of(message, chat.options);
  if (!endpoint) {
    registry.send_error(connection_id, error_text::invalid_push_endpoint);
    co_return;
  }
  const auto [user, id] = *device;
  const auto stored = co_await database::push_register(*chat.app.pool, user, id, *endpoint);
  if (!stored.ok() || !*stored.value) {
    log::warn(log::target::message_handler, "Failed to save the push endpoint of device {} of user {}: {}", id, user,
              stored.ok() ? "the device is removed" : stored.error.message);
    registry.send_error(connection_id, error_text::save_device_failed);
    co_return;
  }
  // No process takes the user for one without an endpoint any more.
  chat.push->registered(user);
  chat.router->push_registered(user);
  registry.reply(connection_id, OutboundMessage::text(R"({"type":"push_registered"})"));
}

boost::asio::awaitable<void> handle_push_unregister(const ClientMessage&, server::ConnectionId connection_id,
                                                    Context& chat) {
  auto& registry = chat.app.registry;
  const auto device = push_device(connection_id, chat);
  if (!device) co_return;
  const auto [user, id] = *device;
  const auto removed = co_await database::push_unregister(*chat.app.pool, user, id);
  if (!removed.ok()) {
    log::warn(log::target::message_handler, "Failed to remove the push endpoint of device {} of user {}: {}", id,
              user, removed.error.message);
    registry.send_error(connection_id, error_text::save_device_failed);
    co_return;
  }
  registry.reply(connection_id, OutboundMessage::text(R"({"type":"push_unregistered"})"));
}

void handle_push_key(const ClientMessage&, server::ConnectionId connection_id, Context& chat) {
  if (!push_device(connection_id, chat)) return;
  // A server that pushes through a gateway alone has no key for a browser.
  if (!chat.options.push_webpush) {
    chat.app.registry.send_error(connection_id, error_text::push_not_configured);
    return;
  }
  chat.app.registry.reply(connection_id,
                          OutboundMessage::text(protocol::push_key(chat.options.push_vapid_public_key)));
}

}  // namespace wrenspeak::chat
