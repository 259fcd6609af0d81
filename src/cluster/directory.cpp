/*
 * Keeps the cluster's record of users' connections by sending Redis commands, most of them Lua
 * scripts, and decoding the replies into plain structs. A script is the shared prelude plus one
 * body, kept with its digest in a static object. The awaiting script calls go through run(), which
 * turns a missing or failed reply into nullopt; route_now and publish_listed queue their command
 * and resend from a callback. Argument and result positions are agreed only by order, so a script
 * body and the method that calls it must change together. join() has to come before heartbeat()
 * can succeed, because it creates the liveness key that heartbeat() merely extends.
 */
#include "cluster/directory.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>

namespace wrenspeak::cluster {

namespace {

// Shared by every script. Members are "node/connection"; a user's binding is
// the member with the highest score (the newest authentication) that is no
// device. A user is online while it has any member.
constexpr std::string_view prelude = R"lua(
local P = 'wrenspeak:'
local function conns(u) return P .. 'conns:' .. u end
-- The members that are devices: member -> device id. At most one member per
-- device, so a user has at most as many as it has devices.
local function devs(u) return P .. 'devconns:' .. u end
-- The connections one process holds of one user, and the processes that
-- hold any of a user's: nothing walks all of a user's connections.
local function held(node, u) return P .. 'held:' .. node .. ':' .. u end
local function holders(u) return P .. 'holders:' .. u end
local function split(m) return string.match(m, '^([^/]+)/(.+)$') end
local function top(u)
  local d = redis.call('HLEN', devs(u))
  if d == 0 then return redis.call('ZREVRANGE', conns(u), 0, 0)[1] end
  for _, m in ipairs(redis.call('ZREVRANGE', conns(u), 0, d)) do
    if redis.call('HEXISTS', devs(u), m) == 0 then return m end
  end
  return nil
end
local function online(u) return redis.call('EXISTS', conns(u)) == 1 end
-- The version of u's binding: a number from the one counter, taken at each
-- move, so that a process can tell which of two reports about the binding
-- (a script's result, a notice on its channel) is the newer.
local function version(u) return tonumber(redis.call('GET', P .. 'bver:' .. u) or '0') end
local function notify(m, kind, u, v)
  local n, c = split(m)
  redis.call('PUBLISH', P .. 'node:' .. n,
    '{"v":1,"k":"' .. kind .. '","user":' .. u .. ',"ver":' .. v .. ',"conn":"' .. c .. '"}')
end
-- After a change to u's members: when the binding moved, it gets a new
-- version, and the processes whose binding moved are told, except `self`,
-- which learns it from the result.
local function settle(u, before, self)
  local after = top(u)
  if before == after then return after end
  local v = redis.call('INCR', P .. 'seq')
  if after then
    redis.call('SET', P .. 'bver:' .. u, v)
  else
    redis.call('SET', P .. 'bver:' .. u, v, 'EX', 86400)
  end
  if before and split(before) ~= self then notify(before, 'unbind', u, v) end
  if after and split(after) ~= self then notify(after, 'bind', u, v) end
  return after
end
local function set_status(u, s)
  local g = redis.call('INCR', P .. 'seq')
  redis.call('HSET', P .. 'status:' .. u, 'g', g, 's', s)
  redis.call('EXPIRE', P .. 'status:' .. u, 86400)
  return g
end
local function add_member(u, node, conn, score)
  redis.call('ZADD', conns(u), score, node .. '/' .. conn)
  redis.call('SADD', held(node, u), conn)
  redis.call('SADD', holders(u), node)
  redis.call('SADD', P .. 'node-users:' .. node, u)
end
-- After a connection of u on node went: node no longer holds u once it has none.
local function let_go_if_empty(u, node)
  if redis.call('EXISTS', held(node, u)) == 1 then return end
  redis.call('SREM', holders(u), node)
  redis.call('SREM', P .. 'node-users:' .. node, u)
end
-- Returns whether the member was a device.
local function remove_member(u, node, conn)
  redis.call('ZREM', conns(u), node .. '/' .. conn)
  redis.call('SREM', held(node, u), conn)
  let_go_if_empty(u, node)
  return redis.call('HDEL', devs(u), node .. '/' .. conn) == 1
end
-- Returns how many of them were devices.
local function remove_members_of(u, node, keep)
  local devices = 0
  for _, c in ipairs(redis.call('SMEMBERS', held(node, u))) do
    local m = node .. '/' .. c
    if not (keep and keep[m]) then
      redis.call('ZREM', conns(u), m)
      redis.call('SREM', held(node, u), c)
      devices = devices + redis.call('HDEL', devs(u), m)
    end
  end
  if redis.call('EXISTS', held(node, u)) == 0 then redis.call('SREM', holders(u), node) end
  return devices
end
-- The processes holding devices of u, and the version of that list (the
-- counter's value when it last changed).
local function device_nodes(u)
  local seen, list = {}, {}
  for _, m in ipairs(redis.call('HKEYS', devs(u))) do
    local n = split(m)
    if not seen[n] then seen[n] = true; table.insert(list, n) end
  end
  return list, tonumber(redis.call('GET', P .. 'dver:' .. u) or '0')
end
-- After u's devices changed: every process holding u learns where they are
-- now, so that one holding u's binding knows whether to pass on to them.
local function tell_devices(u)
  local v = redis.call('INCR', P .. 'seq')
  redis.call('SET', P .. 'dver:' .. u, v, 'EX', 86400)
  local list = device_nodes(u)
  local quoted = {}
  for _, n in ipairs(list) do table.insert(quoted, '"' .. n .. '"') end
  local payload = '{"v":1,"k":"dnodes","user":' .. u .. ',"ver":' .. v .. ',"nodes":[' .. table.concat(quoted, ',') .. ']}'
  for _, n in ipairs(redis.call('SMEMBERS', holders(u))) do
    redis.call('PUBLISH', P .. 'node:' .. n, payload)
  end
end
)lua";

// ARGV: node, connection, user, the most connections a user may hold (0:
// any), the device the connection is (0: none). Returns {the
// authentication's number, the binding's version, the version of the list
// of processes holding the user's devices, that list (comma-separated),
// then this process's connections it replaced}: the user's oldest beyond
// the most that are no device, wherever they are (another process is told
// on its channel). A device's earlier connection goes too: on another
// process it is told ("dreplaced"); here, the caller knows it already.
constexpr std::string_view bind_body = R"lua(
local node, conn, u, most, device = ARGV[1], ARGV[2], ARGV[3], tonumber(ARGV[4]), ARGV[5] or '0'
local before = top(u)
local g = set_status(u, 'online')
local result = {g, 0, 0, ''}
if device ~= '0' then
  local earlier = redis.call('HGETALL', devs(u))
  for i = 1, #earlier, 2 do
    if earlier[i + 1] == device and earlier[i] ~= node .. '/' .. conn then
      local n, c = split(earlier[i])
      remove_member(u, n, c)
      if n ~= node then notify(earlier[i], 'dreplaced', u, 0) end
    end
  end
  add_member(u, node, conn, g)
  redis.call('HSET', devs(u), node .. '/' .. conn, device)
else
  add_member(u, node, conn, g)
  local d = redis.call('HLEN', devs(u))
  local over = most > 0 and redis.call('ZCARD', conns(u)) - d - most or 0
  if over > 0 then
    for _, m in ipairs(redis.call('ZRANGE', conns(u), 0, over - 1 + d)) do
      if over == 0 then break end
      if redis.call('HEXISTS', devs(u), m) == 0 then
        local n, c = split(m)
        remove_member(u, n, c)
        over = over - 1
        if n == node then table.insert(result, c) else notify(m, 'replaced', u, 0) end
      end
    end
  end
end
settle(u, before, node)
if device ~= '0' then tell_devices(u) end
local list, dver = device_nodes(u)
result[2] = version(u)
result[3] = dver
result[4] = table.concat(list, ',')
return result
)lua";

// ARGV: node, connection, user, device. The connection, listed already, is
// that device from now on, and takes no binding. Returns {listed, binding,
// the binding's version, the version of the device list, the processes
// holding devices (comma-separated)}.
constexpr std::string_view as_device_body = R"lua(
local node, conn, u, device = ARGV[1], ARGV[2], ARGV[3], ARGV[4]
local m = node .. '/' .. conn
if not redis.call('ZSCORE', conns(u), m) then return {0, '', 0, 0, ''} end
local before = top(u)
redis.call('HSET', devs(u), m, device)
local after = settle(u, before, node)
tell_devices(u)
local list, dver = device_nodes(u)
return {1, after or '', version(u), dver, table.concat(list, ',')}
)lua";

// ARGV: node, connection, user. Returns {state, gen, binding, version}:
// state 0 the connection was not listed, 1 the user stays online, 2 the user
// went offline.
constexpr std::string_view release_body = R"lua(
local node, conn, u = ARGV[1], ARGV[2], ARGV[3]
local before = top(u)
if redis.call('ZREM', conns(u), node .. '/' .. conn) == 0 then return {0, 0, before or '', version(u)} end
redis.call('SREM', held(node, u), conn)
let_go_if_empty(u, node)
local device = redis.call('HDEL', devs(u), node .. '/' .. conn) == 1
local after = settle(u, before, node)
if device then tell_devices(u) end
if not online(u) then return {2, set_status(u, 'offline'), '', version(u)} end
return {1, 0, after or '', version(u)}
)lua";

// ARGV: user, status. Returns the change's number.
constexpr std::string_view status_body = R"lua(
return set_status(ARGV[1], ARGV[2])
)lua";

// ARGV: user, payload before the connection, payload after it, this node,
// "devices" to leave the binding out. To the binding's process, the payload
// naming the binding; to every other process holding the user's devices
// (this one aside), the payload with no connection, for its devices there.
// Returns how many processes received it.
constexpr std::string_view route_body = R"lua(
local u, before, after, self, mode = ARGV[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5]
local sent = 0
if mode ~= 'devices' then
  local t = top(u)
  if t then
    local n, c = split(t)
    sent = redis.call('PUBLISH', P .. 'node:' .. n, before .. c .. after)
  end
end
if self and redis.call('HLEN', devs(u)) > 0 then
  local seen = {[self] = true}
  for _, m in ipairs(redis.call('HKEYS', devs(u))) do
    local n = split(m)
    if not seen[n] then
      seen[n] = true
      sent = sent + redis.call('PUBLISH', P .. 'node:' .. n, before .. after)
    end
  end
end
return sent
)lua";

// ARGV: this node, payload before the list, payload after it, then users.
// To each other process that holds any of the users, the payload with the
// ones it holds between the two parts. Returns how many processes. Each
// user costs one step per process holding it, however many connections.
constexpr std::string_view listed_body = R"lua(
local self, before, after = ARGV[1], ARGV[2], ARGV[3]
local per, order = {}, {}
for i = 4, #ARGV do
  local u = ARGV[i]
  for _, n in ipairs(redis.call('SMEMBERS', holders(u))) do
    if n ~= self then
      if not per[n] then per[n] = {}; table.insert(order, n) end
      per[n][u] = true
    end
  end
end
for _, n in ipairs(order) do
  local list = {}
  for u in pairs(per[n]) do table.insert(list, u) end
  redis.call('PUBLISH', P .. 'node:' .. n, before .. table.concat(list, ',') .. after)
end
return #order
)lua";

// ARGV: node, ttl in ms, member count n, n times (user, connection, number,
// device or 0), then the users released while Redis was out of reach.
// Returns {user, binding, action, gen, status, version} for every user concerned.
constexpr std::string_view join_body = R"lua(
local node, ttl, n = ARGV[1], ARGV[2], tonumber(ARGV[3])
redis.call('SADD', P .. 'nodes', node)
redis.call('SET', P .. 'alive:' .. node, '1', 'PX', ttl)
local mine, order, seen, released = {}, {}, {}, {}
local function touch(u) if not seen[u] then seen[u] = true; table.insert(order, u) end end
-- Redis may have lost its data: its counter must stay above every number
-- it ever gave out, or newer authentications would lose to older ones.
local top_seq = tonumber(redis.call('GET', P .. 'seq') or '0')
for i = 0, n - 1 do
  local u, c, s, d = ARGV[4 + 4 * i], ARGV[5 + 4 * i], ARGV[6 + 4 * i], ARGV[7 + 4 * i]
  mine[u] = mine[u] or {}
  mine[u][node .. '/' .. c] = {s, d}
  if tonumber(s) > top_seq then top_seq = tonumber(s) end
  touch(u)
end
redis.call('SET', P .. 'seq', top_seq)
for i = 4 + 4 * n, #ARGV do released[ARGV[i]] = true; touch(ARGV[i]) end
for _, u in ipairs(redis.call('SMEMBERS', P .. 'node-users:' .. node)) do touch(u) end
local result = {}
for _, u in ipairs(order) do
  local before, was_online = top(u), online(u)
  local devices = remove_members_of(u, node, mine[u])
  if mine[u] then
    for m, sd in pairs(mine[u]) do
      add_member(u, node, string.sub(m, #node + 2), sd[1])
      if sd[2] ~= '0' then
        redis.call('HSET', devs(u), m, sd[2])
        devices = devices + 1
      end
    end
  else
    redis.call('SREM', P .. 'node-users:' .. node, u)
  end
  local after = settle(u, before, node)
  if devices > 0 then tell_devices(u) end
  local is_online = online(u)
  local status = redis.call('HGET', P .. 'status:' .. u, 's') or ''
  local action, g = 'none', 0
  if is_online and not was_online then
    -- Given up by the others meanwhile, or Redis lost it: announced again
    -- only if someone announced it offline.
    if status == 'offline' then action, g = 'online', set_status(u, 'online') end
  elseif not is_online and (was_online or (released[u] and status ~= 'offline')) then
    action, g = 'offline', set_status(u, 'offline')
  elseif is_online and released[u] then
    action = 'restore_local'
  end
  status = redis.call('HGET', P .. 'status:' .. u, 's') or ''
  table.insert(result, {u, after or '', action, g, status, version(u)})
end
return result
)lua";

// ARGV: this node, batch. Handles one process whose liveness expired.
// Returns {node, finished, {user, binding, action, gen, status, version}...}.
constexpr std::string_view reap_body = R"lua(
local self, batch = ARGV[1], tonumber(ARGV[2])
for _, n in ipairs(redis.call('SMEMBERS', P .. 'nodes')) do
  if n ~= self and redis.call('EXISTS', P .. 'alive:' .. n) == 0 then
    local result = {n, 0}
    for _, u in ipairs(redis.call('SPOP', P .. 'node-users:' .. n, batch)) do
      local before = top(u)
      local devices = remove_members_of(u, n, nil)
      local after = settle(u, before, self)
      if devices > 0 then tell_devices(u) end
      if not online(u) then
        table.insert(result, {u, '', 'offline', set_status(u, 'offline'), 'offline', version(u)})
      elseif after ~= before then
        table.insert(result, {u, after or '', 'none', 0, redis.call('HGET', P .. 'status:' .. u, 's') or '', version(u)})
      end
    end
    if redis.call('SCARD', P .. 'node-users:' .. n) == 0 then
      redis.call('SREM', P .. 'nodes', n)
      result[2] = 1
    end
    return result
  end
end
return {'', 1}
)lua";

// Redis files a script under the SHA-1 of its exact text in lowercase hex, and EVALSHA must name
// it the same way. Each byte is padded to two digits (10 gives "0a"), so the 20 bytes become 40
// characters.
std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Nil, integer, array and error replies all become "". Callers rely on that: parse_member("")
// finds no slash and so yields no binder, and nodes_of("") yields an empty list.
std::string text_of(const RedisReply& r) {
  return r.type == RedisReply::Type::string || r.type == RedisReply::Type::status ? r.text : "";
}

// Accepts both forms a number arrives in. A Lua number comes back as an integer reply, while a
// user id taken from ARGV or a set, or a hash field such as the status number, comes back as a
// string.
std::optional<std::int64_t> integer_of(const RedisReply& r) {
  if (r.type == RedisReply::Type::integer) return r.integer;
  if (r.type == RedisReply::Type::string) {
    try {
      std::size_t used = 0;
      const auto v = std::stoll(r.text, &used);
      // The whole text must be the number: for "12x", stoll returns 12 but has used 2 of 3
      // characters, so the value is rejected.
      if (used == r.text.size()) return v;
    } catch (...) {
    }
  }
  // Also reached when stoll throws, on text without digits such as "" or on a value too large for
  // long long.
  return std::nullopt;
}

// "a,b,c" to its parts; "" to none.
std::vector<std::string> nodes_of(const std::string& text) {
  std::vector<std::string> nodes;
  // Traced on "ab,cd": the first turn cuts at 2 and moves to 3; the second finds no comma, cuts at
  // the size 5 and moves to 6, which ends the loop.
  for (std::size_t at = 0; at < text.size();) {
    // find gives npos for the last part; capping it at the size keeps the length right and keeps
    // `comma + 1` from wrapping round to 0, which would start the loop over.
    const auto comma = std::min(text.find(',', at), text.size());
    nodes.push_back(text.substr(at, comma - at));
    at = comma + 1;
  }
  return nodes;
}

// Text that is not one of the three names, "none" included, means no action, so an unexpected
// reply never leads to an announcement.
UserState::Action action_of(std::string_view text) {
  if (text == "online") return UserState::Action::online;
  if (text == "offline") return UserState::Action::offline;
  if (text == "restore_local") return UserState::Action::restore_local;
  return UserState::Action::none;
}

// {user, binding, action, gen, status, version}
std::optional<UserState> user_state_of(const RedisReply& r) {
  // Both the join and the reap script build these six fields in this order, so a field added there
  // has to be added here and to the count.
  if (r.type != RedisReply::Type::array || r.elements.size() != 6) return std::nullopt;
  const auto user = integer_of(r.elements[0]);
  const auto gen = integer_of(r.elements[3]);
  const auto version = integer_of(r.elements[5]);
  // A state lacking any of its numbers is dropped whole, since without gen and version the
  // receiver could not order it against other reports about the user.
  if (!user || !gen || !version) return std::nullopt;
  UserState s;
  s.user = *user;
  // The script sends "" when the user has no binding, for example when only devices are left; that
  // becomes an empty binder here.
  s.binder = parse_member(text_of(r.elements[1]));
  s.action = action_of(text_of(r.elements[2]));
  s.gen = *gen;
  s.status = text_of(r.elements[4]);
  s.version = *version;
  return s;
}

}  // namespace

// Joins the prelude to one body and hashes the result. The digest has to be of the very text that
// EVAL sends, because Redis then caches the script under that digest and the next EVALSHA finds
// it.
struct Directory::Script {
  explicit Script(std::string_view body) : text(std::string(prelude) + std::string(body)), sha(sha1_hex(text)) {}
  // Has to stay declared before `sha`: members are initialised in declaration order, and `sha` is
  // computed from this one.
  std::string text;
  std::string sha;
};

namespace {
// Each of these accessors builds and hashes its script once, on first use, and hands out the same
// object from then on. The static lifetime matters: run() holds the reference across suspensions,
// and the retry callbacks fetch the text again long after the first send.
const Directory::Script& bind_script() { static const Directory::Script s(bind_body); return s; }
const Directory::Script& release_script() { static const Directory::Script s(release_body); return s; }
const Directory::Script& as_device_script() { static const Directory::Script s(as_device_body); return s; }
const Directory::Script& status_script() { static const Directory::Script s(status_body); return s; }
const Directory::Script& route_script() { static const Directory::Script s(route_body); return s; }
const Directory::Script& join_script() { static const Directory::Script s(join_body); return s; }
const Directory::Script& listed_script() { static const Directory::Script s(listed_body); return s; }
const Directory::Script& reap_script() { static const Directory::Script s(reap_body); return s; }
}  // namespace

// Must give the same name as the scripts' P .. 'node:' .. n, or what they publish would reach
// nobody who subscribes by this function.
std::string node_channel(std::string_view node) { return fmt::format("wrenspeak:node:{}", node); }

// Eight bytes give 16 hex digits. The scripts depend on an id having no "/", which separates node
// from connection in a member, no ",", which separates nodes in a list, and nothing that needs
// escaping in the JSON they assemble.
std::string make_node_id() {
  unsigned char bytes[8];
  RAND_bytes(bytes, sizeof bytes);
  std::string id;
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

// Splits at the first slash, as the prelude's split() does, so both sides agree on where the node
// ends.
std::optional<Binder> parse_member(std::string_view member) {
  const auto slash = member.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Binder b{std::string(member.substr(0, slash)), std::string(member.substr(slash + 1))};
  // A half that fails its check gives the same empty result as "no binding"; callers cannot tell
  // the two apart.
  if (!is_node_id(b.node) || !is_connection_id(b.conn)) return std::nullopt;
  return b;
}

// Sends nothing to Redis. The process is entered in the set of nodes by join(), and the reap
// script looks for expired processes only in that set.
Directory::Directory(std::shared_ptr<Redis> redis, std::string node)
    : redis_(std::move(redis)), node_(std::move(node)) {}

// The script is taken by reference and used again after a suspension, so it must outlive the call,
// as the static ones do. The arguments are taken by value so that the coroutine owns them.
boost::asio::awaitable<std::optional<RedisReply>> Directory::run(const Script& script,
                                                                 std::vector<std::string> args) {
  // The script's digest first; its text only when Redis does not know it yet
  // (a restarted Redis has forgotten every script).
  std::vector<std::string> command{"EVALSHA", script.sha, "0"};
  // The "0" before these says that no keys are passed, so the first argument is ARGV[1] in the
  // script.
  command.insert(command.end(), args.begin(), args.end());
  // Passed without std::move because the same command is needed again if Redis does not know the
  // digest.
  auto reply = co_await redis_->async_command(command);
  // NOSCRIPT means that nothing has run, so sending the command again cannot apply a change twice.
  // Other errors give no such assurance and are not retried.
  if (reply && reply->is_error() && reply->text.starts_with("NOSCRIPT")) {
    // EVAL has the same layout as EVALSHA with the text in place of the digest, so the key count
    // and the arguments stay as they are. It also makes Redis remember the script for the
    // following calls.
    command[0] = "EVAL";
    command[1] = script.text;
    reply = co_await redis_->async_command(std::move(command));
  }
  // From here on callers need only check the shape of the reply; an error reply never reaches
  // them.
  if (!reply || reply->is_error()) co_return std::nullopt;
  co_return reply;
}

// The script scores the connection with a fresh number from the counter, which puts it last in the
// sorted set. To enforce `most` it reads enough of the oldest members to get past devices: with
// most 3, 2 devices and 6 members, 6 - 2 - 3 = 1 must go, and it reads ranks 0 to 2, so one of the
// three is no device even if both devices are the oldest.
boost::asio::awaitable<std::optional<Bound>> Directory::bind(std::int64_t user, std::string_view conn,
                                                            std::size_t most, std::int64_t device) {
  // The device goes as text, and the script compares it with '0', so "no device" has to be sent as
  // exactly "0".
  std::vector<std::string> args{node_, std::string(conn), std::to_string(user), std::to_string(most),
                                std::to_string(device)};
  const auto reply = co_await run(bind_script(), std::move(args));
  // Four fixed fields, then any number of replaced connections, hence a minimum and not an exact
  // size.
  if (!reply || reply->type != RedisReply::Type::array || reply->elements.size() < 4) co_return std::nullopt;
  const auto gen = integer_of(reply->elements[0]);
  const auto version = integer_of(reply->elements[1]);
  const auto devices_version = integer_of(reply->elements[2]);
  if (!gen || !version || !devices_version) co_return std::nullopt;
  Bound bound{*gen, *version, {}, nodes_of(text_of(reply->elements[3])), *devices_version};
  // These are bare connection ids without the node, since the script lists only those on this
  // process. The new connection is not among them: the oldest go first and `most` is at least 1
  // whenever any go.
  for (std::size_t i = 4; i < reply->elements.size(); ++i) bound.replaced.push_back(text_of(reply->elements[i]));
  co_return bound;
}

// The member keeps its score and is only marked in the device hash, which the search for the
// binding skips. If the user's connections have scores 5 and 9 and the one with 9 becomes a
// device, the binding falls back to the one with 5.
boost::asio::awaitable<std::optional<AsDevice>> Directory::as_device(std::int64_t user, std::string_view conn,
                                                                    std::int64_t device) {
  std::vector<std::string> args{node_, std::string(conn), std::to_string(user), std::to_string(device)};
  const auto reply = co_await run(as_device_script(), std::move(args));
  if (!reply || reply->type != RedisReply::Type::array || reply->elements.size() != 5) co_return std::nullopt;
  const auto listed = integer_of(reply->elements[0]);
  const auto version = integer_of(reply->elements[2]);
  const auto devices_version = integer_of(reply->elements[3]);
  // The script answers 0 in the first field when it does not list the connection, and has then
  // changed nothing.
  if (!listed || *listed == 0 || !version || !devices_version) co_return std::nullopt;
  // The binder is empty when the user has no connection left that is not a device.
  co_return AsDevice{parse_member(text_of(reply->elements[1])), *version, nodes_of(text_of(reply->elements[4])),
                     *devices_version};
}

// Safe to repeat in effect: once the member is gone, the script's ZREM removes nothing and it
// answers state 0 without touching status or binding. The same happens when bind() or another
// process's reap() took the entry out first.
boost::asio::awaitable<std::optional<Release>> Directory::release(std::int64_t user,
                                                                  std::string_view conn) {
  std::vector<std::string> args{node_, std::string(conn), std::to_string(user)};
  const auto reply = co_await run(release_script(), std::move(args));
  if (!reply || reply->type != RedisReply::Type::array || reply->elements.size() != 4)
    co_return std::nullopt;
  const auto state = integer_of(reply->elements[0]);
  const auto gen = integer_of(reply->elements[1]);
  const auto version = integer_of(reply->elements[3]);
  if (!state || !gen || !version) co_return std::nullopt;
  Release r;
  // 2 and 1 are the script's numbers for offline and still online; 0, or any other number, is read
  // as not listed.
  r.state = *state == 2   ? Release::State::offline
            : *state == 1 ? Release::State::still_online
                          : Release::State::unknown;
  // Not 0 only for offline, where it is the number of the status change the script recorded; in
  // the other states no status was written.
  r.gen = *gen;
  // Sent in every state, so binder and version describe the current binding even when the
  // connection was not listed.
  r.binder = parse_member(text_of(reply->elements[2]));
  r.version = *version;
  co_return r;
}

// Writes only the status hash, with a new number from the counter and a lifetime of one day. It
// does not look at connections, so the status of a user with none is stored as well.
boost::asio::awaitable<std::optional<std::int64_t>> Directory::set_status(std::int64_t user,
                                                                          std::string_view status) {
  std::vector<std::string> args{std::to_string(user), std::string(status)};
  const auto reply = co_await run(status_script(), std::move(args));
  if (!reply) co_return std::nullopt;
  co_return integer_of(*reply);
}

boost::asio::awaitable<std::optional<std::pair<std::int64_t, std::string>>> Directory::wanted_status(
    std::int64_t user) {
  std::vector<std::string> command{"HMGET", fmt::format("wrenspeak:status:{}", user), "g", "s"};
  const auto reply = co_await redis_->async_command(std::move(command));
  // HMGET answers with one element per field asked for, nil where it is absent, so a missing hash
  // still gives an array of two.
  if (!reply || reply->type != RedisReply::Type::array || reply->elements.size() != 2)
    co_return std::nullopt;
  const auto gen = integer_of(reply->elements[0]);
  // No stored status, or one that has expired, is told apart from a Redis that did not answer: the
  // pair {0, ""} against nullopt. The counter's first number is 1, so 0 sorts before every real
  // change.
  if (!gen) co_return std::pair<std::int64_t, std::string>{0, ""};
  co_return std::pair<std::int64_t, std::string>{*gen, text_of(reply->elements[1])};
}

// The script puts the binding's connection id between prefix and suffix; for devices it joins the
// two with nothing between. The binding is reached through its channel even when it is on this
// process, whereas devices on this process are skipped and left to the caller. Another process
// holding both the binding and a device gets two messages.
boost::asio::awaitable<std::optional<bool>> Directory::route(std::int64_t user, RoutedPayload payload,
                                                             bool devices_only) {
  std::vector<std::string> args{std::to_string(user), payload.prefix, payload.suffix, node_,
                                devices_only ? "devices" : "all"};
  const auto reply = co_await run(route_script(), std::move(args));
  if (!reply) co_return std::nullopt;
  // The script adds up what PUBLISH returns, the number of subscribers reached. One for the
  // binding and one for a device's process give 2, hence true; false means Redis answered but
  // nobody was listening, and nullopt that it did not answer.
  co_return integer_of(*reply).value_or(0) > 0;
}

// With the scripts known beforehand, the first EVALSHA does not fail and its resend cannot land
// behind later commands, which would break the order route_now() and publish_listed() are meant to
// keep.
boost::asio::awaitable<bool> Directory::load_scripts() {
  // The scripts sent without waiting for their answers (EVALSHA first).
  for (const auto* script : {&route_script(), &listed_script()}) {
    // SCRIPT LOAD stores the text under its digest without running it.
    std::vector<std::string> command{"SCRIPT", "LOAD", script->text};
    const auto reply = co_await redis_->async_command(std::move(command));
    // Stops at the first failure, so after false either script may be unknown to Redis; sends
    // still work then, through the NOSCRIPT retry.
    if (!reply || reply->is_error()) co_return false;
  }
  co_return true;
}

void Directory::route_now(std::int64_t user, RoutedPayload payload, bool devices_only) {
  // The arguments must stay in the same positions as in route(), since both run the same script.
  std::vector<std::string> command{"EVALSHA",          route_script().sha,        "0",
                                   std::to_string(user), std::move(payload.prefix), std::move(payload.suffix),
                                   node_,                devices_only ? "devices" : "all"};
  // Only a Redis that lost its scripts (restarted) answers NOSCRIPT: the
  // route is sent again with the script's text, possibly after a later one.
  auto retry = command;
  // The callback holds its own share of the Redis client and not `this`, so the reply may arrive
  // after the Directory is gone.
  redis_->command(std::move(command), [redis = redis_, retry = std::move(retry)](
                                          std::optional<RedisReply> reply) mutable {
    // Without a reply the script may have run or not, and resending could deliver the message
    // twice; NOSCRIPT alone shows that it did not run. Any other failure is dropped without
    // telling the caller.
    if (!reply || !reply->is_error() || !reply->text.starts_with("NOSCRIPT")) return;
    retry[0] = "EVAL";
    retry[1] = route_script().text;
    // No callback: the outcome of the second attempt is not looked at, so there is no third.
    redis->command(std::move(retry), nullptr);
  });
}

// The script sorts the users by the processes holding them. For users 7 and 9, with process A
// holding both and B only 9, A gets a message listing both ids, in no fixed order, and B one
// listing 9. A user given twice is listed once, and this process is left out.
void Directory::publish_listed(const std::vector<std::int64_t>& users, RoutedPayload payload) {
  // With no users the script would publish nothing, so the trip to Redis is spared.
  if (users.empty()) return;
  std::vector<std::string> command{"EVALSHA", listed_script().sha, "0", node_, std::move(payload.prefix),
                                   std::move(payload.suffix)};
  // The users must come last: the script reads everything from ARGV[4] on as a user id.
  for (const auto u : users) command.push_back(std::to_string(u));
  auto retry = command;
  redis_->command(std::move(command), [redis = redis_, retry = std::move(retry)](
                                          std::optional<RedisReply> reply) mutable {
    // The same rule as in route_now(): resend only when Redis says that it did not know the
    // script.
    if (!reply || !reply->is_error() || !reply->text.starts_with("NOSCRIPT")) return;
    retry[0] = "EVAL";
    retry[1] = listed_script().text;
    redis->command(std::move(retry), nullptr);
  });
}

// Takes the users by value because the coroutine may run on after the caller's vector is gone;
// publish_listed() can take a reference since it has built its command by the time it returns.
boost::asio::awaitable<void> Directory::publish_listed_confirmed(std::vector<std::int64_t> users,
                                                                 RoutedPayload payload) {
  if (users.empty()) co_return;
  std::vector<std::string> args{node_, std::move(payload.prefix), std::move(payload.suffix)};
  for (const auto u : users) args.push_back(std::to_string(u));
  // The result is dropped, so returning does not by itself mean success: a missing reply or an
  // error ends the wait as well.
  co_await run(listed_script(), std::move(args));
}

boost::asio::awaitable<std::optional<std::int64_t>> Directory::publish(std::string_view channel,
                                                                       std::string_view payload) {
  std::vector<std::string> command{"PUBLISH", std::string(channel), std::string(payload)};
  const auto reply = co_await redis_->async_command(std::move(command));
  if (!reply || reply->is_error()) co_return std::nullopt;
  // The number of subscribers reached. 0 means that Redis took the message but nobody listens on
  // the channel, unlike nullopt.
  co_return integer_of(*reply);
}

// XX makes SET succeed only while the key still exists. Without it, a process that had expired and
// whose entries others had removed would seem alive again with its connections missing from the
// directory.
boost::asio::awaitable<std::optional<bool>> Directory::heartbeat(std::chrono::milliseconds ttl) {
  std::vector<std::string> command{"SET", fmt::format("wrenspeak:alive:{}", node_), "1", "PX",
                                   std::to_string(ttl.count()), "XX"};
  const auto reply = co_await redis_->async_command(std::move(command));
  if (!reply || reply->is_error()) co_return std::nullopt;
  // Nil is how SET reports that XX kept it from writing, so it means expired or never joined, not
  // a failure.
  co_return !reply->is_nil();
}

// The script goes through the members' users, the released ones and those Redis still has for this
// process, and compares whether each was online before and after. It announces offline for a user
// who lost the last connection, or who was released and is not yet stored as offline.
boost::asio::awaitable<std::optional<std::vector<UserState>>> Directory::join(
    std::chrono::milliseconds ttl, std::vector<LocalMember> members,
    std::vector<std::int64_t> released) {
  // The member count tells the script where the released users begin, at ARGV[4 + 4n]: with 2
  // members, ARGV[4] to ARGV[11] are theirs and ARGV[12] is the first released user.
  std::vector<std::string> args{node_, std::to_string(ttl.count()), std::to_string(members.size())};
  // Exactly four values per member, in this order; one more or less would shift everything after
  // it.
  for (const auto& m : members) {
    args.push_back(std::to_string(m.user));
    args.push_back(m.conn);
    // Reused as the score, so a rejoin does not change which connection is newest. The script also
    // lifts the counter to the highest of these: if Redis lost its data and members come with 41
    // and 57, the next authentication gets 58.
    args.push_back(std::to_string(m.seq));
    args.push_back(std::to_string(m.device));
  }
  for (const auto user : released) args.push_back(std::to_string(user));
  const auto reply = co_await run(join_script(), std::move(args));
  if (!reply || reply->type != RedisReply::Type::array) co_return std::nullopt;
  std::vector<UserState> states;
  for (const auto& element : reply->elements) {
    // An element that cannot be read is skipped and the rest are still returned.
    if (auto s = user_state_of(element)) states.push_back(std::move(*s));
  }
  co_return states;
}

// Handles one expired process per call and takes its users out of that process's set as it goes,
// so calls from several processes do not get the same user. With 250 users and a batch of 100,
// three calls are needed, and only the third reports finished.
boost::asio::awaitable<std::optional<Reaped>> Directory::reap(std::size_t batch) {
  std::vector<std::string> args{node_, std::to_string(batch)};
  const auto reply = co_await run(reap_script(), std::move(args));
  if (!reply || reply->type != RedisReply::Type::array || reply->elements.size() < 2)
    co_return std::nullopt;
  Reaped r;
  r.node = text_of(reply->elements[0]);
  // An unreadable flag counts as finished, so a caller looping until finished does not spin. When
  // no process has expired, the script sends an empty node together with finished.
  r.finished = integer_of(reply->elements[1]).value_or(1) != 0;
  // Lists only users who went offline or whose binding moved. An empty list therefore does not
  // mean that the work is done; `finished` says so.
  for (std::size_t i = 2; i < reply->elements.size(); ++i) {
    if (auto s = user_state_of(reply->elements[i])) r.users.push_back(std::move(*s));
  }
  co_return r;
}

}  // namespace wrenspeak::cluster
