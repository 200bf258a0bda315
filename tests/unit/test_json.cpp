#include "ks_sdk/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using ks_sdk::Json;
using ks_sdk::JsonError;
using ks_sdk::read_json;

TEST(JsonReader, KeepsKeyOrderAndValues) {
  const Json value = read_json(R"({"b": 1, "a": [true, null, 2.5, "x"]})");
  EXPECT_EQ(ks_sdk::write_json(value), R"({"b":1,"a":[true,null,2.5,"x"]})");
}

TEST(JsonReader, RefusesWhatOutsideInputMustNotCarry) {
  const char* refused[] = {
      "\xEF\xBB\xBF{}",           // byte-order mark
      R"({"a": 1, "a": 2})",      // duplicate key
      "NaN", "[Infinity]",        // non-finite words
      "1e999",                    // overflows a double
      "123456789012345678901234", // beyond 64 bits
      "[1] 2",                    // bytes after the value
      "{\"a\": ",                 // truncated
  };
  for (const char* text : refused) EXPECT_THROW(read_json(text), JsonError) << text;
}

TEST(JsonReader, DepthLimitAndOptions) {
  std::string deep(65, '[');
  deep += std::string(65, ']');
  EXPECT_THROW(read_json(deep), JsonError);
  EXPECT_NO_THROW(read_json(deep, {.max_depth = 65}));
  EXPECT_EQ(read_json("\xEF\xBB\xBF[]", {.skip_bom = true}), Json::array());
  EXPECT_EQ(read_json(R"({"a":1,"a":2})", {.allow_duplicate_keys = true})["a"], 2);
}

TEST(JsonWriter, RefusesInvalidUtf8) { EXPECT_THROW(ks_sdk::write_json(Json("\xff")), JsonError); }

}  // namespace

namespace {

TEST(JsonWriter, PythonFormMatchesJsonDumps) {
  const ks_sdk::Json value = ks_sdk::read_json(R"({"b": [1, 2.5, 1e-05, true, null], "a": "caf\u00e9 \ud83d\ude00\n\u0001"})");
  EXPECT_EQ(ks_sdk::write_json_python(value),
            R"({"b": [1, 2.5, 1e-05, true, null], "a": "caf\u00e9 \ud83d\ude00\n\u0001"})");
  EXPECT_EQ(ks_sdk::write_json_python(value, false), "{\"b\": [1, 2.5, 1e-05, true, null], \"a\": \"caf\xc3\xa9 \xf0\x9f\x98\x80\\n\\u0001\"}");
  EXPECT_EQ(ks_sdk::write_json_python(ks_sdk::Json(1.0)), "1.0");
  EXPECT_THROW(ks_sdk::write_json_python(ks_sdk::Json(std::nan(""))), ks_sdk::JsonError);
}

}  // namespace
