#include "startup/setting_catalogue.hpp"

namespace wrenspeak::startup {

namespace {

// A new setting is one more line here (and a row in the README's table).
constexpr Setting catalogue[] = {
    {"WS_HOST", "127.0.0.1", "host to listen on: an IPv4 address, an IPv6 address in brackets, or a name"},
    {"WS_PORT", "9001", "port to listen on (0 to 65535; 0 lets the system choose)"},
    {"DATABASE_URL", "required", "the database: mysql://user:password@host:port/database?options"},
    {"JWT_SECRET", "required", "the HMAC-SHA-256 key shared with whoever issues tokens"},
    {"WRENSPEAK_LOG", "error", "log filter: levels, targets and target=level, comma-separated"},
    {"WRENSPEAK_LOG_STYLE", "auto", "always or never colours the log; otherwise colours only on a terminal"},
    {"SHUTDOWN_TIMEOUT", "10", "seconds a graceful shutdown may take (fractions allowed)"},
    {"METRICS_ADDR", "unset", "host:port of the metrics, health and readiness endpoint"},
    {"REDIS_URL", "unset", "redis://host:port or unix:/path, shared by processes acting as one server"},
    {"REDIS_SENTINELS", "unset", "host:port,...: Redis Sentinels that name the master to use instead"},
    {"REDIS_MASTER_NAME", "unset", "the master's name at the Sentinels; required with REDIS_SENTINELS"},
    {"MAX_MESSAGE_BYTES", "1048576", "largest text message a client may send; a larger one is refused"},
    {"MAX_QUEUE_BYTES", "4194304", "bytes queued for a connection before it is cut (4 x MAX_MESSAGE_BYTES up)"},
    {"HANDSHAKE_TIMEOUT", "10", "seconds for the upgrade request (0: no limit)"},
    {"AUTH_TIMEOUT", "15", "seconds from the upgrade to authentication (0: no limit)"},
    {"PING_INTERVAL", "30", "seconds of silence before the server pings (0: never)"},
    {"IDLE_TIMEOUT", "75", "seconds without anything from the client before it is closed (0: never)"},
    {"IO_THREADS", "auto", "I/O threads; default: one per core the process may run on"},
    {"MAX_CONNECTIONS", "auto", "connections at once; default: the descriptor limit less 256"},
    {"MAX_CONNECTIONS_PER_IP", "0", "connections at once from one address (0: no limit)"},
    {"MAX_CONNECTIONS_PER_USER", "10", "connections one user may hold; one more replaces the oldest (0: any)"},
    {"RATE_LIMIT", "100", "requests a second per connection (0: no limit)"},
    {"RATE_BURST", "500", "requests one connection may send at once above the rate (0: no limit)"},
    {"PRESENCE_SCOPE", "everyone", "who hears of a user's presence: everyone, or contacts (mutual ones)"},
    {"MAX_CONTACTS", "1000", "contacts one user may list"},
    {"CONTACT_ADDS_PER_HOUR", "100", "contact_add requests one user may make in any hour"},
    {"MAX_DEVICES", "6", "devices one user may have registered at once"},
    {"KEYS_CLAIMS_PER_HOUR", "20", "keys_claim requests of one user's keys by another in any hour"},
    {"PUSH_GATEWAY_URL", "unset", "push gateway URL; set, devices may register a gateway token"},
    {"PUSH_VAPID_PRIVATE_KEY", "unset", "PEM file of the VAPID key for Web Push (with PUSH_VAPID_SUBJECT)"},
    {"PUSH_VAPID_SUBJECT", "unset", "mailto: or https: URL sent with Web Push (with the key)"},
    {"PUSH_COALESCE", "10", "seconds in which a device's notifications are coalesced into one"},
    {"PUSH_TIMEOUT", "10", "seconds a push service has to connect, and then to answer"},
    {"PUSH_ALLOW_HOSTS", "unset", "hosts a Web Push endpoint may name with plain http://, comma-separated"},
};

}  // namespace

std::span<const Setting> setting_catalogue() { return catalogue; }

}  // namespace wrenspeak::startup
