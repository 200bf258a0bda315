#include "ks_core/mcp/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using ks_core::mcp::SchemaError;
using ks_core::mcp::SchemaValidator;
using ks_sdk::Json;

Json j(const char* text) { return ks_sdk::read_json(text); }

struct Case {
  const char* group;
  const char* schema;
  const char* instance;
  bool valid;
};

// Draft 2020-12's keywords, each on the instances that tell its rule.
const Case CASES[] = {
    {"type", R"({"type": "integer"})", "1.0", true},
    {"type", R"({"type": "integer"})", "1.5", false},
    {"type", R"({"type": "number"})", "true", false},
    {"type", R"({"type": ["string", "null"]})", "null", true},
    {"type", R"({"type": ["string", "null"]})", "0", false},
    {"boolean schema", "true", R"({"a": 1})", true},
    {"boolean schema", "false", "null", false},
    {"enum", R"({"enum": [1, "a", {"x": [1]}]})", R"({"x": [1.0]})", true},
    {"enum", R"({"enum": [1, "a"]})", "true", false},
    {"enum", R"({"enum": [false]})", "0", false},
    {"const", R"({"const": {"a": 1, "b": 2}})", R"({"b": 2, "a": 1})", true},
    {"const", R"({"const": [1]})", "[true]", false},
    {"numbers", R"({"minimum": 2, "maximum": 3})", "3", true},
    {"numbers", R"({"exclusiveMaximum": 3})", "3", false},
    {"numbers", R"({"exclusiveMinimum": 2.5})", "2.5", false},
    {"numbers", R"({"minimum": 0})", "-9223372036854775808", false},
    {"numbers", R"({"maximum": 0})", "18446744073709551615", false},
    {"numbers", R"({"multipleOf": 0.01})", "0.07", true},
    {"numbers", R"({"multipleOf": 2})", "7", false},
    {"numbers", R"({"minimum": 5})", R"("1")", true},
    {"strings", R"({"minLength": 2})", "\"\xC3\xA9\"", false},
    {"strings", R"({"maxLength": 2})", "\"\xF0\x9F\x98\x80\xC3\xA9\"", true},
    {"strings", R"({"pattern": "b+"})", R"("abbc")", true},
    {"strings", R"({"pattern": "^b"})", R"("ab")", false},
    {"strings", R"({"pattern": "[^\\W\\d_]"})", "\"\xC3\xA9\"", true},
    {"strings", R"({"pattern": "(?a)^\\w+$"})", "\"\xC3\xA9\"", false},
    {"strings", R"({"format": "email"})", R"("not an address")", true},
    {"arrays", R"({"prefixItems": [{"type": "integer"}], "items": {"type": "string"}})", R"([1, "a", "b"])", true},
    {"arrays", R"({"prefixItems": [{"type": "integer"}], "items": {"type": "string"}})", R"([1, 2])", false},
    {"arrays", R"({"prefixItems": [true], "items": false})", "[1, 2]", false},
    {"arrays", R"({"minItems": 1, "maxItems": 2})", "[]", false},
    {"arrays", R"({"uniqueItems": true})", R"([1, 1.0])", false},
    {"arrays", R"({"uniqueItems": true})", R"([{"a": 1, "b": 2}, {"b": 2, "a": 1}])", false},
    {"arrays", R"({"uniqueItems": true})", R"([1, true])", true},
    {"contains", R"({"contains": {"type": "string"}})", R"([1, "a"])", true},
    {"contains", R"({"contains": {"type": "string"}})", R"([1, 2])", false},
    {"contains", R"({"contains": {"type": "string"}, "minContains": 2})", R"(["a", 1])", false},
    {"contains", R"({"contains": {"type": "string"}, "maxContains": 1})", R"(["a", "b"])", false},
    {"contains", R"({"contains": {"type": "string"}, "minContains": 0})", "[]", true},
    {"objects", R"({"required": ["a"], "minProperties": 1, "maxProperties": 1})", R"({"a": null})", true},
    {"objects", R"({"required": ["a"]})", R"({"b": 1})", false},
    {"objects", R"({"dependentRequired": {"a": ["b"]}})", R"({"a": 1})", false},
    {"objects", R"({"dependentSchemas": {"a": {"required": ["b"]}}})", R"({"c": 1})", true},
    {"objects", R"({"propertyNames": {"maxLength": 1}})", R"({"ab": 1})", false},
    {"objects", R"({"properties": {"a": {"type": "string"}}, "patternProperties": {"^x": {"type": "integer"}},
                   "additionalProperties": false})", R"({"a": "s", "x1": 1})", true},
    {"objects", R"({"properties": {"a": {"type": "string"}}, "patternProperties": {"^x": {"type": "integer"}},
                   "additionalProperties": false})", R"({"a": "s", "y": 1})", false},
    {"objects", R"({"patternProperties": {"^x": {"type": "integer"}}})", R"({"ax": "s", "x": "t"})", false},
    {"objects", R"({"additionalProperties": {"type": "boolean"}})", R"({"a": true, "b": 1})", false},
    {"combinators", R"({"allOf": [{"minimum": 1}, {"maximum": 2}]})", "3", false},
    {"combinators", R"({"anyOf": [{"type": "string"}, {"minimum": 2}]})", "1", false},
    {"combinators", R"({"oneOf": [{"minimum": 1}, {"maximum": 2}]})", "1.5", false},
    {"combinators", R"({"oneOf": [{"minimum": 1}, {"maximum": 2}]})", "3", true},
    {"combinators", R"({"not": {"type": "null"}})", "null", false},
    {"conditionals", R"({"if": {"minimum": 10}, "then": {"multipleOf": 2}, "else": {"maximum": 3}})", "12", true},
    {"conditionals", R"({"if": {"minimum": 10}, "then": {"multipleOf": 2}, "else": {"maximum": 3}})", "11", false},
    {"conditionals", R"({"if": {"minimum": 10}, "then": {"multipleOf": 2}, "else": {"maximum": 3}})", "4", false},
    {"conditionals", R"({"then": false})", "1", true},
    {"$ref", R"({"$defs": {"n": {"type": "integer"}}, "properties": {"a": {"$ref": "#/$defs/n"}}})", R"({"a": "x"})", false},
    {"$ref", R"({"$defs": {"a/b~c": {"type": "integer"}}, "$ref": "#/$defs/a~1b~0c"})", "1", true},
    {"$ref", R"({"$defs": {"%": {"type": "integer"}}, "$ref": "#/$defs/%25"})", "\"x\"", false},
    {"$ref", R"({"$ref": "#/$defs/n", "maximum": 5, "$defs": {"n": {"minimum": 1}}})", "7", false},
    {"$ref", R"({"$id": "https://example.com/root", "$defs": {"n": {"$id": "item", "type": "string"}},
                "items": {"$ref": "item"}})", R"(["a", 1])", false},
    {"$ref", R"({"$defs": {"n": {"$anchor": "num", "type": "number"}}, "$ref": "#num"})", "\"x\"", false},
    {"$ref", R"({"$defs": {"tree": {"type": "object", "properties": {"kids": {"type": "array",
                "items": {"$ref": "#/$defs/tree"}}}, "required": ["kids"]}}, "$ref": "#/$defs/tree"})",
     R"({"kids": [{"kids": []}, {"kids": [{}]}]})", false},
    {"$ref", R"({"$ref": "https://json-schema.org/draft/2020-12/schema"})", R"({"minLength": -1})", false},
    {"$ref", R"({"$ref": "https://json-schema.org/draft/2020-12/schema"})", R"({"minLength": 1})", true},
    {"$dynamicRef", R"({"$id": "https://example.com/strict", "$dynamicAnchor": "node", "$ref": "list",
                       "unevaluatedProperties": false, "$defs": {"list": {"$id": "list", "$dynamicAnchor": "node",
                       "type": "object", "properties": {"next": {"$dynamicRef": "#node"}, "v": true}}}})",
     R"({"v": 1, "next": {"v": 2, "extra": 3}})", false},
    {"$dynamicRef", R"({"$id": "https://example.com/strict", "$dynamicAnchor": "node", "$ref": "list",
                       "unevaluatedProperties": false, "$defs": {"list": {"$id": "list", "$dynamicAnchor": "node",
                       "type": "object", "properties": {"next": {"$dynamicRef": "#node"}, "v": true}}}})",
     R"({"v": 1, "next": {"v": 2}})", true},
    {"unevaluated", R"({"allOf": [{"properties": {"a": true}}], "unevaluatedProperties": false})", R"({"a": 1})", true},
    {"unevaluated", R"({"allOf": [{"properties": {"a": true}}], "unevaluatedProperties": false})", R"({"a": 1, "b": 2})",
     false},
    {"unevaluated", R"({"anyOf": [{"properties": {"a": true}, "required": ["a"]}, {"properties": {"b": true},
                       "required": ["b"]}], "unevaluatedProperties": false})", R"({"a": 1, "b": 2})", true},
    {"unevaluated", R"({"oneOf": [{"properties": {"a": true}, "required": ["a"]}, {"required": ["c"]}],
                       "unevaluatedProperties": false})", R"({"a": 1, "b": 2})", false},
    {"unevaluated", R"({"not": {"not": {"properties": {"a": true}}}, "unevaluatedProperties": false})", R"({"a": 1})",
     false},
    {"unevaluated", R"({"if": {"properties": {"a": {"const": 1}}}, "then": {"properties": {"b": true}},
                       "unevaluatedProperties": false})", R"({"a": 1, "b": 2})", true},
    {"unevaluated", R"({"if": {"properties": {"a": {"const": 1}}}, "then": {"properties": {"b": true}},
                       "unevaluatedProperties": false})", R"({"a": 2, "b": 2})", false},
    {"unevaluated", R"({"properties": {"a": {"type": "string"}}, "unevaluatedProperties": {"type": "integer"}})",
     R"({"a": "x", "b": 1})", true},
    {"unevaluated", R"({"allOf": [{"unevaluatedProperties": true}], "properties": {"a": true},
                       "unevaluatedProperties": false})", R"({"b": 1})", true},
    {"unevaluated", R"({"properties": {"n": {"properties": {"a": true}}}, "unevaluatedProperties": false})",
     R"({"n": {"a": 1, "z": 2}})", true},
    {"unevaluated", R"({"prefixItems": [true], "unevaluatedItems": false})", "[1, 2]", false},
    {"unevaluated", R"({"allOf": [{"prefixItems": [true, true]}], "unevaluatedItems": false})", "[1, 2]", true},
    {"unevaluated", R"({"contains": {"type": "string"}, "unevaluatedItems": {"type": "integer"}})", R"(["a", 1])", true},
    {"unevaluated", R"({"contains": {"type": "string"}, "unevaluatedItems": {"type": "integer"}})", R"(["a", null])",
     false},
    {"unevaluated", R"({"items": true, "unevaluatedItems": false})", "[1, 2]", true},
    {"unevaluated", R"({"$ref": "#/$defs/a", "unevaluatedProperties": false, "$defs": {"a": {"properties": {"x": true}}}})",
     R"({"x": 1})", true},
};

TEST(SchemaValidator, FollowsDraft2020Keywords) {
  for (const Case& c : CASES) {
    const SchemaValidator validator(j(c.schema));
    const Json instance = j(c.instance);
    EXPECT_EQ(validator.is_valid(instance), c.valid) << c.group << ": " << c.schema << " on " << c.instance;
    EXPECT_EQ(validator.errors(instance).empty(), c.valid) << c.group << ": " << c.schema << " on " << c.instance;
  }
}

TEST(SchemaValidator, ErrorsSayWhereWhichKeywordAndWhat) {
  const SchemaValidator validator(j(R"({"type": "object", "properties": {"name": {"type": "string"},
      "tags": {"type": "array", "items": {"$ref": "#/$defs/tag"}}}, "required": ["name", "size"],
      "additionalProperties": false, "$defs": {"tag": {"minLength": 2}}})"));
  const auto errors = validator.errors(j(R"({"name": 5, "tags": ["ok", "x"], "extra/field": true})"));
  std::vector<std::string> seen;
  for (const auto& error : errors)
    seen.push_back(error.instance_location + " " + error.keyword + " " + error.keyword_location + " | " + error.message);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      " additionalProperties /additionalProperties | Additional properties are not allowed "
                      "('extra/field' was unexpected)",
                      " required /required | 'size' is a required property",
                      "/name type /properties/name/type | 5 is not of type 'string'",
                      "/tags/1 minLength /properties/tags/items/$ref/minLength | 'x' is too short",
                  }));
}

TEST(SchemaValidator, RefusesSchemasThatAreNotJsonSchema) {
  const char* refused[] = {
      R"({"type": "object", "properties": {"n": {"type": "string", "minLength": -1}}})",
      R"({"type": "strin"})",
      R"({"required": "name"})",
      R"({"properties": {"a": 5}})",
      R"({"pattern": "("})",                        // does not compile
      R"({"patternProperties": {"[": {}}})",        // does not compile
      R"({"pattern": "\\p{L}"})",                   // Python's re has no \p
      R"({"$ref": "#/$defs/missing"})",             // points at nothing
      R"({"$ref": "http://127.0.0.1:9/schema"})",   // would need a fetch
      R"({"$schema": "https://example.com/s", "$ref": "https://example.com/other#/x"})",
      "5",
  };
  for (const char* text : refused) EXPECT_THROW(SchemaValidator{j(text)}, SchemaError) << text;
  try {
    SchemaValidator{j(R"({"$ref": "http://127.0.0.1:9/schema"})")};
  } catch (const SchemaError& error) {
    EXPECT_NE(std::string(error.what()).find("no address is fetched"), std::string::npos) << error.what();
  }
  EXPECT_NO_THROW(SchemaValidator{j(R"({"$schema": "https://json-schema.org/draft/2020-12/schema", "type": "object"})")});
}

TEST(SchemaValidator, HostileSchemasEndWithAClearAnswer) {
  // A pattern that backtracks without end stops at the match limit.
  const SchemaValidator catastrophic(j(R"({"pattern": "^(a+)+$"})"));
  const auto errors = catastrophic.errors(Json(std::string(4096, 'a') + "!"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].keyword, "pattern");
  EXPECT_NE(errors[0].message.find("match limit"), std::string::npos) << errors[0].message;

  // A reference that only ever refers to itself ends at the depth bound.
  const SchemaValidator cycle(j(R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})"));
  EXPECT_FALSE(cycle.is_valid(Json(1)));
  ASSERT_FALSE(cycle.errors(Json(1)).empty());

  // A schema nested 10,000 deep is refused before anything walks it.
  Json deep = Json::object();
  Json* inner = &deep;
  for (int i = 0; i < 10000; ++i) inner = &((*inner)["not"] = Json::object());
  EXPECT_THROW(SchemaValidator{deep}, SchemaError);

  // The bounds hold in every build, whatever its frames cost: a schema nested
  // as deep as allowed is built and checks an instance, whichever keyword
  // nests it, and one level more is refused with its message.
  const auto nested = [](const std::string& how, int levels) {
    Json root = Json::object();
    Json* at = &root;
    const int step = how == "not" || how == "items" || how == "additionalProperties" ? 1 : 2;
    for (int depth = 1; depth + step <= levels; depth += step) {
      if (how == "properties") at = &((*at)["properties"]["a"] = Json::object());
      else if (how == "anyOf" || how == "allOf") at = &(((*at)[how] = Json::array({Json::object()}))[0]);
      else at = &((*at)[how] = Json::object());
    }
    (*at)["type"] = "object";
    return root;
  };
  for (const char* how : {"not", "items", "additionalProperties", "properties", "anyOf", "allOf"}) {
    std::optional<SchemaValidator> built;
    ASSERT_NO_THROW(built.emplace(nested(how, 40))) << how;
    EXPECT_NO_THROW(built->errors(Json(1))) << how;
  }
  try {
    SchemaValidator{nested("not", 41)};
    ADD_FAILURE() << "a schema one level past the bound was built";
  } catch (const SchemaError& refused) {
    EXPECT_NE(std::string(refused.what()).find("the schema nests deeper than 40 levels"), std::string::npos)
        << refused.what();
  }

  // An instance deeper than a recursive schema may follow ends with an error.
  const SchemaValidator lists(j(R"({"$defs": {"t": {"type": "array", "items": {"$ref": "#/$defs/t"}}},
                                    "$ref": "#/$defs/t"})"));
  Json instance = Json::array();
  for (int i = 0; i < 500; ++i) instance = Json::array({instance});
  EXPECT_FALSE(lists.is_valid(instance));
  ASSERT_FALSE(lists.errors(instance).empty());
  EXPECT_EQ(lists.errors(instance).front().keyword, "$ref");
}

// Python's jsonschema, at test time only, judges a generated corpus: both must
// agree on validity and on each error's location and keyword.
TEST(SchemaValidator, AgreesWithPythonJsonschema) {
  const std::string command = "/usr/bin/python3 " KS_FIXTURES_DIR "/schema/oracle.py 20261227 600";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[65536];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  ASSERT_EQ(::pclose(pipe), 0) << "python3-jsonschema is needed: scripts/install-deps installs it";
  std::size_t start = 0, cases = 0, invalid = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    const Json line = ks_sdk::read_json(std::string_view(output).substr(start, end - start));
    start = end + 1;
    ++cases;
    const SchemaValidator validator(line["schema"]);
    std::vector<Json> ours;
    for (const auto& error : validator.errors(line["instance"]))
      ours.push_back(Json::array({error.instance_location, error.keyword}));
    std::sort(ours.begin(), ours.end());
    const Json expected = line["errors"];
    EXPECT_EQ(Json(ours), expected) << "schema " << line["schema"].dump() << "\ninstance " << line["instance"].dump();
    EXPECT_EQ(validator.is_valid(line["instance"]), expected.empty()) << line.dump();
    if (!expected.empty()) ++invalid;
  }
  EXPECT_EQ(cases, 2400u);
  // The corpus holds both answers in number.
  EXPECT_GT(invalid, cases / 5);
  EXPECT_LT(invalid, cases - cases / 5);
}

}  // namespace
