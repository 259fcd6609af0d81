#include "database/devices.hpp"

#include <algorithm>
#include <map>

#include "database/statements.hpp"

namespace wrenspeak::database {

namespace asio = boost::asio;

namespace sql {
// Registers serialise on the user's range of the devices' key (the locking
// read takes its gap too): two at once never take one id, nor both the
// last place.
constexpr std::string_view device_numbers =
    "SELECT COALESCE(MAX(device_id), 0), COUNT(CASE WHEN NOT removed THEN 1 END) FROM devices WHERE user_id = ? "
    "FOR UPDATE";
constexpr std::string_view device_insert =
    "INSERT INTO devices (user_id, device_id, name, identity_key, secret_hash, last_seen) "
    "VALUES (?, ?, ?, ?, ?, NOW(6))";
constexpr std::string_view device_secret =
    "SELECT secret_hash FROM devices WHERE user_id = ? AND device_id = ? AND NOT removed";
constexpr std::string_view device_seen = "UPDATE devices SET last_seen = NOW(6) WHERE user_id = ? AND device_id = ?";
constexpr std::string_view devices_of =
    "SELECT device_id, name, identity_key, TIMESTAMPDIFF(MICROSECOND, '1970-01-01 00:00:00', last_seen), "
    "signed_prekey IS NOT NULL FROM devices WHERE user_id = ? AND NOT removed ORDER BY device_id";
constexpr std::string_view device_mark_removed =
    "UPDATE devices SET removed = TRUE, signed_prekey = NULL, signed_prekey_id = NULL, "
    "signed_prekey_signature = NULL WHERE user_id = ? AND device_id = ? AND NOT removed";
constexpr std::string_view device_copies_delete = "DELETE FROM message_copies WHERE receiver_id = ? AND device_id = ?";
constexpr std::string_view device_prekeys_delete = "DELETE FROM device_prekeys WHERE user_id = ? AND device_id = ?";
constexpr std::string_view device_lock =
    "SELECT signed_prekey IS NOT NULL FROM devices WHERE user_id = ? AND device_id = ? AND NOT removed FOR UPDATE";
constexpr std::string_view signed_prekey_set =
    "UPDATE devices SET signed_prekey_id = ?, signed_prekey = ?, signed_prekey_signature = ? "
    "WHERE user_id = ? AND device_id = ?";
constexpr std::string_view prekey_of =
    "SELECT public_key FROM device_prekeys WHERE user_id = ? AND device_id = ? AND key_id = ?";
constexpr std::string_view prekey_insert =
    "INSERT INTO device_prekeys (user_id, device_id, key_id, public_key) VALUES (?, ?, ?, ?)";
constexpr std::string_view prekeys_kept =
    "SELECT COUNT(*) FROM device_prekeys WHERE user_id = ? AND device_id = ? AND NOT claimed";
// Claims of one user's keys take its device rows in turn, in device order:
// without that, claims at once lock ranges of the unclaimed-key index and
// each other's moved entries, and InnoDB ends some as deadlocks.
constexpr std::string_view bundles_of =
    "SELECT device_id, identity_key, signed_prekey_id, signed_prekey, signed_prekey_signature FROM devices "
    "WHERE user_id = ? AND NOT removed AND signed_prekey IS NOT NULL ORDER BY device_id FOR UPDATE";
// The lowest unclaimed one: the locking read waits for a claim of it under
// way and then reads past it, so no two claims get the same key.
constexpr std::string_view prekey_take =
    "SELECT key_id, public_key FROM device_prekeys WHERE user_id = ? AND device_id = ? AND NOT claimed "
    "ORDER BY key_id LIMIT 1 FOR UPDATE";
constexpr std::string_view prekey_claim =
    "UPDATE device_prekeys SET claimed = TRUE WHERE user_id = ? AND device_id = ? AND key_id = ?";
constexpr std::string_view copies_of =
    "SELECT device_id, encrypted_body, nonce FROM message_copies WHERE message_id = ? ORDER BY device_id";
// Under the device's row: a registration never outlives a removal under way.
constexpr std::string_view push_device_lock =
    "SELECT 1 FROM devices WHERE user_id = ? AND device_id = ? AND NOT removed FOR UPDATE";
constexpr std::string_view push_replace =
    "REPLACE INTO push_endpoints (user_id, device_id, kind, endpoint, p256dh, auth, token) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view push_delete = "DELETE FROM push_endpoints WHERE user_id = ? AND device_id = ?";
constexpr std::string_view push_endpoint_of =
    "SELECT kind, endpoint, p256dh, auth, token FROM push_endpoints WHERE user_id = ? AND device_id = ?";
// With when each device last connected and when the read was made, both by
// the database's clock. Followed by the IN list of users: "(?,?,...) ORDER
// BY ...".
constexpr std::string_view push_endpoints_of =
    "SELECT p.user_id, p.device_id, p.kind, p.endpoint, p.p256dh, p.auth, p.token, "
    "TIMESTAMPDIFF(MICROSECOND, '1970-01-01 00:00:00', d.last_seen), "
    "TIMESTAMPDIFF(MICROSECOND, '1970-01-01 00:00:00', NOW(6)) FROM push_endpoints p "
    "JOIN devices d ON d.user_id = p.user_id AND d.device_id = p.device_id "
    "WHERE NOT d.removed AND p.user_id IN ";
// Only the endpoint that was answered "gone": a registration made since
// stays.
constexpr std::string_view push_drop =
    "DELETE FROM push_endpoints WHERE user_id = ? AND device_id = ? AND kind = ? AND endpoint <=> ? AND "
    "p256dh <=> ? AND auth <=> ? AND token <=> ?";
}  // namespace sql

namespace {


template <class T>
Result<T> failure(DbError error) {
  return Result<T>{std::nullopt, std::move(error)};
}

// Runs `work` in a transaction on one lent connection; `work` returns false
// (with `error` set) to roll back.
template <class Work>
asio::awaitable<std::optional<DbError>> in_transaction(Pool& pool, Work work) {
  // Run again whole when the database asks (a conflict, a node not ready, a
  // connection lost before the commit).
  co_return co_await pool.lend_retrying([&](Session& s) -> std::optional<DbError> {
    DbError error;
    if (!s.begin(error)) return error;
    if (!work(s, error)) {
      s.rollback();
      return error;
    }
    if (!s.commit(error)) {
      s.rollback();
      return error;
    }
    return std::nullopt;
  });
}

}  // namespace

asio::awaitable<Result<std::optional<std::int64_t>>> device_register(Pool& pool, std::int64_t user,
                                                                    std::string_view name,
                                                                    std::string_view identity_key,
                                                                    std::string_view secret_hash, std::size_t most) {
  std::optional<std::int64_t> id;
  auto failed = co_await in_transaction(pool, [&](Session& s, DbError& error) {
    auto numbers = s.fetch_optional(sql::device_numbers, {user});
    if (!numbers.ok()) return error = std::move(numbers.error), false;
    const auto* top = *numbers.value ? integer_at(**numbers.value, 0) : nullptr;
    const auto* active = *numbers.value ? integer_at(**numbers.value, 1) : nullptr;
    if (!top || !active) return error = {0, "the devices did not decode"}, false;
    if (static_cast<std::size_t>(*active) >= most) return true;  // nothing to write
    auto inserted = s.execute(sql::device_insert, {user, *top + 1, name, identity_key, secret_hash});
    if (!inserted.ok()) return error = std::move(inserted.error), false;
    id = *top + 1;
    return true;
  });
  if (failed) co_return failure<std::optional<std::int64_t>>(std::move(*failed));
  co_return Result<std::optional<std::int64_t>>{id, {}};
}

asio::awaitable<Result<std::optional<std::string>>> device_secret_hash(Pool& pool, std::int64_t user,
                                                                      std::int64_t device) {
  // A named list, not braces inside the co_await (g++ 12 mishandles those).
  std::vector<Param> params{user, device};
  auto row = co_await pool.fetch_optional(sql::device_secret, std::move(params));
  if (!row.ok()) co_return failure<std::optional<std::string>>(std::move(row.error));
  std::optional<std::string> hash;
  if (*row.value)
    if (auto* text = text_at(**row.value, 0)) hash = std::move(*text);
  co_return Result<std::optional<std::string>>{std::move(hash), {}};
}

asio::awaitable<void> device_seen(Pool& pool, std::int64_t user, std::int64_t device) {
  std::vector<Param> params{user, device};
  (void)co_await pool.batches().update(sql::device_seen, std::move(params));
}

asio::awaitable<Result<std::vector<Device>>> devices_of(Pool& pool, std::int64_t user) {
  Result<std::vector<Row>> rows;
  auto failed = co_await pool.lend_retrying([&](Session& s) -> std::optional<DbError> {
    rows = s.fetch_all(sql::devices_of, {user});
    return rows.error_if_any();
  });
  if (failed) co_return failure<std::vector<Device>>(std::move(*failed));
  if (!rows.ok()) co_return failure<std::vector<Device>>(std::move(rows.error));
  std::vector<Device> out;
  for (auto& row : *rows.value) {
    const auto* id = integer_at(row, 0);
    auto* name = text_at(row, 1);
    auto* key = text_at(row, 2);
    const auto* current = integer_at(row, 4);
    if (!id || !name || !key || !current) continue;
    Device d{*id, std::move(*name), std::move(*key), std::nullopt, *current != 0};
    if (const auto* micros = integer_at(row, 3))
      d.last_seen = std::chrono::system_clock::time_point(std::chrono::microseconds(*micros));
    out.push_back(std::move(d));
  }
  co_return Result<std::vector<Device>>{std::move(out), {}};
}

asio::awaitable<Result<bool>> device_remove(Pool& pool, std::int64_t user, std::int64_t device,
                                            bool push_endpoints) {
  bool removed = false;
  auto failed = co_await in_transaction(pool, [&](Session& s, DbError& error) {
    auto marked = s.execute(sql::device_mark_removed, {user, device});
    if (!marked.ok()) return error = std::move(marked.error), false;
    removed = marked.value->affected_rows > 0;
    if (!removed) return true;
    auto copies = s.execute(sql::device_copies_delete, {user, device});
    if (!copies.ok()) return error = std::move(copies.error), false;
    auto keys = s.execute(sql::device_prekeys_delete, {user, device});
    if (!keys.ok()) return error = std::move(keys.error), false;
    if (push_endpoints) {
      auto push = s.execute(sql::push_delete, {user, device});
      if (!push.ok()) return error = std::move(push.error), false;
    }
    return true;
  });
  if (failed) co_return failure<bool>(std::move(*failed));
  co_return Result<bool>{removed, {}};
}

asio::awaitable<Result<KeysStored>> keys_upload(Pool& pool, std::int64_t user, std::int64_t device,
                                               std::optional<UploadedKey> signed_prekey,
                                               std::vector<UploadedKey> one_time) {
  KeysStored stored;
  auto failed = co_await in_transaction(pool, [&](Session& s, DbError& error) {
    // The device's row first: uploads of one device go one at a time.
    auto locked = s.fetch_optional(sql::device_lock, {user, device});
    if (!locked.ok()) return error = std::move(locked.error), false;
    const auto* had_signed = *locked.value ? integer_at(**locked.value, 0) : nullptr;
    if (!had_signed) return error = {0, "the device is removed"}, false;
    if (signed_prekey) {
      auto set = s.execute(sql::signed_prekey_set, {signed_prekey->key_id, signed_prekey->public_key,
                                                    signed_prekey->signature, user, device});
      if (!set.ok()) return error = std::move(set.error), false;
      stored.became_current = *had_signed == 0;
    }
    auto kept = s.fetch_optional(sql::prekeys_kept, {user, device});
    if (!kept.ok()) return error = std::move(kept.error), false;
    const auto* count = *kept.value ? integer_at(**kept.value, 0) : nullptr;
    stored.kept = count ? *count : 0;
    for (const auto& key : one_time) {
      // A key_id once used keeps its key, claimed or not.
      auto before = s.fetch_optional(sql::prekey_of, {user, device, key.key_id});
      if (!before.ok()) return error = std::move(before.error), false;
      if (*before.value) {
        const auto* was = text_at(**before.value, 0);
        if (!was || *was != key.public_key) {
          stored = KeysStored{true, 0, false};
          return false;
        }
        continue;
      }
      if (static_cast<std::size_t>(stored.kept) >= max_kept_prekeys) continue;
      auto inserted = s.execute(sql::prekey_insert, {user, device, key.key_id, key.public_key});
      if (!inserted.ok()) return error = std::move(inserted.error), false;
      ++stored.kept;
    }
    return true;
  });
  if (stored.conflict) co_return Result<KeysStored>{stored, {}};
  if (failed) co_return failure<KeysStored>(std::move(*failed));
  co_return Result<KeysStored>{stored, {}};
}

asio::awaitable<Result<std::int64_t>> keys_kept(Pool& pool, std::int64_t user, std::int64_t device) {
  std::vector<Param> params{user, device};
  auto row = co_await pool.fetch_optional(sql::prekeys_kept, std::move(params));
  if (!row.ok()) co_return failure<std::int64_t>(std::move(row.error));
  const auto* n = *row.value ? integer_at(**row.value, 0) : nullptr;
  co_return Result<std::int64_t>{n ? *n : 0, {}};
}

asio::awaitable<Result<std::vector<ClaimedKeys>>> keys_claim(Pool& pool, std::int64_t user) {
  std::vector<ClaimedKeys> out;
  auto failed = co_await in_transaction(pool, [&](Session& s, DbError& error) {
    out.clear();
    auto rows = s.fetch_all(sql::bundles_of, {user});
    if (!rows.ok()) return error = std::move(rows.error), false;
    for (auto& row : *rows.value) {
      const auto* id = integer_at(row, 0);
      auto* identity = text_at(row, 1);
      const auto* signed_id = integer_at(row, 2);
      auto* signed_key = text_at(row, 3);
      auto* signature = text_at(row, 4);
      if (!id || !identity || !signed_id || !signed_key || !signature) continue;
      ClaimedKeys c;
      c.device_id = *id;
      c.identity_key = std::move(*identity);
      c.signed_prekey_id = *signed_id;
      c.signed_prekey = std::move(*signed_key);
      c.signature = std::move(*signature);
      auto taken = s.fetch_optional(sql::prekey_take, {user, *id});
      if (!taken.ok()) return error = std::move(taken.error), false;
      if (*taken.value) {
        const auto* key_id = integer_at(**taken.value, 0);
        auto* key = text_at(**taken.value, 1);
        if (key_id && key) {
          auto claimed = s.execute(sql::prekey_claim, {user, *id, *key_id});
          if (!claimed.ok()) return error = std::move(claimed.error), false;
          c.one_time_prekey_id = *key_id;
          c.one_time_prekey = std::move(*key);
        }
      }
      auto kept = s.fetch_optional(sql::prekeys_kept, {user, *id});
      if (!kept.ok()) return error = std::move(kept.error), false;
      const auto* n = *kept.value ? integer_at(**kept.value, 0) : nullptr;
      c.kept = n ? *n : 0;
      out.push_back(std::move(c));
    }
    return true;
  });
  if (failed) co_return failure<std::vector<ClaimedKeys>>(std::move(*failed));
  co_return Result<std::vector<ClaimedKeys>>{std::move(out), {}};
}

asio::awaitable<Result<std::vector<StoredCopy>>> copies_of(Pool& pool, std::int64_t message_id) {
  Result<std::vector<Row>> rows;
  auto failed = co_await pool.lend_retrying([&](Session& s) -> std::optional<DbError> {
    rows = s.fetch_all(sql::copies_of, {message_id});
    return rows.error_if_any();
  });
  if (failed) co_return failure<std::vector<StoredCopy>>(std::move(*failed));
  if (!rows.ok()) co_return failure<std::vector<StoredCopy>>(std::move(rows.error));
  std::vector<StoredCopy> out;
  for (auto& row : *rows.value) {
    const auto* id = integer_at(row, 0);
    auto* body = text_at(row, 1);
    auto* nonce = text_at(row, 2);
    if (id && body && nonce) out.push_back({*id, std::move(*body), std::move(*nonce)});
  }
  co_return Result<std::vector<StoredCopy>>{std::move(out), {}};
}

namespace {
// An empty member is stored as NULL: each kind keeps only its own members.
Param text_or_null(const std::string& text) {
  if (text.empty()) return Param{std::monostate{}};
  return Param{std::string_view(text)};
}
}  // namespace

asio::awaitable<Result<bool>> push_register(Pool& pool, std::int64_t user, std::int64_t device,
                                            const PushEndpoint& endpoint) {
  bool stored = false;
  auto failed = co_await in_transaction(pool, [&](Session& s, DbError& error) {
    auto locked = s.fetch_optional(sql::push_device_lock, {user, device});
    if (!locked.ok()) return error = std::move(locked.error), false;
    stored = locked.value->has_value();
    if (!stored) return true;
    auto replaced = s.execute(sql::push_replace, {user, device, std::string_view(endpoint.kind), text_or_null(endpoint.endpoint),
                                                  text_or_null(endpoint.p256dh), text_or_null(endpoint.auth),
                                                  text_or_null(endpoint.token)});
    if (!replaced.ok()) return error = std::move(replaced.error), false;
    return true;
  });
  if (failed) co_return failure<bool>(std::move(*failed));
  co_return Result<bool>{stored, {}};
}

asio::awaitable<Result<bool>> push_unregister(Pool& pool, std::int64_t user, std::int64_t device) {
  bool removed = false;
  auto failed = co_await in_transaction(pool, [&](Session& s, DbError& error) {
    auto deleted = s.execute(sql::push_delete, {user, device});
    if (!deleted.ok()) return error = std::move(deleted.error), false;
    removed = deleted.value->affected_rows > 0;
    return true;
  });
  if (failed) co_return failure<bool>(std::move(*failed));
  co_return Result<bool>{removed, {}};
}

asio::awaitable<Result<std::optional<PushEndpoint>>> push_endpoint_of(Pool& pool, std::int64_t user,
                                                                     std::int64_t device) {
  std::vector<Param> params{user, device};
  auto row = co_await pool.fetch_optional(sql::push_endpoint_of, std::move(params));
  if (!row.ok()) co_return failure<std::optional<PushEndpoint>>(std::move(row.error));
  if (!*row.value) co_return Result<std::optional<PushEndpoint>>{std::optional<PushEndpoint>{}, {}};
  auto& r = **row.value;
  const auto text = [&](std::size_t i) {
    auto* t = text_at(r, i);
    return t ? std::move(*t) : std::string();
  };
  PushEndpoint e{text(0), text(1), text(2), text(3), text(4)};
  co_return Result<std::optional<PushEndpoint>>{std::optional<PushEndpoint>{std::move(e)}, {}};
}

asio::awaitable<Result<std::vector<DevicePushEndpoint>>> push_endpoints_of(Pool& pool,
                                                                           std::vector<std::int64_t> users) {
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  if (users.size() > max_push_endpoint_users) users.resize(max_push_endpoint_users);
  if (users.empty()) co_return Result<std::vector<DevicePushEndpoint>>{std::vector<DevicePushEndpoint>{}, {}};
  // The list padded to 1, 4, 16 or 64 places with its last user, so that a
  // connection prepares at most four statements of it.
  std::size_t places = 1;
  while (places < users.size()) places *= 4;
  std::vector<Param> params(users.begin(), users.end());
  params.resize(places, users.back());
  std::string statement(sql::push_endpoints_of);
  statement += '(';
  for (std::size_t i = 0; i < places; ++i) statement += i ? ",?" : "?";
  statement += ") ORDER BY p.user_id, p.device_id";
  Result<std::vector<Row>> rows;
  auto failed = co_await pool.lend_retrying([&](Session& s) -> std::optional<DbError> {
    rows = s.fetch_all(statement, params);
    return rows.error_if_any();
  });
  if (failed) co_return failure<std::vector<DevicePushEndpoint>>(std::move(*failed));
  if (!rows.ok()) co_return failure<std::vector<DevicePushEndpoint>>(std::move(rows.error));
  std::vector<DevicePushEndpoint> out;
  for (auto& row : *rows.value) {
    const auto* user = integer_at(row, 0);
    const auto* id = integer_at(row, 1);
    if (!user || !id) continue;
    const auto text = [&](std::size_t i) {
      auto* t = text_at(row, i);
      return t ? std::move(*t) : std::string();
    };
    DevicePushEndpoint e{*user, *id, PushEndpoint{text(2), text(3), text(4), text(5), text(6)}, std::nullopt, {}};
    if (const auto* seen = integer_at(row, 7)) e.connected_at = std::chrono::microseconds(*seen);
    if (const auto* now = integer_at(row, 8)) e.read_at = std::chrono::microseconds(*now);
    out.push_back(std::move(e));
  }
  co_return Result<std::vector<DevicePushEndpoint>>{std::move(out), {}};
}

asio::awaitable<Result<bool>> push_endpoint_drop(Pool& pool, std::int64_t user, std::int64_t device,
                                                 const PushEndpoint& endpoint) {
  std::vector<Param> params{user,
                            device,
                            std::string_view(endpoint.kind),
                            text_or_null(endpoint.endpoint),
                            text_or_null(endpoint.p256dh),
                            text_or_null(endpoint.auth),
                            text_or_null(endpoint.token)};
  auto deleted = co_await pool.execute(sql::push_drop, std::move(params));
  if (!deleted.ok()) co_return failure<bool>(std::move(deleted.error));
  co_return Result<bool>{deleted.value->affected_rows > 0, {}};
}

}  // namespace wrenspeak::database
