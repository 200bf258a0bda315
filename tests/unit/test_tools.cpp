// The core reads plugins' declarations and resolves answers' pointers on
// Json directly, without Python; these are the same rules from that side.
#include "ks_sdk/tools.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ks_sdk::Json;
namespace tools = ks_sdk::tools;

const Json SCHEMA = Json::parse(R"({"type": "object", "additionalProperties": false, "properties": {}})");

// Runs `build` and gives back the message of the `Error` it throws. An exception of another type
// is not caught here and fails the test, so each check fixes the type as well as the text. `Error`
// has to be named at the call, while `Build` is deduced from the lambda.
template <typename Error, typename Build>
std::string refusal(Build build) {
  try {
    build();
  } catch (const Error& error) {
    return error.what();
  }
  return "(accepted)";
}

TEST(Tools, WireDeclarationsReadBackEqual) {
  const Json raw = Json::parse(R"({"name": "x", "description": "Does x.", "hints": {"open_world": true},
                                   "input_schema": {"type": "object", "additionalProperties": false,
                                                    "properties": {}}, "timeout_s": 30})");
  const auto declaration = tools::parse_tool(raw);
  EXPECT_TRUE(declaration.hints().open_world);
  // Comparing the dumped text keeps the number's type in the check: 30 must stay an integer, as
  // 30.0 would dump as "30.0".
  EXPECT_EQ(declaration.to_dict()["timeout_s"].dump(), "30");
  // The raw declaration names no audience, so this value is the default filled in by parsing.
  EXPECT_EQ(declaration.to_dict()["audience"], Json::array({"agent"}));
  const tools::Tools listed({declaration}, Json("Use x."));
  EXPECT_EQ(tools::parse_tools(listed.to_dict()), listed);
}

TEST(Tools, RefusalsCarryExactMessages) {
  using E = tools::ToolDeclarationError;
  EXPECT_EQ(refusal<E>([] { tools::parse_tool(Json::object()); }), "tool None: hints are required and must be an object");
  EXPECT_EQ(refusal<E>([] { tools::parse_tool(Json::parse(R"({"name": 42, "hints": {}, "description": "d",
                                                               "input_schema": {}})")); }),
            "tool 42: the name must match ^[a-z][a-z0-9_]{0,63}$");
  EXPECT_EQ(refusal<E>([] { tools::ToolDeclaration(Json("x"), Json("d"), SCHEMA, tools::Hints{}, Json::array(), 1); }),
            "tool 'x': audience must not be empty");
  // What is caught is the constructor's own `std::invalid_argument`, not a `ToolError`: the
  // untrusted pointer "/q" has nothing to point into when the details are null.
  EXPECT_EQ(refusal<std::invalid_argument>([] { tools::ToolError(Json("X"), Json("m"), nullptr, nullptr,
                                                                std::nullopt, Json::array({"/q"})); }),
            "refusal X: untrusted points into details, and there are none");
  EXPECT_STREQ(tools::ToolError(Json("NOT_FOUND"), Json("gone")).what(), "NOT_FOUND: gone");
}

TEST(Tools, PointersOnJson) {
  const Json document = Json::parse(R"({"a": [{"b~/": null}], "t": "text", "0": 1})");
  // Addresses are compared, because the empty pointer must give the document itself and not an
  // equal copy.
  EXPECT_EQ(&tools::resolve_pointer(document, Json("")), &document);
  // In a pointer `~0` stands for `~` and `~1` for `/`, so `b~0~1` names the key `b~/`. The null
  // found there is a real value, not a sign of a miss.
  EXPECT_TRUE(tools::resolve_pointer(document, Json("/a/0/b~0~1")).is_null());
  // Digits are an index only inside an array; here the parent is an object, so "0" is a member's
  // key.
  EXPECT_EQ(tools::resolve_pointer(document, Json("/0")), 1);
  using P = tools::PointerError;
  EXPECT_EQ(refusal<P>([&] { tools::resolve_pointer(document, Json("/a/01")); }), "'/a/01': no index '01' here");
  // This index is 2^64, one more than 64 bits hold. Wrapped round it would become 0 and wrongly
  // find the array's only element.
  EXPECT_EQ(refusal<P>([&] { tools::resolve_pointer(document, Json("/a/18446744073709551616")); }),
            "'/a/18446744073709551616': no index '18446744073709551616' here");
  EXPECT_EQ(refusal<P>([&] { tools::resolve_pointer(document, Json("/t/0")); }),
            "'/t/0': '0' goes inside a value that has no parts");
  EXPECT_EQ(refusal<P>([&] { tools::resolve_pointer(document, Json(2.5)); }), "a pointer is a string, got float");
}

}  // namespace
