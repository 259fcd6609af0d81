/*
 * Turns the notes that server processes send each other into compact JSON text and back. On the
 * way out, `to_object` writes the members of whichever message the variant holds, and the three
 * encoders differ in what they do with the one member still to come: `encode` adds the connection
 * itself, while `encode_routed` and `encode_listed` return text cut open where a value is to be
 * inserted. On the way in, `decode_cluster_message` checks version and kind, then reads the
 * members through a `Reader` whose first fault refuses the whole payload. Both directions spell
 * out kinds and member names separately, so a change to one needs the same change in the other.
 */
#include "cluster/cluster_message.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>

namespace wrenspeak::cluster {

namespace json = boost::json;

namespace {

// The decoder accepts this exact number and no other, so processes built with different values
// drop each other's payloads.
constexpr std::int64_t version = 1;

// Lower case only: an id holding "A" instead of "a" is refused.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_status(std::string_view s) { return s == "online" || s == "offline" || s == "away"; }

// An empty vector becomes `[]`, not an absent member, so a list that is present but empty survives
// the round trip.
json::array ids_of(const std::vector<std::int64_t>& ids) {
  json::array list;
  for (const auto id : ids) list.push_back(id);
  return list;
}

// Leaves "conn" out for the kinds that have one, because the encoders place it themselves. The
// last branch takes whatever no earlier one matched, so a new type in the variant needs its own
// branch above it.
json::object to_object(const ClusterMessage& message) {
  json::object o;
  o["v"] = version;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ForwardedMessage>) {
          o["k"] = "message";
          o["from"] = m.from;
          o["message_id"] = m.message_id;
          o["encrypted_body"] = m.encrypted_body;
          o["nonce"] = m.nonce;
          o["message_type"] = m.message_type;
          // Optional members are written only when set; the decoder takes an absent one as "none"
          // but would refuse a null.
          if (m.to) o["to"] = *m.to;
          if (m.client_id) o["client_id"] = *m.client_id;
          // An empty list must stay out of the payload, since the decoder refuses "copies" with
          // nothing in it.
          if (!m.copies.empty()) {
            json::array copies;
            for (const auto& c : m.copies)
              copies.push_back(json::object{{"device_id", c.device_id},
                                            {"encrypted_body", c.encrypted_body},
                                            {"nonce", c.nonce}});
            o["copies"] = std::move(copies);
          }
        } else if constexpr (std::is_same_v<T, ForwardedTyping>) {
          o["k"] = "typing";
          o["from"] = m.from;
          o["is_typing"] = m.is_typing;
          if (m.to) o["to"] = *m.to;
        } else if constexpr (std::is_same_v<T, ForwardedReceipt>) {
          o["k"] = "receipt";
          o["message_id"] = m.message_id;
          o["read_by"] = m.read_by;
          if (m.to) o["to"] = *m.to;
        } else if constexpr (std::is_same_v<T, BindNotice>) {
          o["k"] = "bind";
          o["user"] = m.user;
          o["ver"] = m.ver;
        } else if constexpr (std::is_same_v<T, UnbindNotice>) {
          o["k"] = "unbind";
          o["user"] = m.user;
          o["ver"] = m.ver;
        } else if constexpr (std::is_same_v<T, ReplacedNotice>) {
          o["k"] = "replaced";
          o["user"] = m.user;
          // This kind has no version of its own, but the decoder reads "ver" for all four binding
          // kinds alike and would refuse the payload without it. The value is dropped there.
          o["ver"] = 0;
        } else if constexpr (std::is_same_v<T, DeviceReplacedNotice>) {
          o["k"] = "dreplaced";
          o["user"] = m.user;
          o["ver"] = 0;
        } else if constexpr (std::is_same_v<T, DeviceNodesNotice>) {
          o["k"] = "dnodes";
          o["user"] = m.user;
          o["ver"] = m.ver;
          json::array nodes;
          for (const auto& n : m.nodes) nodes.push_back(json::string(n));
          o["nodes"] = std::move(nodes);
        } else if constexpr (std::is_same_v<T, DevicesChangedNotice>) {
          o["k"] = "devices_changed";
          o["origin"] = m.origin;
          o["user"] = m.user;
          if (m.to) o["to"] = ids_of(*m.to);
        } else if constexpr (std::is_same_v<T, PushRegisteredNotice>) {
          o["k"] = "push_registered";
          o["origin"] = m.origin;
          o["user"] = m.user;
        } else if constexpr (std::is_same_v<T, DeviceNotice>) {
          o["k"] = "device";
          o["user"] = m.user;
          o["device"] = m.device;
          o["removed"] = m.removed;
          o["kept"] = m.kept;
          if (m.to) o["to"] = ids_of(*m.to);
        } else if constexpr (std::is_same_v<T, ContactNotice>) {
          o["k"] = "contact";
          o["user"] = m.user;
          o["contact"] = m.contact;
          o["added"] = m.added;
          o["mutual"] = m.mutual;
          o["user_name"] = m.user_name;
          o["user_status"] = m.user_status;
          o["contact_name"] = m.contact_name;
          o["contact_status"] = m.contact_status;
        } else {
          o["k"] = "presence";
          o["origin"] = m.origin;
          o["user"] = m.user;
          o["status"] = m.status;
          if (m.username) o["username"] = *m.username;
          o["gen"] = m.gen;
          if (m.to) o["to"] = ids_of(*m.to);
        }
      },
      message);
  return o;
}

// Picks the member at compile time, so a new type with a `conn` is covered without a change here.
// The pointer leads into `message` and is good only as long as that lives; null means the kind has
// no connection.
const std::string* conn_of(const ClusterMessage& message) {
  return std::visit(
      [](const auto& m) -> const std::string* {
        if constexpr (requires { m.conn; })
          return &m.conn;
        else
          return nullptr;
      },
      message);
}

// Reads the members of one decoded object, remembering the first fault.
class Reader {
 public:
  // Keeps a reference, so the parsed object must outlive the reader.
  explicit Reader(const json::object& o) : o_(o) {}

  // A number written with a fraction, such as 5.0, parses as a double and counts as a fault, as
  // does one above INT64_MAX. The 0 returned after a fault is only a filler: the caller reads on
  // and must look at `error()` before using anything.
  std::int64_t integer(std::string_view name) {
    const auto* v = o_.if_contains(name);
    if (v && v->is_int64()) return v->get_int64();
    if (v && v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
      return static_cast<std::int64_t>(v->get_uint64());
    fail(name, "an integer");
    return 0;
  }
  std::string text(std::string_view name) {
    const auto* v = o_.if_contains(name);
    if (v && v->is_string()) return std::string(v->get_string());
    fail(name, "a string");
    return {};
  }
  bool boolean(std::string_view name) {
    const auto* v = o_.if_contains(name);
    if (v && v->is_bool()) return v->get_bool();
    fail(name, "a boolean");
    return false;
  }
  std::string conn() {
    auto c = text("conn");
    // Checked only when no fault is recorded yet, so a missing "conn" is reported as missing and
    // not as a malformed id.
    if (error_.empty() && !is_connection_id(c)) error_ = "member 'conn' is not a connection id";
    return c;
  }
  // A delivery's connection, or none (empty) for the devices of the user
  // the delivery names.
  std::string conn_or_devices(bool names_user) {
    // The member must be there even when it is empty. Empty passes only if the payload names a
    // user, as otherwise nothing would tell the receiver whose devices are meant.
    auto c = text("conn");
    if (error_.empty() && !(is_connection_id(c) || (c.empty() && names_user)))
      error_ = "member 'conn' is not a connection id";
    return c;
  }
  // An absent member gives nothing and no fault; a present one gives a list, possibly empty.
  std::optional<std::vector<std::int64_t>> ids(std::string_view name) {
    const auto* v = o_.if_contains(name);
    if (!v) return std::nullopt;
    std::vector<std::int64_t> list;
    const auto* array = v->if_array();
    if (array)
      for (const auto& id : *array) {
        if (!id.is_int64()) {
          // Null now marks the list as bad for the check below. With [7,"x"], 7 is already in
          // `list`, but the recorded fault makes the decoder discard it.
          array = nullptr;
          break;
        }
        list.push_back(id.get_int64());
      }
    if (!array && error_.empty()) error_ = "member '" + std::string(name) + "' is not a list of user ids";
    return list;
  }
  const std::string& error() const { return error_; }

 private:
  void fail(std::string_view name, std::string_view what) {
    if (error_.empty()) error_ = "member '" + std::string(name) + "' is missing or not " + std::string(what);
  }
  const json::object& o_;
  std::string error_;
};

}  // namespace

bool is_connection_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23, and 32 digits plus 4
    // dashes make the 36 characters.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool is_node_id(std::string_view text) {
  return text.size() == 16 && std::all_of(text.begin(), text.end(), is_hex);
}

std::string encode(const ClusterMessage& message) {
  auto o = to_object(message);
  // Written even when empty, which is how a delivery meant for a user's devices is marked.
  if (const auto* conn = conn_of(message)) o["conn"] = *conn;
  return json::serialize(o);
}

RoutedPayload encode_routed(const ClusterMessage& message) {
  // The object without "conn", reopened at its closing brace.
  auto text = json::serialize(to_object(message));
  // A typing note ends up as {"v":1,"k":"typing","from":3,"is_typing":true,"to":7,"conn":" and the
  // suffix closes the string and the object. The leading comma is always right because "v" and "k"
  // come before it. What goes between is not escaped here, so it must be plain text like a
  // connection id.
  text.pop_back();
  text += ",\"conn\":\"";
  return {std::move(text), "\"}"};
}

RoutedPayload encode_listed(const ClusterMessage& message) {
  // The object without "to", reopened at its closing brace.
  auto text = json::serialize(to_object(message));
  // Inserting 4,9 gives "to":[4,9]} at the end. The message's own `to` must be unset, or the text
  // would carry that member twice.
  text.pop_back();
  text += ",\"to\":[";
  return {std::move(text), "]}"};
}

// `error` may be null, and it is left untouched when decoding succeeds.
std::optional<ClusterMessage> decode_cluster_message(std::string_view payload, std::string* error) {
  const auto fail = [&](std::string why) -> std::optional<ClusterMessage> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  json::parse_options options;
  // The deepest payload, a message with copies, nests three levels: object, list, object. Deeper
  // input than the limit stops the parse.
  options.max_depth = 4;
  boost::system::error_code ec;
  // `value` owns everything that `o`, `kind` and the reader point into, so it has to stay alive to
  // the end of the function.
  const json::value value = json::parse(payload, ec, {}, options);
  if (ec) return fail("not JSON");
  const auto* o = value.if_object();
  if (!o) return fail("not a JSON object");
  const auto* v = o->if_contains("v");
  if (!v || !v->is_int64() || v->get_int64() != version) return fail("unknown version");
  const auto* k = o->if_contains("k");
  if (!k || !k->is_string()) return fail("no kind");
  const std::string_view kind = k->get_string();

  // A fault in `r` does not stop a branch: it fills the rest and the check at the end discards the
  // result. The direct `fail` returns are for checks the reader does not make.
  Reader r(*o);
  ClusterMessage message;
  if (kind == "message") {
    ForwardedMessage m;
    m.from = r.integer("from");
    m.message_id = r.integer("message_id");
    m.encrypted_body = r.text("encrypted_body");
    m.nonce = r.text("nonce");
    m.message_type = r.text("message_type");
    if (o->contains("to")) m.to = r.integer("to");
    if (o->contains("client_id")) m.client_id = r.text("client_id");
    if (const auto* copies = o->if_contains("copies")) {
      const auto* list = copies->if_array();
      if (!list || list->empty()) return fail("member 'copies' is not a list of copies");
      for (const auto& c : *list) {
        const auto* copy = c.if_object();
        if (!copy) return fail("member 'copies' is not a list of copies");
        // Each copy has its own reader, so its fault must be checked inside the loop; the final
        // check sees only `r`.
        Reader cr(*copy);
        // Braces evaluate their elements left to right, so the first bad member in this order is
        // the one reported.
        DeviceCopyPayload p{cr.integer("device_id"), cr.text("encrypted_body"), cr.text("nonce")};
        if (!cr.error().empty()) return fail("in 'copies': " + cr.error());
        m.copies.push_back(std::move(p));
      }
    }
    // Must come after "to" is read, since that decides whether an empty connection is allowed.
    m.conn = r.conn_or_devices(m.to.has_value());
    message = std::move(m);
  } else if (kind == "typing") {
    ForwardedTyping m;
    m.from = r.integer("from");
    m.is_typing = r.boolean("is_typing");
    if (o->contains("to")) m.to = r.integer("to");
    m.conn = r.conn_or_devices(m.to.has_value());
    message = std::move(m);
  } else if (kind == "receipt") {
    ForwardedReceipt m;
    m.message_id = r.integer("message_id");
    m.read_by = r.integer("read_by");
    if (o->contains("to")) m.to = r.integer("to");
    m.conn = r.conn_or_devices(m.to.has_value());
    message = std::move(m);
  } else if (kind == "bind" || kind == "unbind" || kind == "replaced" || kind == "dreplaced") {
    const auto user = r.integer("user");
    const auto ver = r.integer("ver");
    auto conn = r.conn();
    if (kind == "bind")
      message = BindNotice{user, std::move(conn), ver};
    else if (kind == "unbind")
      message = UnbindNotice{user, std::move(conn), ver};
    else if (kind == "replaced")
      message = ReplacedNotice{user, std::move(conn)};
    else
      message = DeviceReplacedNotice{user, std::move(conn)};
  } else if (kind == "dnodes") {
    DeviceNodesNotice m;
    m.user = r.integer("user");
    m.ver = r.integer("ver");
    const auto* nodes = o->if_contains("nodes");
    if (!nodes || !nodes->is_array()) return fail("member 'nodes' is not a list of process ids");
    for (const auto& n : nodes->get_array()) {
      if (!n.is_string() || !is_node_id(n.get_string())) return fail("member 'nodes' is not a list of process ids");
      m.nodes.emplace_back(n.get_string());
    }
    message = std::move(m);
  } else if (kind == "devices_changed") {
    DevicesChangedNotice m;
    m.origin = r.text("origin");
    m.user = r.integer("user");
    m.to = r.ids("to");
    // A missing origin reads as an empty string, so without the first condition it would be
    // reported as a bad process id instead of a missing member.
    if (r.error().empty() && !is_node_id(m.origin)) return fail("member 'origin' is not a process id");
    message = std::move(m);
  } else if (kind == "push_registered") {
    PushRegisteredNotice m;
    m.origin = r.text("origin");
    m.user = r.integer("user");
    if (r.error().empty() && !is_node_id(m.origin)) return fail("member 'origin' is not a process id");
    message = std::move(m);
  } else if (kind == "device") {
    DeviceNotice m;
    m.user = r.integer("user");
    m.device = r.integer("device");
    m.removed = r.boolean("removed");
    m.kept = r.integer("kept");
    m.to = r.ids("to");
    message = std::move(m);
  } else if (kind == "presence") {
    PresenceNotice m;
    m.origin = r.text("origin");
    m.user = r.integer("user");
    m.status = r.text("status");
    m.gen = r.integer("gen");
    if (o->contains("username")) m.username = r.text("username");
    if (o->contains("to")) {
      const auto* to = o->if_contains("to")->if_array();
      if (!to) return fail("member 'to' is not a list of user ids");
      // Makes the list present before any id is added, so `[]` decodes to an empty list and not to
      // none.
      m.to.emplace();
      for (const auto& v : *to) {
        if (!v.is_int64()) return fail("member 'to' is not a list of user ids");
        m.to->push_back(v.get_int64());
      }
    }
    if (r.error().empty() && !is_node_id(m.origin)) return fail("member 'origin' is not a process id");
    if (r.error().empty() && !is_status(m.status)) return fail("member 'status' is not a presence status");
    message = std::move(m);
  } else if (kind == "contact") {
    ContactNotice m;
    m.user = r.integer("user");
    m.contact = r.integer("contact");
    m.added = r.boolean("added");
    m.mutual = r.boolean("mutual");
    m.user_name = r.text("user_name");
    m.user_status = r.text("user_status");
    m.contact_name = r.text("contact_name");
    m.contact_status = r.text("contact_status");
    message = std::move(m);
  } else {
    return fail("unknown kind");
  }
  // The one place where the faults gathered by `r` count, so every branch has to reach it before
  // its message is returned.
  if (!r.error().empty()) return fail(r.error());
  return message;
}

}  // namespace wrenspeak::cluster
