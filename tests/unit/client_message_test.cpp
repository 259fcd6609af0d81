#include "protocol/client_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wrenspeak::protocol {
namespace {

ClientMessage of_type(std::string type) {
  ClientMessage m;
  m.type = std::move(type);
  return m;
}

struct Accepted {
  std::string text;
  ClientMessage expected;
};

std::vector<Accepted> accepted_cases() {
  std::vector<Accepted> cases;
  auto add = [&](std::string text, ClientMessage m) { cases.push_back({std::move(text), std::move(m)}); };

  // One example per kind the dispatcher knows.
  {
    auto m = of_type("auth");
    m.token = "eyJ.a.b";
    add(R"({"type":"auth","token":"eyJ.a.b"})", m);
  }
  {
    auto m = of_type("message");
    m.to = 42;
    m.message_type = "text";
    m.encrypted_body = "q83v";
    m.nonce = "AAEC";
    add(R"({"type":"message","to":42,"message_type":"text","encrypted_body":"q83v","nonce":"AAEC"})", m);
  }
  {
    auto m = of_type("ack");
    m.message_id = 1001;
    add(R"({"type":"ack","message_id":1001})", m);
  }
  {
    auto m = of_type("typing");
    m.to = 42;
    m.is_typing = true;
    add(R"({"type":"typing","to":42,"is_typing":true})", m);
  }
  {
    auto m = of_type("presence");
    m.status = "away";
    add(R"({"type":"presence","status":"away"})", m);
  }
  // Missing members are the handlers' business, not the decoder's.
  add(R"({"type":"auth"})", of_type("auth"));
  add(R"({"type":""})", of_type(""));
  // An explicit null leaves the member absent.
  add(R"({"type":"auth","token":null,"to":null,"is_typing":null,"status":null})", of_type("auth"));
  {
    // Every field at once, in the array form and in the object form.
    ClientMessage m = of_type("message");
    m.token = "t";
    m.to = -1;
    m.encrypted_body = "";
    m.nonce = "n";
    m.message_type = "image";
    m.is_typing = false;
    m.message_id = 0;
    m.status = "online";
    add(R"(["message","t",-1,"","n","image",false,0,"online"])", m);
    add(R"({"status":"online","message_id":0,"is_typing":false,"message_type":"image",)"
        R"("nonce":"n","encrypted_body":"","to":-1,"token":"t","type":"message"})",
        m);
  }
  {
    auto m = of_type("read");
    m.message_id = 1001;
    add(R"(["read",null,null,null,null,null,null,1001,null])", m);
    add(R"({"type":"read","message_id":1001})", m);
  }
  // Foreign members are skipped whatever their value, any number of times.
  add(R"({"type":"ack","extra":1,"extra":[2,{"a":null}]})", of_type("ack"));
  add(R"({"Type":"x","type":"ack","x":{"type":5,"to":"s","a":[[[]]]},"y":1e400,"z":-0,"w":1.5,"v":true})",
      of_type("ack"));
  add(R"({"type_":1,"encrypted_body_and_more":2,"":3,"type":"ack"})", of_type("ack"));
  // Escapes are resolved before anything is compared.
  add(R"({"type":"\u0061ck"})", of_type("ack"));
  {
    auto m = of_type("ack");
    m.message_id = 3;
    add(R"({"\u0074ype":"ack","message\u005fid":3})", m);
  }
  {
    auto m = of_type("message");
    m.encrypted_body = "a\"b\\c/d\b\f\n\r\t\x01 \xF0\x9F\x98\x80 \xC3\xA9\xE2\x82\xAC";
    add(R"({"type":"message","encrypted_body":"a\"b\\c\/d\b\f\n\r\t\u0001 \ud83d\ude00 \u00e9€"})", m);
  }
  // The signed 64-bit range, both ends.
  {
    auto m = of_type("read");
    m.message_id = INT64_MAX;
    m.to = INT64_MIN;
    add(R"({"type":"read","message_id":9223372036854775807,"to":-9223372036854775808})", m);
  }
  // Devices: the credentials, and the nested members one level of objects
  // deep; foreign members inside them are skipped too.
  {
    auto m = of_type("auth");
    m.token = "t";
    m.device_id = 3;
    m.device_secret = "s3cret";
    add(R"({"type":"auth","token":"t","device_id":3,"device_secret":"s3cret"})", m);
  }
  {
    auto m = of_type("message");
    m.to = 2;
    m.client_id = "c";
    m.copies = {{1, "b1", "n1"}, {2, "b\"2", "n2"}, {3, std::nullopt, std::nullopt}};
    add(R"({"type":"message","to":2,"client_id":"c","copies":[{"device_id":1,"encrypted_body":"b1","nonce":"n1"},)"
        R"({"nonce":"n2","x":{"device_id":"no"},"encrypted_body":"b\"2","device_id":2},{"device_id":3,"nonce":null}]})",
        m);
  }
  {
    auto m = of_type("device_register");
    m.name = "Laptop";
    m.identity_key = "aWQ=";
    m.signed_prekey = PublicKey{1, "c3Br", "c2ln"};
    m.one_time_prekeys = std::vector<PublicKey>{{7, "b3Rr", std::nullopt}, {8, "b3Rs", std::nullopt}};
    add(R"({"type":"device_register","name":"Laptop","identity_key":"aWQ=",)"
        R"("signed_prekey":{"key_id":1,"public_key":"c3Br","signature":"c2ln"},)"
        R"("one_time_prekeys":[{"key_id":7,"public_key":"b3Rr"},{"key_id":8,"public_key":"b3Rs"}]})",
        m);
  }
  // A device member of the wrong type is not the decoder's to refuse either.
  for (const std::string text : {R"({"type":"auth","device_id":"3"})", R"({"type":"auth","device_secret":1})",
                                 R"({"type":"auth","name":[1,{"a":2}]})", R"({"type":"auth","identity_key":{}})"}) {
    ClientMessage m = of_type("auth");
    m.malformed = ClientMessage::device_members_malformed;
    add(text, m);
  }
  // A nested member of the wrong shape is not the decoder's to refuse: it is
  // marked, for its handler to answer.
  for (const auto& [text, bit] : std::vector<std::pair<std::string, unsigned>>{
           {R"({"type":"message","copies":"x"})", ClientMessage::copies_malformed},
           {R"({"type":"message","copies":{"device_id":1}})", ClientMessage::copies_malformed},
           {R"({"type":"message","copies":[1]})", ClientMessage::copies_malformed},
           {R"({"type":"message","copies":[null]})", ClientMessage::copies_malformed},
           {R"({"type":"message","copies":[[]]})", ClientMessage::copies_malformed},
           {R"({"type":"message","copies":[{"device_id":"1"}]})", ClientMessage::copies_malformed},
           {R"({"type":"message","copies":[{"device_id":1.5}]})", ClientMessage::copies_malformed},
           {R"({"type":"message","copies":[{"nonce":7}]})", ClientMessage::copies_malformed},
           {R"({"type":"message","copies":[{"encrypted_body":{}}]})", ClientMessage::copies_malformed},
           {R"({"type":"keys_upload","signed_prekey":[]})", ClientMessage::signed_prekey_malformed},
           {R"({"type":"keys_upload","signed_prekey":{"key_id":true}})", ClientMessage::signed_prekey_malformed},
           {R"({"type":"keys_upload","one_time_prekeys":[{"public_key":1}]})",
            ClientMessage::one_time_prekeys_malformed},
       }) {
    ClientMessage m = of_type(text.find("message") != std::string::npos ? "message" : "keys_upload");
    m.malformed = bit;
    if (bit == ClientMessage::copies_malformed) {
      if (text.find(R"("copies":[)") != std::string::npos) {
        m.copies.emplace();
        if (text.find(R"([{)") != std::string::npos) m.copies->emplace_back();
      }
    } else if (bit == ClientMessage::signed_prekey_malformed) {
      if (text.find(R"("signed_prekey":{)") != std::string::npos) m.signed_prekey.emplace();
    } else {
      m.one_time_prekeys = std::vector<PublicKey>{PublicKey{}};
    }
    add(text, m);
  }
  // White space around every token, and after the value.
  {
    auto m = of_type("typing");
    m.is_typing = false;
    add(" \t\r\n{ \"type\" : \"typing\" ,\n\"is_typing\"\t:\rfalse } \n\r\t ", m);
    add("[ \"typing\" , null,null,null,null,null, false ,null,null ]\n", m);
  }
  return cases;
}

TEST(ClientMessageDecode, AcceptsWellFormedRequests) {
  for (const auto& c : accepted_cases()) {
    std::string error;
    const auto decoded = decode_client_message(c.text, &error);
    ASSERT_TRUE(decoded.has_value()) << c.text << "\n  error: " << error;
    EXPECT_EQ(*decoded, c.expected) << c.text;
  }
}

TEST(ClientMessageDecode, RefusesEverythingElse) {
  const std::vector<std::string> refused = {
      // Not an object or array, or nothing at all.
      "", "   \r\n\t", R"("auth")", "42", "null", "true", "x", "{", "[",
      // `type` missing, null or not a string.
      "{}", R"({"type":null})", R"({"Type":"auth"})", R"({"type":1})", R"({"type":["a"]})",
      R"({"to":1})",
      // A field named twice, even after a null, even when spelled with escapes.
      R"({"type":"ack","message_id":5,"message_id":6})", R"({"type":"ack","status":null,"status":"away"})",
      R"({"type":"ack","type":"ack"})", R"({"type":"a","\u0074ype":"b"})",
      // Wrong JSON types for the fields.
      R"({"type":"typing","to":"42"})", R"({"type":"typing","to":true})", R"({"type":"a","to":[1]})",
      R"({"type":"a","token":5})", R"({"type":"a","status":{}})", R"({"type":"a","nonce":false})",
      R"({"type":"typing","is_typing":1})", R"({"type":"typing","is_typing":"true"})",
      R"({"type":"typing","is_typing":[]})",
      // Integers: no fraction, no exponent, no -0, within range, RFC 8259 form.
      R"({"type":"read","message_id":7.0})", R"({"type":"read","message_id":1e3})",
      R"({"type":"read","message_id":1E+2})", R"({"type":"read","message_id":-0})",
      R"({"type":"read","message_id":-0.0})", R"({"type":"read","message_id":9223372036854775808})",
      R"({"type":"read","message_id":-9223372036854775809})",
      R"({"type":"read","message_id":123456789012345678901234567890})",
      R"({"type":"read","message_id":01})", R"({"type":"read","message_id":+1})",
      R"({"type":"read","message_id":"42"})",
      // The array form has exactly nine scalar elements, the first a string.
      R"(["read",null,null,null,null,null,null,1001])",
      R"(["read",null,null,null,null,null,null,1001,null,null])", "[]",
      R"([null,null,null,null,null,null,null,1001,null])",
      R"(["read",null,[],null,null,null,null,1001,null])",
      R"(["read",null,null,null,null,null,null,1001,{}])",
      R"(["read",null,null,null,null,null,1,1001,null])",
      // Trailing data of any kind.
      R"({"type":"ack"}{"type":"ack"})", R"({"type":"ack"} x)", R"({"type":"ack"},)",
      // Not JSON, even where the value would be skipped.
      R"({"type":"ack",})", R"({"type":"ack","x":[1,]})", R"({"type":"ack" /* c */})",
      R"({"type":"ack","x":'a'})", R"({"type":"ack","x":NaN})", R"({type:"ack"})",
      R"({"type":"ack","x":"\ud800"})", "{\"type\":\"a\xff\"}", "{\"type\":\"a\tb\"}",
      std::string("{\"type\":\"ack\"}\0", 15),
  };
  for (const auto& text : refused) {
    std::string error;
    EXPECT_FALSE(decode_client_message(text, &error).has_value()) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// Strings and names longer than the reader's internal buffer arrive in pieces.
TEST(ClientMessageDecode, JoinsLongStringsAndNamesDeliveredInPieces) {
  const std::string body = std::string(10000, 'a') + "\n" + std::string(10000, 'b');
  const std::string text = R"({")" + std::string(9000, 'k') + R"(\n":"skipped","type":"message","encrypted_body":")" +
                           std::string(10000, 'a') + R"(\n)" + std::string(10000, 'b') + R"("})";
  const auto decoded = decode_client_message(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->type, "message");
  EXPECT_EQ(decoded->encrypted_body, body);
}

std::string nested_foreign_member(std::size_t levels) {
  return R"({"type":"ack","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(ClientMessageDecode, BoundsNestingDepth) {
  // The message's own object is the first level.
  EXPECT_TRUE(decode_client_message(nested_foreign_member(max_client_message_depth - 1)).has_value());
  std::string error;
  EXPECT_FALSE(decode_client_message(nested_foreign_member(max_client_message_depth), &error).has_value());
  EXPECT_NE(error.find("nesting"), std::string::npos) << error;

  // A hostile message is refused without exhausting the stack.
  const std::string brackets(4'000'000, '[');
  EXPECT_FALSE(decode_client_message(brackets).has_value());
  EXPECT_FALSE(decode_client_message(R"({"type":"ack","x":)" + brackets).has_value());
  std::string objects;
  for (int i = 0; i < 500'000; ++i) objects += R"({"a":)";
  EXPECT_FALSE(decode_client_message(objects).has_value());
}

}  // namespace
}  // namespace wrenspeak::protocol
