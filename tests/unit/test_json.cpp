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

#include <stdio.h>

#include <fstream>

#include "temp_folder.hpp"

namespace {

// What /usr/bin/python3 writes for each value with json.dumps(indent=2),
// values given one per line in compact form, answers separated by NUL.
std::vector<std::string> python_indented(const std::vector<ks_sdk::Json>& values, bool ensure_ascii) {
  ks_test::TempFolder folder("json");
  const auto input = folder / "values.jsonl";
  {
    std::ofstream out(input, std::ios::binary);
    for (const auto& value : values) out << ks_sdk::write_json(value) << '\n';
  }
  const std::string command = std::string("/usr/bin/python3 -c 'import json,sys\n"
                                          "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
                                          "  sys.stdout.buffer.write(json.dumps(json.loads(line), indent=2, ensure_ascii=") +
                              (ensure_ascii ? "True" : "False") +
                              ").encode(\"utf-8\", \"surrogatepass\") + b\"\\0\")' '" + input.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string all;
  char buffer[4096];
  std::size_t got = 0;
  while (pipe != nullptr && (got = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) all.append(buffer, got);
  if (pipe != nullptr) ::pclose(pipe);
  std::vector<std::string> answers;
  std::size_t start = 0;
  for (std::size_t at = all.find('\0'); at != std::string::npos; at = all.find('\0', start)) {
    answers.push_back(all.substr(start, at - start));
    start = at + 1;
  }
  return answers;
}

TEST(JsonWriter, IndentedFormMatchesPython) {
  const std::vector<ks_sdk::Json> values = {
      ks_sdk::read_json(R"({"floor": {}, "active": {}, "rejected": {}, "checked_at": null})"),
      ks_sdk::read_json(R"({"floor": {"yt-dlp": "2024.1.1"}, "active": {"yt-dlp": {"version": "2024.2.1",
          "folder": "3f9a02c1", "magic": "a70d0d0a"}}, "rejected": {"gallery-dl": {"1.2": {"kind": "broken",
          "reason": "caf\u00e9 \u2014 \"quoted\" \\ back/slash", "at": "2025-01-01T00:00:00Z"}}},
          "checked_at": "2025-01-02T03:04:05Z"})"),
      ks_sdk::read_json(R"({"astral \ud83d\ude00": ["\ud834\udd1e", [], {}, [1, [2, {"x": [true, false]}]]],
          "controls": "\u0001\b\f\n\r\t\u007f\u0080\uffff"})"),
      ks_sdk::read_json(R"([1, -2, 2.5, 1e-05, 1e+300, 12345678901234567890, null, "\u65e5\u672c"])"),
      ks_sdk::Json("plain"),
      ks_sdk::Json::array(),
      ks_sdk::Json::object(),
  };
  for (const bool ensure_ascii : {true, false}) {
    const auto expected = python_indented(values, ensure_ascii);
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
      EXPECT_EQ(ks_sdk::write_json_python_indented(values[i], 2, ensure_ascii), expected[i]) << i;
  }
  EXPECT_EQ(ks_sdk::write_json_python_indented(ks_sdk::read_json(R"({"a": [1, {}]})"), 2),
            "{\n  \"a\": [\n    1,\n    {}\n  ]\n}");
}

}  // namespace
