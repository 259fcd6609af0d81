#pragma once
// What the database holds beyond the two tables every deployment has: each
// optional column, key or table that a feature needs, found at start-up
// with one query on the information schema. A feature works without its
// migration (in a narrower way) or, when switched on, refuses to start.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "database/pool.hpp"

namespace wrenspeak::database {

struct Schema {
  // messages.created_at: a synced message carries the time it was stored
  // (else the time of the sync).
  bool created_at = false;
  // messages.client_id with a unique key on (sender_id, client_id): a
  // resend with the same client_id is stored once (else refused).
  bool client_id = false;
  // contacts (user_id, contact_id): presence scoped to contacts.
  bool contacts = false;
  // devices, message_copies with messages.has_copies, device_prekeys: each
  // user's devices, a message's copy per device, the key directory.
  bool devices = false;
  // push_endpoints: a device's push endpoint (needs the devices tables).
  bool push_endpoints = false;
};

// The migrations that add each part.
inline constexpr const char* created_at_migration = "db/migrations/002_messages_created_at.sql";
inline constexpr const char* client_id_migration = "db/migrations/003_messages_client_id.sql";
inline constexpr const char* contacts_migration = "db/migrations/004_contacts.sql";
inline constexpr const char* devices_migrations =
    "db/migrations/005_devices.sql, 006_message_copies.sql and 007_device_keys.sql";
inline constexpr const char* push_endpoints_migration = "db/migrations/008_push_endpoints.sql";

boost::asio::awaitable<Result<Schema>> read_schema(Pool& pool);

// One line: what was found, and for what is missing, the migration that
// adds it and what goes without it.
std::string describe(const Schema& schema);

}  // namespace wrenspeak::database
