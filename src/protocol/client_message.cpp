#include "protocol/client_message.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <cstring>
#include <exception>
#include <string>

namespace wrenspeak::protocol {
namespace {

namespace json = boost::json;

enum class Kind : unsigned char { text, integer, boolean, copies, key, keys };

struct Field {
  std::string_view name;
  Kind kind;
  const char* type_fault;  // description when a value of another type stands here
};

// Declaration order of ClientMessage: the array form depends on it. The
// array form holds the first nine; the later ones are named members only.
constexpr std::array<Field, 22> fields{{
    {"type", Kind::text, "member 'type' must be a string"},
    {"token", Kind::text, "member 'token' must be a string or null"},
    {"to", Kind::integer, "member 'to' must be an integer or null"},
    {"encrypted_body", Kind::text, "member 'encrypted_body' must be a string or null"},
    {"nonce", Kind::text, "member 'nonce' must be a string or null"},
    {"message_type", Kind::text, "member 'message_type' must be a string or null"},
    {"is_typing", Kind::boolean, "member 'is_typing' must be true, false or null"},
    {"message_id", Kind::integer, "member 'message_id' must be an integer or null"},
    {"status", Kind::text, "member 'status' must be a string or null"},
    {"client_id", Kind::text, "member 'client_id' must be a string or null"},
    {"user_id", Kind::integer, "member 'user_id' must be an integer or null"},
    {"device_id", Kind::integer, "member 'device_id' must be an integer or null"},
    {"device_secret", Kind::text, "member 'device_secret' must be a string or null"},
    {"name", Kind::text, "member 'name' must be a string or null"},
    {"identity_key", Kind::text, "member 'identity_key' must be a string or null"},
    {"copies", Kind::copies, ""},
    {"signed_prekey", Kind::key, ""},
    {"one_time_prekeys", Kind::keys, ""},
    {"kind", Kind::text, ""},
    {"endpoint", Kind::text, ""},
    {"p256dh", Kind::text, ""},
    {"auth", Kind::text, ""},
}};
constexpr std::size_t copies_field = 15, signed_prekey_field = 16, one_time_prekeys_field = 17;
constexpr std::size_t array_fields = 9;

constexpr std::size_t longest_name = 16;  // "one_time_prekeys"

// What a value at the message's own level turned out to be.
enum class Value : unsigned char { string, integer, other_number, boolean, null, container };

// Receives the reader's events and fills a ClientMessage. Well-formedness is
// the reader's business; this only applies the per-field rules. Returning
// false stops the reader at once, so a bad message costs no more than the
// bytes up to its first fault. The nested members (copies, keys) are read
// one level of objects deep: a wrong shape inside them marks the member
// malformed, for its handler to answer.
class Handler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  ClientMessage message;
  const char* fault = nullptr;  // set whenever a callback refuses the input

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return begin_container(ec, true); }
  bool on_array_begin(json::error_code& ec) { return begin_container(ec, false); }

  bool on_object_end(std::size_t, json::error_code& ec) {
    end_container();
    if (depth_ == 0 && (seen_ & 1u) == 0) return refuse(ec, "member 'type' is missing");
    return true;
  }

  bool on_array_end(std::size_t, json::error_code& ec) {
    end_container();
    if (depth_ == 0 && elements_ != array_fields) return refuse(ec, wrong_length);
    return true;
  }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (depth_ == 1 || at_element()) append_key(s);
    return true;
  }

  bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
    if (at_element()) {
      append_key(s);
      inner_ = key_len_ <= longest_name ? inner_of(std::string_view(key_.data(), key_len_)) : Inner::none;
      key_len_ = 0;
      return true;
    }
    if (depth_ != 1) return true;
    append_key(s);
    member_ = nullptr;  // a foreign name: its value is skipped
    if (key_len_ <= longest_name) {
      const std::string_view name(key_.data(), key_len_);
      unsigned bit = 1;
      for (const Field& field : fields) {
        if (field.name == name) {
          if (seen_ & bit) return refuse(ec, "duplicate member");
          seen_ |= bit;
          member_ = &field;
          break;
        }
        bit <<= 1;
      }
    }
    key_len_ = 0;
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    if (!in_string_) {
      if (depth_ > 1) {
        string_target_ = nested_text();
      } else {
        if (!place(Value::string, ec)) return false;
        string_target_ = target_ ? &text_field(*target_) : nullptr;
      }
      in_string_ = true;
    }
    if (string_target_) string_target_->append(s.data(), s.size());
    return true;
  }

  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    if (!on_string_part(s, n, ec)) return false;
    in_string_ = false;
    string_target_ = nullptr;
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    note_number_text(s);
    return true;
  }

  bool on_int64(std::int64_t value, json::string_view s, json::error_code& ec) {
    note_number_text(s);
    // The reader passes only integers here; -0 is the one text it also
    // passes that is not an acceptable id.
    const bool integer = !number_has_fraction_or_exponent_ && !(value == 0 && number_negative_);
    end_number();
    if (depth_ > 1) {
      nested_integer(integer ? std::optional<std::int64_t>(value) : std::nullopt);
      return true;
    }
    if (!place(integer ? Value::integer : Value::other_number, ec)) return false;
    if (target_) integer_field(*target_) = value;
    return true;
  }

  bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) {
    // Only integers above the signed 64-bit range arrive here.
    return other_number(ec);
  }

  bool on_double(double, json::string_view, json::error_code& ec) {
    // Fractions, exponents and integers beyond both 64-bit ranges arrive here.
    return other_number(ec);
  }

  bool on_bool(bool value, json::error_code& ec) {
    if (depth_ > 1) return nested_other(), true;
    if (!place(Value::boolean, ec)) return false;
    if (target_) message.is_typing = value;
    return true;
  }

  bool on_null(json::error_code& ec) {
    if (depth_ > 1) {
      // A null member of an element is absent; a null element is not one.
      if (nested_ && depth_ == 2 && is_list(nested_)) mark_malformed();
      return true;
    }
    return place(Value::null, ec);  // an explicit null leaves the member absent
  }

  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  static constexpr const char* wrong_length = "an array message must have exactly nine elements";
  // The members of a nested element.
  enum class Inner : unsigned char { none, device_id, encrypted_body, nonce, key_id, public_key, signature };

  std::size_t depth_ = 0;  // open arrays and objects
  bool object_form_ = false;
  const Field* member_ = nullptr;  // field named by the current member (object form)
  const Field* target_ = nullptr;  // field the current value fills; null: skip it
  std::size_t elements_ = 0;       // values seen so far (array form)
  unsigned seen_ = 0;              // fields named so far, one bit each (object form)

  // The nested member being read (its value opened at depth 1), and the
  // member of its current element that the next value fills.
  const Field* nested_ = nullptr;
  Inner inner_ = Inner::none;

  std::array<char, longest_name> key_{};
  std::size_t key_len_ = 0;  // may exceed key_.size(): then it names no field

  bool in_string_ = false;
  std::string* string_target_ = nullptr;

  bool number_started_ = false;
  bool number_negative_ = false;
  bool number_has_fraction_or_exponent_ = false;

  bool refuse(json::error_code& ec, const char* why) {
    fault = why;
    // Any code will do: the description comes from `fault`.
    ec = json::error::syntax;
    return false;
  }

  static bool is_list(const Field* f) { return f && (f->kind == Kind::copies || f->kind == Kind::keys); }
  // Where a nested member's elements hold their members: inside the list's
  // objects, or the key object itself.
  std::size_t element_depth() const { return is_list(nested_) ? 3 : 2; }
  bool at_element() const { return nested_ && depth_ == element_depth(); }

  void mark_malformed() {
    if (!nested_) return;
    message.malformed |= nested_ == &fields[copies_field]          ? ClientMessage::copies_malformed
                         : nested_ == &fields[signed_prekey_field] ? ClientMessage::signed_prekey_malformed
                                                                   : ClientMessage::one_time_prekeys_malformed;
  }

  bool begin_container(json::error_code& ec, bool object) {
    if (depth_ == 0) {
      object_form_ = object;
    } else if (depth_ == 1) {
      if (!place(Value::container, ec)) return false;
      if (target_) {
        nested_ = target_;
        inner_ = Inner::none;
        if (is_list(nested_) == object) {
          mark_malformed();  // a list where an object is wanted, or the other way round
          nested_ = nullptr;
        } else if (nested_->kind == Kind::copies) {
          message.copies.emplace();
        } else if (nested_->kind == Kind::keys) {
          message.one_time_prekeys.emplace();
        } else {
          message.signed_prekey.emplace();
        }
      }
    } else if (nested_ && depth_ == 2 && is_list(nested_)) {
      if (!object) {
        mark_malformed();
      } else if (nested_->kind == Kind::copies) {
        message.copies->emplace_back();
      } else {
        message.one_time_prekeys->emplace_back();
      }
    } else if (at_element() && inner_ != Inner::none) {
      mark_malformed();  // a container where a member's value should be
    }
    ++depth_;
    if (at_element()) inner_ = Inner::none;
    return true;
  }

  void end_container() {
    --depth_;
    if (depth_ <= 1) nested_ = nullptr;
    inner_ = Inner::none;
  }

  static Inner inner_of(std::string_view name) {
    if (name == "device_id") return Inner::device_id;
    if (name == "encrypted_body") return Inner::encrypted_body;
    if (name == "nonce") return Inner::nonce;
    if (name == "key_id") return Inner::key_id;
    if (name == "public_key") return Inner::public_key;
    if (name == "signature") return Inner::signature;
    return Inner::none;
  }

  // The element a value at element depth goes to, if its list has it (a
  // wrongly shaped list has no element to fill).
  DeviceCopy* copy() {
    return message.copies && !message.copies->empty() ? &message.copies->back() : nullptr;
  }
  PublicKey* key() {
    if (nested_ == &fields[signed_prekey_field]) return message.signed_prekey ? &*message.signed_prekey : nullptr;
    return message.one_time_prekeys && !message.one_time_prekeys->empty() ? &message.one_time_prekeys->back()
                                                                          : nullptr;
  }

  // The text a string at depth 2 or more fills, if any.
  std::string* nested_text() {
    if (!nested_) return nullptr;
    if (!at_element()) {
      if (depth_ == 2 && is_list(nested_)) mark_malformed();  // a list of strings
      return nullptr;
    }
    const bool copies = nested_->kind == Kind::copies;
    switch (inner_) {
      case Inner::encrypted_body:
      case Inner::nonce:
        if (!copies) return nullptr;
        if (auto* c = copy()) return &(inner_ == Inner::nonce ? c->nonce : c->encrypted_body).emplace();
        return nullptr;
      case Inner::public_key:
      case Inner::signature:
        if (copies) return nullptr;
        if (auto* k = key()) return &(inner_ == Inner::public_key ? k->public_key : k->signature).emplace();
        return nullptr;
      case Inner::device_id:
      case Inner::key_id:
        mark_malformed();  // a string where an id should be
        return nullptr;
      case Inner::none:
        return nullptr;
    }
    return nullptr;
  }

  void nested_integer(std::optional<std::int64_t> value) {
    if (!nested_) return;
    if (!at_element()) {
      if (depth_ == 2 && is_list(nested_)) mark_malformed();
      return;
    }
    const bool copies = nested_->kind == Kind::copies;
    if ((inner_ == Inner::device_id && copies) || (inner_ == Inner::key_id && !copies)) {
      if (!value) return mark_malformed();
      if (copies) {
        if (auto* c = copy()) c->device_id = value;
      } else if (auto* k = key()) {
        k->key_id = value;
      }
    } else if (inner_ != Inner::none) {
      mark_malformed();  // a number where text should be
    }
  }

  // A boolean, or a number that is no id, at depth 2 or more.
  void nested_other() {
    if (!nested_) return;
    if (!at_element() ? depth_ == 2 && is_list(nested_) : inner_ != Inner::none) mark_malformed();
  }

  // Decides which field a value at the message's own level fills (target_,
  // null for a foreign member's value) and whether it may stand there.
  bool place(Value value, json::error_code& ec) {
    target_ = nullptr;
    if (depth_ == 0) return refuse(ec, "a message must be a JSON object or array");
    const Field* field = member_;
    if (!object_form_) {
      if (elements_ == array_fields) return refuse(ec, wrong_length);
      field = &fields[elements_++];
    }
    if (!field) return true;
    const bool container_field = field->kind == Kind::copies || field->kind == Kind::key || field->kind == Kind::keys;
    bool fits = false;
    switch (value) {
      case Value::string: fits = field->kind == Kind::text; break;
      case Value::integer: fits = field->kind == Kind::integer; break;
      case Value::boolean: fits = field->kind == Kind::boolean; break;
      case Value::null: fits = field != &fields[0]; break;
      case Value::other_number:
        if (field->kind == Kind::integer)
          return refuse(ec, "an id must be an integer in the signed 64-bit range, without fraction or exponent");
        break;
      case Value::container: fits = container_field; break;
    }
    if (!fits) {
      // A device member of another type is its handler's to answer.
      if (field >= &fields[11] && field <= &fields[14]) {
        message.malformed |= ClientMessage::device_members_malformed;
        return true;
      }
      // So is a push member.
      if (field >= &fields[18]) {
        message.malformed |= ClientMessage::push_members_malformed;
        return true;
      }
      // A nested member of another shape is its handler's to answer.
      if (container_field) {
        message.malformed |= field == &fields[copies_field]          ? ClientMessage::copies_malformed
                             : field == &fields[signed_prekey_field] ? ClientMessage::signed_prekey_malformed
                                                                     : ClientMessage::one_time_prekeys_malformed;
        return true;
      }
      return refuse(ec, field->type_fault);
    }
    if (value != Value::null) target_ = field;
    return true;
  }

  bool other_number(json::error_code& ec) {
    end_number();
    if (depth_ > 1) {
      nested_integer(std::nullopt);
      return true;
    }
    return place(Value::other_number, ec);
  }

  void append_key(json::string_view s) {
    if (key_len_ + s.size() <= key_.size()) std::memcpy(key_.data() + key_len_, s.data(), s.size());
    key_len_ += s.size();
  }

  void note_number_text(json::string_view s) {
    if (s.empty()) return;
    if (!number_started_) {
      number_started_ = true;
      number_negative_ = s.front() == '-';
    }
    for (char c : s) {
      if (c == '.' || c == 'e' || c == 'E') number_has_fraction_or_exponent_ = true;
    }
  }

  void end_number() {
    number_started_ = false;
    number_has_fraction_or_exponent_ = false;
  }

  std::string& text_field(const Field& field) {
    if (&field == &fields[0]) return message.type;
    std::optional<std::string>& target = &field == &fields[1]    ? message.token
                                         : &field == &fields[3]  ? message.encrypted_body
                                         : &field == &fields[4]  ? message.nonce
                                         : &field == &fields[5]  ? message.message_type
                                         : &field == &fields[9]  ? message.client_id
                                         : &field == &fields[12] ? message.device_secret
                                         : &field == &fields[13] ? message.name
                                         : &field == &fields[14] ? message.identity_key
                                         : &field == &fields[18] ? message.kind
                                         : &field == &fields[19] ? message.endpoint
                                         : &field == &fields[20] ? message.p256dh
                                         : &field == &fields[21] ? message.auth
                                                                 : message.status;
    return target.emplace();
  }

  std::optional<std::int64_t>& integer_field(const Field& field) {
    return &field == &fields[2]    ? message.to
           : &field == &fields[10] ? message.user_id
           : &field == &fields[11] ? message.device_id
                                   : message.message_id;
  }
};

json::parse_options reader_options() {
  json::parse_options options;
  options.max_depth = max_client_message_depth;
  return options;  // strict RFC 8259 otherwise: no comments, no trailing commas, UTF-8 checked
}

void describe(std::string* error, std::string_view what, std::size_t offset) {
  if (!error) return;
  error->assign(what);
  error->append(" at byte ");
  error->append(std::to_string(offset));
}

}  // namespace

std::optional<ClientMessage> decode_client_message(std::string_view text, std::string* error) {
  try {
    json::basic_parser<Handler> reader(reader_options());
    json::error_code ec;
    const std::size_t used = reader.write_some(false, text.data(), text.size(), ec);
    Handler& handler = reader.handler();
    if (ec) {
      if (handler.fault) {
        describe(error, handler.fault, used);
      } else if (ec == json::error::too_deep) {
        describe(error, "nesting deeper than " + std::to_string(max_client_message_depth) + " levels", used);
      } else if (text.find_first_not_of(" \t\n\r") == std::string_view::npos) {
        if (error) error->assign("empty message");
      } else {
        describe(error, ec.message(), used);
      }
      return std::nullopt;
    }
    // The reader stops after the value and the white space behind it.
    if (used != text.size()) {
      describe(error, "unexpected data after the message", used);
      return std::nullopt;
    }
    return std::move(handler.message);
  } catch (const std::exception&) {
    // Only allocation can throw here; a message too large to hold is refused.
    if (error) error->clear();
    return std::nullopt;
  }
}

}  // namespace wrenspeak::protocol
