#pragma once
// The statements the server runs, one function each. Bookkeeping updates
// report nothing; lookups fold errors into "no row".

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/batches.hpp"
#include "database/pool.hpp"

namespace wrenspeak::database {

namespace sql {
inline constexpr std::string_view user_username_lookup = "SELECT username FROM users WHERE id = ?";
inline constexpr std::string_view user_set_online = "UPDATE users SET status = 'online' WHERE id = ?";
inline constexpr std::string_view user_set_offline = "UPDATE users SET status = 'offline' WHERE id = ?";
inline constexpr std::string_view user_set_status = "UPDATE users SET status = ? WHERE id = ?";
inline constexpr std::string_view user_reset_stale_statuses =
    "UPDATE users SET status = 'offline' WHERE status <> 'offline'";
// A message insert holds a share lock on its recipient's users row from
// before its id is taken until it commits; a sync takes that row's exclusive
// lock first, so it sees every message of the user that has an id by then
// (and a later insert waits until the sync is done). The recipient's id is
// bound once more, last. A row need not exist: the lock then covers the gap.
// (The lock is read in a subquery: a locking read joined as a constant
// table takes no lock.)
inline constexpr std::string_view message_insert =
    "INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce, message_type) "
    "SELECT ?, ?, ?, ?, ? FROM DUAL WHERE (SELECT COUNT(*) FROM users WHERE id = ? LOCK IN SHARE MODE) >= 0";
// With the client_id column: a row of the same sender and client_id makes
// the insert change nothing (no row affected), and the earlier row answers.
inline constexpr std::string_view message_insert_with_client_id =
    "INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce, message_type, client_id) "
    "SELECT ?, ?, ?, ?, ?, ? FROM DUAL WHERE (SELECT COUNT(*) FROM users WHERE id = ? LOCK IN SHARE MODE) >= 0 "
    "ON DUPLICATE KEY UPDATE id = id";
// The same two, taking the recipient's row only if no one holds it (a sync
// fixing its horizon): nothing is inserted otherwise, and the insert is
// made again, waiting, on its own.
inline constexpr std::string_view message_insert_unless_held =
    "INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce, message_type) "
    "SELECT ?, ?, ?, ?, ? FROM DUAL WHERE (SELECT COUNT(*) FROM users WHERE id = ? LOCK IN SHARE MODE SKIP LOCKED) = 1";
inline constexpr std::string_view message_insert_with_client_id_unless_held =
    "INSERT INTO messages (sender_id, receiver_id, encrypted_body, nonce, message_type, client_id) "
    "SELECT ?, ?, ?, ?, ?, ? FROM DUAL WHERE (SELECT COUNT(*) FROM users WHERE id = ? LOCK IN SHARE MODE SKIP LOCKED) = 1 "
    "ON DUPLICATE KEY UPDATE id = id";
// The message a client_id names: for a resend, with whether it was ever
// delivered and, if not, what to deliver.
inline constexpr std::string_view message_by_client_id =
    "SELECT id, receiver_id, delivered_at IS NULL, IF(delivered_at IS NULL, encrypted_body, ''), "
    "IF(delivered_at IS NULL, nonce, ''), message_type FROM messages WHERE sender_id = ? AND client_id = ?";
// A batch of inserts locks its recipients' rows at once (ids padded). The
// locks are statements without a result: nothing to read back. Where the
// database can skip locked rows (MariaDB 10.6 on), the batch takes only the
// rows it can lock at once and reads back which: a recipient whose row a
// sync holds (or who has no row) is not waited for by the others' messages.
std::string recipients_lock(std::size_t placeholders);
std::string recipients_lock_unless_held(std::size_t placeholders);
inline constexpr std::string_view message_mark_delivered =
    "UPDATE messages SET delivered_at = NOW() WHERE id = ?";
// Only the receiver may acknowledge delivery.
inline constexpr std::string_view message_mark_delivered_once =
    "UPDATE messages SET delivered_at = NOW() WHERE id = ? AND receiver_id = ? AND delivered_at IS NULL";
inline constexpr std::string_view message_mark_read =
    "UPDATE messages SET read_at = NOW() WHERE id = ? AND receiver_id = ? AND read_at IS NULL";
// Also returns the receiver, so a read receipt goes out only for the receiver's own read.
inline constexpr std::string_view message_sender_lookup =
    "SELECT sender_id, receiver_id FROM messages WHERE id = ?";
// A page of a user's stored incoming messages after a cursor, oldest first.
// First the horizon, in a transaction of its own that lasts only that long:
// the user's row locked (every insert for the user that has its id is
// committed by then, and a later one takes a higher id), then the highest
// id stored for the user. Then, with no lock held, the messages up to the
// horizon a few at a time, as many as the page's byte budget can hold
// guessed from those read so far: a body is never read to be measured
// only (a length of a large body costs reading it), and a page reads at
// most one message past its budget. Whether more follow is one index
// lookup. The time of sending, where the schema has it, is read as
// microseconds since the epoch: the pool's sessions run in UTC.
inline constexpr std::size_t sync_page_size = 200;
inline constexpr std::string_view message_sync_lock = "DO (SELECT COUNT(*) FROM users WHERE id = ? FOR UPDATE)";
inline constexpr std::string_view message_sync_horizon =
    "SELECT COALESCE(MAX(id), 0) FROM messages WHERE receiver_id = ?";
inline constexpr std::string_view message_sync_more =
    "SELECT EXISTS(SELECT 1 FROM messages WHERE receiver_id = ? AND id > ?)";
// For whom a page is: any connection (a schema without devices), a
// connection that is no device (messages written per device are none of
// its), or a device (its copy of those, as the message's body).
enum class SyncFor { any, no_device, device };
// [with created_at][with client_id][for]: (the device,) receiver, after, up
// to, at most.
const std::string& message_sync_page(bool created_at, bool client_id, SyncFor who);
// Contacts (with the contacts table): a user's own list, read at
// authentication; one row added or removed; the pair after a change (both
// users' names and statuses, and whether the contact lists the user too);
// the roster, in id order, each with whether the pair is mutual.
inline constexpr std::string_view contacts_of =
    "SELECT c.contact_id, EXISTS(SELECT 1 FROM contacts r WHERE r.user_id = c.contact_id AND r.contact_id = c.user_id) "
    "FROM contacts c WHERE c.user_id = ?";
inline constexpr std::string_view contact_count = "SELECT COUNT(*) FROM contacts WHERE user_id = ?";
inline constexpr std::string_view contact_insert =
    "INSERT INTO contacts (user_id, contact_id) VALUES (?, ?) ON DUPLICATE KEY UPDATE user_id = user_id";
inline constexpr std::string_view contact_delete = "DELETE FROM contacts WHERE user_id = ? AND contact_id = ?";
inline constexpr std::string_view contact_pair =
    "SELECT id, username, status, EXISTS(SELECT 1 FROM contacts WHERE user_id = ? AND contact_id = ?) "
    "FROM users WHERE id IN (?, ?)";
inline constexpr std::string_view contact_roster =
    "SELECT c.contact_id, u.username, u.status, "
    "EXISTS(SELECT 1 FROM contacts r WHERE r.user_id = c.contact_id AND r.contact_id = c.user_id) "
    "FROM contacts c JOIN users u ON u.id = c.contact_id WHERE c.user_id = ? ORDER BY c.contact_id";
// The operations endpoint's readiness check: one round trip, no table.
inline constexpr std::string_view readiness_probe = "SELECT 1";
}  // namespace sql

// "UPDATE ... WHERE id IN (?, ...)" texts take a bound id per placeholder.
// Lists are padded (with their last id) to a power of two, so that only a
// few texts reach each connection's statement cache.
std::size_t padded_id_count(std::size_t ids);
std::string with_id_list(std::string_view head, std::size_t placeholders, std::string_view tail = {});
void pad_ids(std::vector<Param>& params, std::size_t from, std::size_t placeholders);

// The short name a statement text goes by in metrics ("message_insert"), or
// "other" for a text that is none of the above.
std::string_view statement_label(std::string_view text);

boost::asio::awaitable<std::optional<std::string>> user_username_lookup(Pool& pool, std::int64_t user_id);
// The status updates: true when the statement succeeded.
boost::asio::awaitable<bool> user_set_online(Pool& pool, std::int64_t user_id);
boost::asio::awaitable<bool> user_set_offline(Pool& pool, std::int64_t user_id);
boost::asio::awaitable<bool> user_set_status(Pool& pool, std::string_view status, std::int64_t user_id);
// Start-up of a lone process: nobody can be connected yet. The number of
// users whose status was changed, or the database error.
boost::asio::awaitable<Result<std::uint64_t>> user_reset_stale_statuses(Pool& pool);

// The stored message, or the database error. A client_id (only on a schema
// that has the column) that the sender used before gives back that earlier
// message, marked a duplicate. Copies not for exactly the recipient's
// current devices but `unwritten_device` store nothing and say so.
boost::asio::awaitable<Result<InsertedMessage>> message_store(Pool& pool, std::int64_t sender_id,
                                                              std::int64_t receiver_id,
                                                              std::string_view encrypted_body,
                                                              std::string_view nonce,
                                                              std::string_view message_type,
                                                              std::optional<std::string_view> client_id,
                                                              std::span<const MessageCopy> copies,
                                                              std::int64_t unwritten_device = 0);
// The new message id, or the database error.
boost::asio::awaitable<Result<std::int64_t>> message_insert(Pool& pool, std::int64_t sender_id,
                                                            std::int64_t receiver_id,
                                                            std::string_view encrypted_body,
                                                            std::string_view nonce,
                                                            std::string_view message_type);
boost::asio::awaitable<void> message_mark_delivered(Pool& pool, std::int64_t message_id);
boost::asio::awaitable<void> message_mark_delivered_once(Pool& pool, std::int64_t message_id,
                                                         std::int64_t receiver_id);
boost::asio::awaitable<void> message_mark_read(Pool& pool, std::int64_t message_id,
                                               std::int64_t reader_id);

struct StoredMessage {
  std::int64_t id = 0;
  std::int64_t sender_id = 0;
  std::string encrypted_body;
  std::string nonce;
  std::string message_type;
  std::optional<std::chrono::system_clock::time_point> sent_at;  // without created_at: unknown
  std::optional<std::string> client_id;
};
struct SyncPage {
  std::vector<StoredMessage> messages;  // at most sql::sync_page_size, by id
  bool more = false;                    // more stored after the last of them
};
// The receiver's stored messages with an id above `after_id`: at most a
// page of them, and no more than `max_bytes` of bodies, nonces and types
// (but always one, however large).
boost::asio::awaitable<Result<SyncPage>> message_sync_page(Pool& pool, std::int64_t receiver_id,
                                                           std::int64_t after_id, std::size_t max_bytes,
                                                           std::optional<std::int64_t> device);
// Stamps the delivery time of the given messages where none is set yet.
boost::asio::awaitable<void> message_mark_delivered_many(Pool& pool, std::vector<std::int64_t> ids);

// Contacts (only with the contacts table).
struct ContactList {
  std::vector<std::int64_t> contacts;  // the user's own list
  std::vector<std::int64_t> mutual;    // those of it who list the user too
};
boost::asio::awaitable<Result<ContactList>> contacts_of(Pool& pool, std::int64_t user_id);
boost::asio::awaitable<Result<std::int64_t>> contact_count(Pool& pool, std::int64_t user_id);
// True when the row is new (false: it was there).
boost::asio::awaitable<Result<bool>> contact_insert(Pool& pool, std::int64_t user_id, std::int64_t contact_id);
// True when a row was removed.
boost::asio::awaitable<Result<bool>> contact_delete(Pool& pool, std::int64_t user_id, std::int64_t contact_id);
struct ContactPair {
  bool mutual = false;  // the contact lists the user too
  std::string user_name, user_status;
  std::string contact_name, contact_status;
};
boost::asio::awaitable<Result<ContactPair>> contact_pair(Pool& pool, std::int64_t user_id, std::int64_t contact_id);
struct RosterRow {
  std::int64_t user_id = 0;
  std::string username;
  std::string status;
  bool mutual = false;
};
boost::asio::awaitable<Result<std::vector<RosterRow>>> contact_roster(Pool& pool, std::int64_t user_id);

struct MessageParties {
  std::int64_t sender_id;
  std::int64_t receiver_id;
};
boost::asio::awaitable<std::optional<MessageParties>> message_sender_lookup(Pool& pool,
                                                                            std::int64_t message_id);

}  // namespace wrenspeak::database
