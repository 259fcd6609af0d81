#include <gtest/gtest.h>

#include "cluster/cluster_message.hpp"

using namespace wrenspeak::cluster;

namespace {
const std::string conn = "0f8fad5b-d9cb-469f-a165-70867728950e";
}

TEST(ClusterMessage, EveryKindSurvivesTheTrip) {
  const ClusterMessage cases[] = {
      ForwardedMessage{conn, 1, 9007199254740993, "c1pher\"\\\n\x01é", "", "file"},
      ForwardedTyping{conn, -5, true},
      ForwardedReceipt{conn, 42, 2},
      // With the user meant, which the receiver checks the connection against.
      ForwardedMessage{conn, 1, 2, "b", "n", "t", 3},
      ForwardedMessage{conn, 1, 2, "b", "n", "t", 3, "resend-7"},
      ForwardedTyping{conn, 1, false, 4},
      ForwardedReceipt{conn, 42, 2, 5},
      BindNotice{7, conn, 12},
      UnbindNotice{INT64_MAX, conn, INT64_MAX},
      PresenceNotice{"0123456789abcdef", 3, "away", std::nullopt, 77},
      PresenceNotice{"0123456789abcdef", 3, "online", "carol \"c\"", 78},
      // For the receiver's devices of the user named: no connection.
      ForwardedMessage{"", 1, 2, "", "", "text", 3, "c-1", {{4, "for-4", "n4"}, {6, "for-6", "n6"}}},
      ForwardedTyping{"", 1, true, 3},
      ForwardedReceipt{"", 42, 2, 3},
      DeviceReplacedNotice{7, conn},
      DeviceNodesNotice{7, 99, {"0123456789abcdef", "fedcba9876543210"}},
      DeviceNodesNotice{7, 100, {}},
      DevicesChangedNotice{"0123456789abcdef", 3, std::nullopt},
      DevicesChangedNotice{"0123456789abcdef", 3, std::vector<std::int64_t>{3, 5}},
      PushRegisteredNotice{"0123456789abcdef", 4},
      DeviceNotice{3, 4, true, 0, std::vector<std::int64_t>{3}},
      DeviceNotice{3, 4, false, 9, std::nullopt},
  };
  for (const auto& message : cases) {
    const auto text = encode(message);
    std::string error;
    const auto decoded = decode_cluster_message(text, &error);
    ASSERT_TRUE(decoded) << text << ": " << error;
    EXPECT_EQ(decoded->index(), message.index());
    EXPECT_EQ(encode(*decoded), text);
  }
  // Integers beyond a double's precision keep every digit.
  const auto forwarded = std::get<ForwardedMessage>(
      *decode_cluster_message(encode(ForwardedMessage{conn, 1, 9007199254740993, "b", "n", "t"}), nullptr));
  EXPECT_EQ(forwarded.message_id, 9007199254740993);
}

TEST(ClusterMessage, RoutedPayloadTakesTheConnectionFromRedis) {
  const ClusterMessage kinds[] = {ForwardedMessage{"", 1, 2, "b", "n", "text"},
                                  ForwardedTyping{"", 1, false}, ForwardedReceipt{"", 4, 5}};
  for (const auto& message : kinds) {
    const auto routed = encode_routed(message);
    const auto decoded = decode_cluster_message(routed.prefix + conn + routed.suffix, nullptr);
    ASSERT_TRUE(decoded) << routed.prefix << conn << routed.suffix;
    std::visit(
        [](const auto& m) {
          if constexpr (requires { m.conn; }) {
            EXPECT_EQ(m.conn, conn);
          }
        },
        *decoded);
  }
}

TEST(ClusterMessage, HostilePayloadsAreRefused) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string m = R"({"v":1,"k":"message","from":1,"message_id":2,"encrypted_body":"b","nonce":"n","message_type":"t","conn":")";
  const std::pair<std::string, std::string> cases[] = {
      {"", "not JSON"},
      {"{", "not JSON"},
      {deep, "not JSON"},
      {"[1]", "not a JSON object"},
      {"null", "not a JSON object"},
      {R"({"k":"typing"})", "unknown version"},
      {R"({"v":2,"k":"typing"})", "unknown version"},
      {R"({"v":"1","k":"typing"})", "unknown version"},
      {R"({"v":1})", "no kind"},
      {R"({"v":1,"k":"format-disk"})", "unknown kind"},
      {m + conn + R"(","from":"1"})", ""},  // a duplicate member is not JSON we made
      {R"({"v":1,"k":"message","from":"1","message_id":2,"encrypted_body":"b","nonce":"n","message_type":"t","conn":")" + conn + "\"}", "'from'"},
      {R"({"v":1,"k":"message","from":1.5,"message_id":2,"encrypted_body":"b","nonce":"n","message_type":"t","conn":")" + conn + "\"}", "'from'"},
      {R"({"v":1,"k":"message","from":18446744073709551615,"message_id":2,"encrypted_body":"b","nonce":"n","message_type":"t","conn":")" + conn + "\"}", "'from'"},
      {R"({"v":1,"k":"message","from":1,"message_id":2,"nonce":"n","message_type":"t","conn":")" + conn + "\"}", "'encrypted_body'"},
      {R"({"v":1,"k":"message","from":1,"message_id":2,"encrypted_body":["b"],"nonce":"n","message_type":"t","conn":")" + conn + "\"}", "'encrypted_body'"},
      {m + "0F8FAD5B-D9CB-469F-A165-70867728950E\"}", "'conn'"},
      {m + "0f8fad5b-d9cb-469f-a165-70867728950\"}", "'conn'"},
      {m + "0f8fad5bxd9cb-469f-a165-70867728950e\"}", "'conn'"},
      {R"({"v":1,"k":"typing","from":1,"is_typing":1,"conn":")" + conn + "\"}", "'is_typing'"},
      {R"({"v":1,"k":"typing","from":1,"is_typing":true,"to":"2","conn":")" + conn + "\"}", "'to'"},
      {R"({"v":1,"k":"bind","user":1,"ver":3})", "'conn'"},
      {R"({"v":1,"k":"unbind","user":1,"conn":")" + conn + "\"}", "'ver'"},
      {R"({"v":1,"k":"presence","origin":"0123456789abcdef","user":1,"status":"Away","gen":1})", "status"},
      {R"({"v":1,"k":"presence","origin":"0123456789abcdeg","user":1,"status":"away","gen":1})", "origin"},
      {R"({"v":1,"k":"presence","origin":"0123456789abcdef","user":1,"status":"away"})", "'gen'"},
      {R"({"v":1,"k":"presence","origin":"0123456789abcdef","user":1,"status":"away","gen":1,"username":null})", "'username'"},
      // No connection is for devices of a user the payload names, only.
      {m + "\"}", "'conn'"},
      {R"({"v":1,"k":"typing","from":1,"is_typing":true,"conn":""})", "'conn'"},
      {R"({"v":1,"k":"message","from":1,"message_id":2,"encrypted_body":"","nonce":"","message_type":"t","to":3,"copies":[],"conn":""})", "'copies'"},
      {R"({"v":1,"k":"message","from":1,"message_id":2,"encrypted_body":"","nonce":"","message_type":"t","to":3,"copies":[{"device_id":"4","encrypted_body":"b","nonce":"n"}],"conn":""})", "'device_id'"},
      {R"({"v":1,"k":"message","from":1,"message_id":2,"encrypted_body":"","nonce":"","message_type":"t","to":3,"copies":[7],"conn":""})", "'copies'"},
      {R"({"v":1,"k":"dnodes","user":1,"ver":2,"nodes":["node"]})", "'nodes'"},
      {R"({"v":1,"k":"dnodes","user":1,"ver":2})", "'nodes'"},
      {R"({"v":1,"k":"dreplaced","user":1,"ver":0,"conn":""})", "'conn'"},
      {R"({"v":1,"k":"devices_changed","origin":"x","user":1})", "origin"},
      {R"({"v":1,"k":"device","user":1,"device":2,"removed":1,"kept":0})", "'removed'"},
      {R"({"v":1,"k":"device","user":1,"device":2,"removed":true,"kept":0,"to":["1"]})", "'to'"},
  };
  for (const auto& [payload, expected] : cases) {
    std::string error;
    const auto decoded = decode_cluster_message(payload, &error);
    if (expected.empty()) continue;  // either way, but never a crash
    EXPECT_FALSE(decoded) << payload;
    EXPECT_NE(error.find(expected), std::string::npos) << payload << ": " << error;
    EXPECT_EQ(error.find("format-disk"), std::string::npos) << "the payload is never quoted";
  }
}

TEST(ClusterMessage, Identifiers) {
  EXPECT_TRUE(is_connection_id(conn));
  EXPECT_FALSE(is_connection_id(conn + "0"));
  EXPECT_FALSE(is_connection_id("0f8fad5b-d9cb-469f-a165-70867728950g"));
  EXPECT_TRUE(is_node_id("00ff00ff00ff00ff"));
  EXPECT_FALSE(is_node_id("00ff00ff00ff00f"));
  EXPECT_FALSE(is_node_id("00FF00FF00FF00FF"));
}
