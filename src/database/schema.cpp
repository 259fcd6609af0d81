/*
 * Asks the information schema in one query which optional columns and unique keys exist, and turns
 * the answer into the flags of a Schema. The query gives both kinds of finding the same
 * three-column shape, tagged 'column' or 'key'. read_schema collects the columns as "table.column"
 * names and derives each flag from lookups among them; describe then puts the flags into one line
 * of text.
 */
#include "database/schema.hpp"

#include <fmt/format.h>

#include <set>

namespace wrenspeak::database {

namespace {

// Columns of the optional parts, and the unique keys of messages with their
// columns in order.
constexpr std::string_view schema_query =
    "SELECT 'column', TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = DATABASE() AND ((TABLE_NAME = 'messages' AND COLUMN_NAME IN ('created_at', 'client_id', "
    "'has_copies')) OR TABLE_NAME IN ('contacts', 'devices', 'message_copies', 'device_prekeys', 'push_endpoints')) "
    "UNION ALL "
    "SELECT 'key', INDEX_NAME, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) FROM information_schema.STATISTICS "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'messages' AND NON_UNIQUE = 0 GROUP BY INDEX_NAME";

}  // namespace

boost::asio::awaitable<Result<Schema>> read_schema(Pool& pool) {
  Result<std::vector<Row>> rows;
  // The closure assigns rows afresh on every attempt, so a retry never mixes its rows with those
  // of an attempt that failed.
  auto failed = co_await pool.lend_retrying([&](Session& session) -> std::optional<DbError> {
    rows = session.fetch_all(schema_query, {});
    return rows.error_if_any();
  });
  if (failed) co_return Result<Schema>{std::nullopt, std::move(*failed)};
  if (!rows.ok()) co_return Result<Schema>{std::nullopt, std::move(rows.error)};
  std::set<std::string> columns;
  bool client_key = false;
  for (const auto& row : *rows.value) {
    // Each pointer is null when the one before it is, so a row of another width or with a NULL or
    // non-text column is skipped.
    const auto* kind = row.size() == 3 ? std::get_if<std::string>(&row[0]) : nullptr;
    const auto* table = kind ? std::get_if<std::string>(&row[1]) : nullptr;
    const auto* name = table ? std::get_if<std::string>(&row[2]) : nullptr;
    if (!name) continue;
    if (*kind == "column") columns.insert(*table + "." + *name);
    // GROUP_CONCAT lists a key's columns in index order, so a key on (client_id, sender_id) reads
    // "client_id,sender_id" and does not count, nor does one with a third column.
    if (*kind == "key" && *name == "sender_id,client_id") client_key = true;
  }
  Schema schema;
  schema.created_at = columns.count("messages.created_at") > 0;
  schema.client_id = columns.count("messages.client_id") > 0 && client_key;
  schema.contacts = columns.count("contacts.user_id") > 0 && columns.count("contacts.contact_id") > 0;
  // A few columns stand for the three migrations together; if one is missing, the whole device
  // feature stays off.
  schema.devices = columns.count("devices.secret_hash") > 0 && columns.count("devices.signed_prekey") > 0 &&
                   columns.count("messages.has_copies") > 0 && columns.count("message_copies.device_id") > 0 &&
                   columns.count("device_prekeys.claimed") > 0;
  schema.push_endpoints = schema.devices && columns.count("push_endpoints.token") > 0;
  co_return Result<Schema>{schema, {}};
}

std::string describe(const Schema& schema) {
  const auto part = [](bool found, std::string_view what, const char* migration, std::string_view without) {
    return found ? fmt::format("{} found", what)
                 : fmt::format("{} not found ({} adds it; {})", what, migration, without);
  };
  return fmt::format(
      "Database schema: {}; {}; {}; {}; {}.",
      part(schema.created_at, "messages.created_at", created_at_migration,
           "a synced message carries the time of the sync"),
      part(schema.client_id, "messages.client_id with its unique key", client_id_migration,
           "a message with a client_id is refused"),
      part(schema.contacts, "the contacts table", contacts_migration, "PRESENCE_SCOPE=contacts cannot be used"),
      part(schema.devices, "the devices tables", devices_migrations, "device requests are refused"),
      part(schema.push_endpoints, "the push endpoints table", push_endpoints_migration,
           "push cannot be configured"));
}

}  // namespace wrenspeak::database
