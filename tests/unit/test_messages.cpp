/*
 * Builds message frames with the ks_sdk builders and compares their encoded text, then checks the
 * functions that read frames back: the class lookup, the durable and reply questions, the sender
 * stamp, the address helpers and the handshake parser. The builder checks compare whole strings,
 * so the order of keys and the spacing count as well as the values. Refusals are kept in tables of
 * a frame and its exact error text, and each row is run in a loop. Some reader tests feed builder
 * output straight in, which ties the two sides to one format.
 */
#include "ks_sdk/messages.hpp"

#include <gtest/gtest.h>

namespace {

using ks_sdk::Json;
namespace msg = ks_sdk::messages;

// Compares as encoded text because a comparison of Json values might not show a change in key
// order.
std::string text(const Json& frame) { return ks_sdk::encode_payload(frame); }

TEST(Messages, BuildersPutTheirKeysInOrder) {
  EXPECT_EQ(text(msg::state(Json::array({Json{{"kind", "item"}}}))),
            R"({"class": "state", "to": "core", "records": [{"kind": "item"}]})");
  // rows is written even when empty, while empty transfers, an empty third argument and a false
  // flag leave no key behind.
  EXPECT_EQ(text(msg::progress(Json::array(), Json::array(), Json::array(), false)),
            R"({"class": "progress", "to": "core", "rows": []})");
  EXPECT_EQ(text(msg::progress(Json::array(), Json::array({1}), nullptr, true)),
            R"({"class": "progress", "to": "core", "rows": [], "transfers": [1], "finding": true})");
  // With only a key given, the other fields are still written: params as an empty object, category
  // and request_id as null.
  EXPECT_EQ(text(msg::log("run.started")),
            R"({"class": "log", "to": "core", "key": "run.started", "params": {}, "category": null, "request_id": null})");
  EXPECT_EQ(text(msg::log("k", Json{{"n", 1}}, "errors", "q-1")),
            R"({"class": "log", "to": "core", "key": "k", "params": {"n": 1}, "category": "errors", "request_id": "q-1"})");
  EXPECT_EQ(text(msg::rpc("r-1", "items.query", Json::object())),
            R"({"class": "rpc", "to": "core", "request_id": "r-1", "method": "items.query", "params": {}})");
  EXPECT_EQ(text(msg::relay(Json{{"do", "x"}})), R"({"class": "relay", "to": "core", "payload": {"do": "x"}})");
  EXPECT_EQ(text(msg::control("stop", msg::run_address("7"))),
            R"({"class": "control", "from": "core", "to": "run:7", "action": "stop"})");
  // Extra fields are laid over the built ones. "to" is there already, so it keeps its place and
  // changes from run:1 to run:2, while the new "run_id" goes to the end.
  EXPECT_EQ(text(msg::control("start", "run:1", {{"run_id", "1"}, {"to", "run:2"}})),
            R"({"class": "control", "from": "core", "to": "run:2", "action": "start", "run_id": "1"})");
  EXPECT_EQ(text(msg::envelope("log", {{"x", 1}})), R"({"class": "log", "to": "core", "x": 1})");
  EXPECT_EQ(text(msg::handshake("6.1.0", 42)), R"({"handshake": 1, "sdk_version": "6.1.0", "pid": 42})");
}

TEST(Messages, ClassOfRefusesWhatIsNotOneOfTheSix) {
  EXPECT_EQ(msg::class_of(Json{{"class", "state"}}), "state");
  // The error text shows the offending value: a string in single quotes, a missing class as None,
  // an array as JSON. A handshake has no class, so it is refused like an empty object.
  const std::pair<Json, const char*> refused[] = {
      {Json{{"class", "STATE"}}, "unknown message class: 'STATE'"},
      {Json::object(), "unknown message class: None"},
      {Json{{"class", 5}}, "unknown message class: 5"},
      {msg::handshake("6.1.0", 1), "unknown message class: None"},
      {Json{{"class", Json::array({"state"})}}, "unknown message class: [\"state\"]"},
  };
  for (const auto& [frame, expected] : refused) {
    try {
      msg::class_of(frame);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << expected;
    } catch (const msg::UnknownMessageClass& error) {
      EXPECT_STREQ(error.what(), expected);
    }
  }
}

TEST(Messages, DurableReplyStampAndRoles) {
  for (const char* name : {"state", "log", "rpc"}) EXPECT_TRUE(msg::is_durable(Json{{"class", name}}));
  // "other" is not a known class, yet the answer is false and not an exception, unlike class_of.
  for (const char* name : {"progress", "relay", "control", "other"}) EXPECT_FALSE(msg::is_durable(Json{{"class", name}}));
  EXPECT_FALSE(msg::is_durable(Json::object()));
  EXPECT_TRUE(msg::expects_reply(Json{{"request_id", "r-1"}}));
  // An empty request_id counts the same as a null or missing one: nobody waits for a reply.
  EXPECT_FALSE(msg::expects_reply(Json{{"request_id", ""}}));
  EXPECT_FALSE(msg::expects_reply(Json{{"request_id", nullptr}}));
  EXPECT_FALSE(msg::expects_reply(Json::object()));

  // A sender the frame already claims is overwritten in place, and a missing one is added at the
  // end. The input stays as it was, since the stamp goes on a copy.
  const Json with_from = {{"from", "me"}, {"class", "log"}};
  EXPECT_EQ(text(msg::stamp_sender(with_from, "run:1")), R"({"from": "run:1", "class": "log"})");
  EXPECT_EQ(with_from["from"], "me");
  EXPECT_EQ(text(msg::stamp_sender(Json{{"class", "log"}}, "run:1")), R"({"class": "log", "from": "run:1"})");

  EXPECT_EQ(msg::role_of(msg::run_address("x")), "run");
  EXPECT_EQ(msg::role_of("core"), "core");
  // The role is the text before the first colon: "plugin:a:b" gives "plugin", ":x" gives an empty
  // role, and "core" has no colon and comes back whole.
  EXPECT_EQ(msg::role_of(msg::plugin_address("a:b")), "plugin");
  EXPECT_EQ(msg::role_of(":x"), "");
  EXPECT_EQ(msg::role_of(""), "");
  EXPECT_EQ(msg::plugin_address(""), "plugin:");
  EXPECT_EQ(msg::run_address("a:b"), "run:a:b");
  EXPECT_EQ(msg::probe_address("t"), "probe:t");
  EXPECT_EQ(msg::handler_address("http"), "handler:http");
}

TEST(Messages, ParseHandshake) {
  EXPECT_EQ(msg::parse_handshake(msg::handshake("6.1.0", 42)), (msg::Handshake{1, "6.1.0", 42}));
  // Only the handshake number is required. A missing version reads as "unknown" and a missing pid
  // as -1.
  EXPECT_EQ(msg::parse_handshake(Json{{"handshake", 1}}), (msg::Handshake{1, "unknown", -1}));
  // Numbers are compared by value, so 1.0 passes for 1. The pid may be digits in a string, and a
  // fraction is cut off: 12.7 becomes 12.
  EXPECT_EQ(msg::parse_handshake(Json{{"handshake", 1.0}, {"pid", "123"}}).pid, 123);
  EXPECT_EQ(msg::parse_handshake(Json{{"handshake", 1}, {"pid", 12.7}}).pid, 12);
  EXPECT_EQ(msg::parse_handshake(Json{{"handshake", 1}, {"sdk_version", 7}}).sdk_version, "7");
  // A pid that is present but null is an error, unlike a missing one, and "12x" is not read as 12.
  EXPECT_THROW(msg::parse_handshake(Json{{"handshake", 1}, {"pid", nullptr}}), std::invalid_argument);
  EXPECT_THROW(msg::parse_handshake(Json{{"handshake", 1}, {"pid", "12x"}}), std::invalid_argument);

  // A null handshake is treated as no handshake and the frame's keys are listed, while 0 is a real
  // but wrong protocol number. The string "1" does not pass for the number 1.
  const std::pair<Json, const char*> refused[] = {
      {Json{{"class", "state"}, {"records", Json::array()}, {"to", "core"}},
       "first frame is not a handshake: ['class', 'records', 'to']"},
      {Json::object(), "first frame is not a handshake: []"},
      {Json{{"handshake", nullptr}}, "first frame is not a handshake: ['handshake']"},
      {Json{{"handshake", 0}}, "protocol mismatch: worker speaks 0, core speaks 1"},
      {Json{{"handshake", 2}}, "protocol mismatch: worker speaks 2, core speaks 1"},
      {Json{{"handshake", "1"}}, "protocol mismatch: worker speaks 1, core speaks 1"},
  };
  for (const auto& [frame, expected] : refused) {
    try {
      msg::parse_handshake(frame);
      ADD_FAILURE() << expected;
    } catch (const msg::HandshakeError& error) {
      EXPECT_STREQ(error.what(), expected);
    }
  }
}

}  // namespace
