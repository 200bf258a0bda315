/*
 * Feeds JSON texts through read_json and checks what write_json, write_json_python and
 * write_json_python_indented give back, so many cases test reading and writing at once. Expected
 * answers come from literals, from nlohmann's ordered map, or from a Python interpreter that is
 * handed the same inputs through a temporary folder and answers through a pipe. Those
 * Python-backed tests match answers to inputs purely by position, so the separators and the
 * one-answer-per-input rule matter. The later tests turn to the object type itself: member order,
 * its hash table, and a member hash whose key differs between processes.
 */
#include "ks_sdk/json.hpp"

#include <gtest/gtest.h>

#include "ks_sdk/big_integer.hpp"
#include "ks_sdk/i18n.hpp"
#include "ks_sdk/pytext.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>

#include "temp_folder.hpp"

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
  // The default options apply here. The byte-order mark, the repeated key and the long integer are
  // refused only until skip_bom, allow_duplicate_keys or keep_big_integers is set, as other tests
  // do.
  for (const char* text : refused) EXPECT_THROW(read_json(text), JsonError) << text;
}

TEST(JsonReader, DepthLimitAndOptions) {
  // Sixty-five nested arrays exceed the default limit but pass with max_depth 65, so a depth equal
  // to the limit is still allowed.
  std::string deep(65, '[');
  deep += std::string(65, ']');
  EXPECT_THROW(read_json(deep), JsonError);
  EXPECT_NO_THROW(read_json(deep, {.max_depth = 65}));
  EXPECT_EQ(read_json("\xEF\xBB\xBF[]", {.skip_bom = true}), Json::array());
  EXPECT_EQ(read_json(R"({"a":1,"a":2})", {.allow_duplicate_keys = true})["a"], 2);
}

// Whoever reads a kept integer as text sees its digits, as Python's str()
// and repr() show an int.
TEST(JsonReader, AKeptIntegerReadsAsItsDigits) {
  const Json value = read_json(R"([123456789012345678901234, {"v": -99999999999999999999}])",
                               {.keep_big_integers = true});
  EXPECT_EQ(ks_sdk::big_integer_digits(value[0]), "123456789012345678901234");
  // A string made of digits is not a kept integer, so the lookup gives nullopt rather than "123".
  EXPECT_EQ(ks_sdk::big_integer_digits(Json("123")), std::nullopt);
  EXPECT_EQ(ks_sdk::pytext::repr(value), "[123456789012345678901234, {'v': -99999999999999999999}]");
  EXPECT_EQ(ks_sdk::i18n::str_form(value[0]), "123456789012345678901234");
  // fill takes the object's member v for the placeholder {v}, and the kept integer goes in as bare
  // digits without quotes.
  EXPECT_EQ(ks_sdk::i18n::fill("App {v}", value[1]), "App -99999999999999999999");
}

// Objects of a few members and of many are read alike: order kept, a repeated
// name found wherever it comes, and with duplicates allowed the first place
// taking the last value.
TEST(JsonReader, ObjectsOfManyMembers) {
  for (const int members : {3, 15, 16, 17, 5000}) {
    std::string text = "{";
    Json expected = Json::object();
    for (int k = members - 1; k >= 0; --k) {
      // Since 7 shares no factor with any of the sizes, k * 7 % members yields each name exactly
      // once, out of numeric order. With 15 members the text begins k8, k1, k9. A size divisible
      // by 7 would repeat names and make the plain read below throw.
      const std::string key = "k" + std::to_string(k * 7 % members);
      // k counts down to 0, so the member for k == 0 is the last one and takes no comma.
      text += "\"" + key + "\":" + std::to_string(k) + (k > 0 ? "," : "");
      expected[key] = k;
    }
    // text itself stays without its closing brace, which lets the loop below append one more
    // member to it.
    const Json read = read_json(text + "}");
    EXPECT_EQ(ks_sdk::write_json(read), ks_sdk::write_json(expected)) << members;
    // Repeats the first, the middle and the last name in turn; with 3 members these are positions
    // 0, 1 and 2.
    for (const std::size_t repeated : {std::size_t{0}, static_cast<std::size_t>(members) / 2,
                                       static_cast<std::size_t>(members) - 1}) {
      const std::string name = std::next(expected.begin(), repeated).key();
      const std::string twice = text + ",\"" + name + "\":\"last\"}";
      EXPECT_THROW(read_json(twice), JsonError) << members << " " << name;
      const Json kept = read_json(twice, {.allow_duplicate_keys = true});
      ASSERT_EQ(kept.size(), static_cast<std::size_t>(members));
      // The repeated name adds no member and does not move: it stays at its first position and
      // only its value becomes "last".
      EXPECT_EQ(std::next(kept.begin(), repeated).key(), name);
      EXPECT_EQ(kept[name], "last");
    }
  }
}

TEST(JsonReader, KeepsAnIntegerBeyond64BitsExactlyWhenAsked) {
  const Json value = read_json(R"({"id": 123456789012345678901234, "n": [-99999999999999999999, 7]})",
                               {.keep_big_integers = true});
  // is_big_integer looks at the one value it is given, while holds_big_integer also searches
  // inside arrays and objects.
  EXPECT_TRUE(ks_sdk::is_big_integer(value["id"]));
  EXPECT_TRUE(ks_sdk::is_big_integer(value["n"][0]));
  // The option changes nothing for integers that fit: 7 stays an ordinary number although its
  // neighbour in the same array is kept as digits.
  EXPECT_FALSE(ks_sdk::is_big_integer(value["n"][1]));
  EXPECT_FALSE(ks_sdk::is_big_integer(Json("123")));
  EXPECT_TRUE(ks_sdk::holds_big_integer(value));
  EXPECT_FALSE(ks_sdk::holds_big_integer(value["n"][1]));
  // Every writer gives the digits back as they came.
  EXPECT_EQ(ks_sdk::write_json(value), R"({"id":123456789012345678901234,"n":[-99999999999999999999,7]})");
  EXPECT_EQ(ks_sdk::write_json_python(value), R"({"id": 123456789012345678901234, "n": [-99999999999999999999, 7]})");
  // The kept integer is copied into a new array first, so its mark has to survive being moved
  // between values.
  EXPECT_EQ(ks_sdk::write_json_python_indented(Json::array({value["id"]}), 1), "[\n 123456789012345678901234\n]");
  // A text never reads as one.
  EXPECT_FALSE(ks_sdk::holds_big_integer(read_json(R"(["123456789012345678901234"])", {.keep_big_integers = true})));
}

// The byte 0xff never occurs in UTF-8. A string built in code has not passed through the reader,
// so the writer has to check the bytes itself.
TEST(JsonWriter, RefusesInvalidUtf8) { EXPECT_THROW(ks_sdk::write_json(Json("\xff")), JsonError); }

}  // namespace

namespace {

TEST(JsonWriter, PythonFormMatchesJsonDumps) {
  const ks_sdk::Json value = ks_sdk::read_json(R"({"b": [1, 2.5, 1e-05, true, null], "a": "caf\u00e9 \ud83d\ude00\n\u0001"})");
  EXPECT_EQ(ks_sdk::write_json_python(value),
            R"({"b": [1, 2.5, 1e-05, true, null], "a": "caf\u00e9 \ud83d\ude00\n\u0001"})");
  // With the second argument false, characters beyond ASCII come out as UTF-8 bytes, yet the
  // newline and U+0001 stay escaped because JSON forbids raw control characters in strings.
  EXPECT_EQ(ks_sdk::write_json_python(value, false), "{\"b\": [1, 2.5, 1e-05, true, null], \"a\": \"caf\xc3\xa9 \xf0\x9f\x98\x80\\n\\u0001\"}");
  // A whole-numbered double keeps its ".0", so that it reads back as a float and not as an
  // integer.
  EXPECT_EQ(ks_sdk::write_json_python(ks_sdk::Json(1.0)), "1.0");
  // The reader refuses the word NaN, but code can still build such a value, so the writer throws
  // on it as well.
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
    // The inner scope closes the stream, which flushes the file before Python opens it.
    std::ofstream out(input, std::ios::binary);
    // write_json escapes newlines inside strings, so each value takes exactly one line and Python
    // can read the file line by line.
    for (const auto& value : values) out << ks_sdk::write_json(value) << '\n';
  }
  // The script sits in single quotes for the shell, so its own strings use double quotes. NUL can
  // separate the answers because json.dumps escapes U+0000 in strings; a newline could not, since
  // indented output is full of them. surrogatepass lets Python encode a lone surrogate instead of
  // failing on it.
  const std::string command = std::string("/usr/bin/python3 -c 'import json,sys\n"
                                          "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
                                          "  sys.stdout.buffer.write(json.dumps(json.loads(line), indent=2, ensure_ascii=") +
                              (ensure_ascii ? "True" : "False") +
                              ").encode(\"utf-8\", \"surrogatepass\") + b\"\\0\")' '" + input.string() + "'";
  // If the pipe does not open, the result stays empty and the caller's check on the number of
  // answers fails.
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string all;
  char buffer[4096];
  std::size_t got = 0;
  while (pipe != nullptr && (got = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) all.append(buffer, got);
  if (pipe != nullptr) ::pclose(pipe);
  std::vector<std::string> answers;
  std::size_t start = 0;
  // Each answer ends with a NUL, so anything after the last one is dropped: "[]" NUL "{}" NUL
  // gives the two answers "[]" and "{}".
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
    // Stops the test here when Python gave too few answers, because the loop below indexes
    // expected by the position of the value.
    ASSERT_EQ(expected.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
      EXPECT_EQ(ks_sdk::write_json_python_indented(values[i], 2, ensure_ascii), expected[i]) << i;
  }
  // Needs no Python: a filled array opens one line per element, while an empty object stays "{}"
  // on its line.
  EXPECT_EQ(ks_sdk::write_json_python_indented(ks_sdk::read_json(R"({"a": [1, {}]})"), 2),
            "{\n  \"a\": [\n    1,\n    {}\n  ]\n}");
}

}  // namespace

// ---- lone surrogates ---------------------------------------------------------------

namespace {

using ks_sdk::LoneSurrogates;

TEST(JsonReader, LoneSurrogatesByMode) {
  struct Case {
    const char* text;
    // What each mode reads, written back with write_json_python; null: refused.
    const char* refused;
    const char* replaced;
    const char* kept;
  };
  // Covers a high half alone, a low half first, a proper pair, two high halves, the halves in the
  // wrong order, an escaped backslash that merely looks like a surrogate escape, and a surrogate
  // in a member name. The proper pair and the escaped backslash read alike in every mode.
  const Case cases[] = {
      {R"("\ud800")", nullptr, "\"\\ufffd\"", "\"\\ud800\""},
      {R"("\udc00x")", nullptr, "\"\\ufffdx\"", "\"\\udc00x\""},
      {R"("\ud83d\ude00")", "\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\""},
      {R"("\ud800\ud800")", nullptr, "\"\\ufffd\\ufffd\"", "\"\\ud800\\ud800\""},
      {R"("\udc00\ud800")", nullptr, "\"\\ufffd\\ufffd\"", "\"\\udc00\\ud800\""},
      {R"("\\ud800")", "\"\\\\ud800\"", "\"\\\\ud800\"", "\"\\\\ud800\""},
      {R"({"\udfff": 1})", nullptr, "{\"\\ufffd\": 1}", "{\"\\udfff\": 1}"},
  };
  for (const Case& c : cases) {
    const std::pair<LoneSurrogates, const char*> modes[] = {
        {LoneSurrogates::refuse, c.refused}, {LoneSurrogates::replace, c.replaced}, {LoneSurrogates::keep, c.kept}};
    for (const auto& [mode, expected] : modes) {
      // A null expectation means the read must throw, so there is no value to write back and the
      // remaining checks are skipped.
      if (!expected) {
        EXPECT_THROW(read_json(c.text, {.lone_surrogates = mode}), JsonError) << c.text;
        continue;
      }
      const Json value = read_json(c.text, {.lone_surrogates = mode});
      EXPECT_EQ(ks_sdk::write_json_python(value), expected) << c.text << " mode " << static_cast<int>(mode);
      // A surrogate remains only in keep mode, and only for texts that refuse mode rejects. The
      // proper pair has a non-null refused entry, so it must report false even in keep mode.
      EXPECT_EQ(ks_sdk::holds_lone_surrogate(value), mode == LoneSurrogates::keep && !c.refused) << c.text;
    }
  }
  EXPECT_EQ(read_json(R"("\ud800")", {.lone_surrogates = LoneSurrogates::replace}), Json("\xEF\xBF\xBD"));
}

TEST(JsonWriter, EveryWriterEscapesAKeptSurrogate) {
  const Json value = read_json(R"({"k\udc00": ["a\ud800b", "\u00e9"]})", {.lone_surrogates = LoneSurrogates::keep});
  // A kept surrogate is stored as the three bytes its code point would take in UTF-8, U+DC00 as ED
  // B0 80, so a lookup by name must use those bytes.
  const std::string& text = value["k\xED\xB0\x80"][0].get_ref<const std::string&>();
  // The literal is split because \x80b would be read as a single, longer hex escape.
  EXPECT_EQ(text, "a\xED\xA0\x80" "b");
  // Positions count bytes: "a" is at 0 and the surrogate starts at 1. A search from 2 begins
  // inside its three bytes and finds nothing.
  EXPECT_EQ(ks_sdk::find_lone_surrogate(text), 1u);
  EXPECT_EQ(ks_sdk::find_lone_surrogate(text, 2), std::string_view::npos);
  EXPECT_EQ(ks_sdk::find_lone_surrogate("\xED\x9F\xBF"), std::string_view::npos);  // U+D7FF is no surrogate
  // The two characters are treated apart: é goes out as UTF-8, but the surrogate must be escaped,
  // as its stored bytes are not valid UTF-8.
  EXPECT_EQ(ks_sdk::write_json(value), "{\"k\\udc00\":[\"a\\ud800b\",\"\xC3\xA9\"]}");
  EXPECT_EQ(ks_sdk::write_json_python(value), R"({"k\udc00": ["a\ud800b", "\u00e9"]})");
  EXPECT_EQ(ks_sdk::write_json_python(value, false), "{\"k\\udc00\": [\"a\\ud800b\", \"\xC3\xA9\"]}");
  // A kept surrogate does not make other bad bytes writable.
  EXPECT_THROW(ks_sdk::write_json(Json::array({"\xED\xA0\x80", "\xff"})), JsonError);
}

// Python's json module reads each text as well: both must accept the same
// texts and read the same values. The rules Python does not share (NaN words,
// integers beyond 64 bits, duplicate keys) are told to it in the script.
TEST(JsonReader, AgreesWithPythonOverGeneratedAndMutatedTexts) {
  // The fixed seed gives the same sequence of random numbers on every run, so a disagreement can
  // be reproduced.
  std::mt19937 random(20261227);
  // Gives 0 to n - 1; n must be above 0.
  auto pick = [&](int n) { return static_cast<int>(random() % n); };
  const char* pieces[] = {"a", "\\u00e9", "\\ud800", "\\udc00", "\\ud83d\\ude00", "\xC3\xA9", "\xF0\x9F\x98\x80",
                          "\\n", "\\\"", "\\\\", "\\/", "\\u0000", " ", "\\uD834\\uDD1E", "\\ud800\\u0041"};
  // Several entries sit right at the integer limits, such as 2^63 - 1 and 2^63, 2^64 - 1 and 2^64,
  // -2^63 and the integer below it. 1E400 overflows a double.
  const char* numbers[] = {"0", "-0", "1.5", "-0.0", "1e-05", "1E400", "9223372036854775807", "9223372036854775808",
                           "18446744073709551615", "18446744073709551616", "-9223372036854775808",
                           "-9223372036854775809", "2.5e+3", "123456789.125", "1e16", "0.1"};
  std::function<std::string(int)> generate = [&](int depth) -> std::string {
    // Beyond depth 4 only kinds 0 to 4 are drawn, which are scalars, so the recursion ends: at
    // most five containers nest inside each other.
    const int kind = depth > 4 ? pick(5) : pick(7);
    switch (kind) {
      case 0: return "null";
      case 1: return pick(2) ? "true" : "false";
      case 2: return numbers[pick(std::size(numbers))];
      case 3: case 4: {
        std::string s = "\"";
        for (int n = pick(4); n > 0; --n) s += pieces[pick(std::size(pieces))];
        return s + "\"";
      }
      case 5: {
        std::string s = "[";
        // n counts down, so a comma follows every element but the last, for which n is 1.
        for (int n = pick(4); n > 0; --n) s += generate(depth + 1) + (n > 1 ? (pick(2) ? ", " : ",") : "");
        return s + "]";
      }
      default: {
        std::string s = "{";
        // Names come from just the first three pieces, so objects with repeated names turn up
        // often and test the duplicate rule on both sides.
        for (int n = pick(4); n > 0; --n)
          s += "\"" + std::string(pieces[pick(3)]) + "\" : " + generate(depth + 1) + (n > 1 ? "," : "");
        return s + "}";
      }
    }
  };
  const char noise[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '1', 'e', '-', ' ', '\n', '\x01', '\xff', '\xed', 'u'};
  std::vector<std::string> texts;
  for (int n = 0; n < 3000; ++n) {
    std::string text = generate(0);
    // Even-numbered texts stay as generated; odd ones get one byte erased, inserted or
    // overwritten. The emptiness check protects the modulo by the size.
    if (n % 2 && !text.empty()) {
      const std::size_t at = random() % text.size();
      switch (pick(3)) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, noise[pick(std::size(noise))]); break;
        default: text[at] = noise[pick(std::size(noise))];
      }
    }
    texts.push_back(text);
  }
  texts.insert(texts.end(), {"NaN", "[-Infinity]", "\xEF\xBB\xBF{}", "{\"a\":1,\"a\":2}", " 1 ", "\"\xED\xA0\x80\"", "01",
                             "1.", ".5", "+1", "[1,]", "\"\t\"", "tru", "nulls"});

  ks_test::TempFolder folder("ks-json");
  {
    // The texts may hold newlines and bytes that are not UTF-8, so each is written as hex on a
    // line of its own: [1] becomes 5b315d.
    std::ofstream out(folder / "texts");
    for (const std::string& text : texts) {
      // The byte must be unsigned: a negative char would widen to an int that prints as ffffffff
      // instead of ff.
      for (unsigned char c : text) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        out << hex;
      }
      out << '\n';
    }
  }
  // Bad UTF-8, bad JSON and the ValueErrors raised by the hooks all end in the same '!' line.
  // json.dumps without an indent writes no raw newline, so every text yields exactly one line of
  // output, which the comparison below relies on.
  const std::string script = R"(
import json, sys
def pairs(items):
    keys = [k for k, _ in items]
    if len(set(keys)) != len(keys): raise ValueError('duplicate')
    return dict(items)
def integer(text):
    value = int(text)
    if not -2**63 <= value < 2**64: raise ValueError('big')
    return value
def real(text):
    value = float(text)
    if value in (float('inf'), float('-inf')): raise ValueError('inf')
    return value
def constant(text): raise ValueError(text)
for line in open(sys.argv[1]):
    try:
        text = bytes.fromhex(line.strip()).decode('utf-8')
        value = json.loads(text, object_pairs_hook=pairs, parse_int=integer, parse_float=real, parse_constant=constant)
        print(json.dumps(value))
    except (ValueError, RecursionError):
        print('!')
)";
  {
    // The unnamed stream is destroyed at the end of the statement, so the script is complete on
    // disk before it is run.
    std::ofstream(folder / "check.py") << script;
  }
  const std::string command = "python3 " + (folder / "check.py").string() + " " + (folder / "texts").string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
  // An exception the script does not catch gives a non-zero exit status and fails the test before
  // any answers are compared.
  ASSERT_EQ(::pclose(pipe), 0);

  std::size_t line_start = 0;
  int accepted = 0;
  for (const std::string& text : texts) {
    // Answers are matched to texts by order alone, so a missing line ends the test.
    const std::size_t line_end = output.find('\n', line_start);
    ASSERT_NE(line_end, std::string::npos);
    const std::string python = output.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    // Stays "!" when our side throws JsonError, matching what the script prints for a refusal.
    std::string ours = "!";
    try {
      // Keep mode is needed here because Python's json module accepts lone surrogates and writes
      // them back as escapes.
      ours = ks_sdk::write_json_python(read_json(text, {.lone_surrogates = LoneSurrogates::keep}));
      ++accepted;
    } catch (const JsonError&) {
    }
    EXPECT_EQ(ours, python) << "text: " << text;
  }
  // The corpus exercises both sides of the line.
  EXPECT_GT(accepted, 1000);
  // With 3,014 texts in all, between 1,001 and 2,013 of them must be accepted.
  EXPECT_LT(accepted, static_cast<int>(texts.size()) - 1000);
}

}  // namespace

#include <cstdlib>
#include <map>
#include <set>

#include "colliding_keys.hpp"

namespace {

// Every way code changes an object gives what nlohmann's own ordered map
// gives: order of first insertion, the first of two alike names kept by
// emplace and insert, the last value by operator[] and update, erase closing
// the gap, and comparison member by member in order.
TEST(JsonMembers, ChangeAsNlohmannsOrderedMapDoes) {
  using Plain = nlohmann::ordered_json;
  // Applies the same generic change to our object and to nlohmann's, starting from an empty object
  // each time, and compares the dumped text, which shows order as well as values.
  const auto both = [](auto change) {
    Json hashed = Json::object();
    Plain plain = Plain::object();
    change(hashed);
    change(plain);
    EXPECT_EQ(hashed.dump(), plain.dump());
  };
  both([](auto& j) { j["b"] = 1, j["a"] = 2, j["b"] = 3; });
  both([](auto& j) { j.emplace("z", 1), j.emplace("y", 2), j.emplace("z", 9); });
  both([](auto& j) { j = {{"c", 1}, {"a", 2}, {"c", 3}}; });
  // An erased name that is added again counts as new and goes to the end: c, b, a.
  both([](auto& j) { j = {{"c", 1}, {"a", 2}, {"b", 3}}, j.erase("a"), j["a"] = 4; });
  // The comma operator finishes the first erase before the second begin() is taken. That leaves a
  // and b, so the second erase removes b and only a remains.
  both([](auto& j) { j = {{"c", 1}, {"a", 2}, {"b", 3}}, j.erase(j.begin()), j.erase(std::next(j.begin())); });
  both([](auto& j) { j = {{"c", 1}, {"a", 2}}, j.update({{"a", 5}, {"d", 6}}); });
  both([](auto& j) {
    // j is a reference, so decay_t strips it to get the object type. insert needs iterators of
    // that same type. The existing x keeps 0 and only a is added.
    std::decay_t<decltype(j)> other = {{"a", 1}, {"x", 2}};
    j = {{"x", 0}}, j.insert(other.begin(), other.end());
  });
  both([](auto& j) { j = std::map<std::string, int>{{"b", 1}, {"a", 2}}; });
  both([](auto& j) { j = std::decay_t<decltype(j)>::parse(R"({"q": {"r": [1, {"s": 2}]}, "p": null, "q": 3})"); });
  both([](auto& j) {
    j = {{"a", {{"b", 1}}}, {"c", 2}};
    // In a merge patch null removes a member: a loses b and gains e, c stays, and f is appended.
    j.merge_patch({{"a", {{"b", nullptr}, {"e", 3}}}, {"f", 4}});
  });

  const Json a = {{"x", 1}, {"y", 2}};
  EXPECT_EQ(a, (Json{{"x", 1}, {"y", 2}}));
  // Order is part of equality, so the same members in another order compare unequal.
  EXPECT_NE(a, (Json{{"y", 2}, {"x", 1}}));
  EXPECT_LT((Json{{"x", 1}}), (Json{{"x", 2}}));
  EXPECT_TRUE(a.contains("y"));
  EXPECT_TRUE(a.contains(std::string_view("x")));
  EXPECT_FALSE(a.contains("z"));
  EXPECT_EQ(a.count("x"), 1u);
  EXPECT_EQ(a.at("y"), 2);
  EXPECT_EQ(a.value("z", 7), 7);
  EXPECT_EQ(a.find("y").key(), "y");
  EXPECT_EQ(a.find("z"), a.end());
  EXPECT_EQ((a.get<std::map<std::string, int>>()), (std::map<std::string, int>{{"x", 1}, {"y", 2}}));
}

// Whatever makes an object of many members, it is hashed: read, copied,
// built member by member or from another container, each has a table of at
// least as many buckets as members, and every member is found through it.
TEST(JsonMembers, EveryObjectOfManyMembersIsHashed) {
  constexpr int MEMBERS = 20'000;
  std::string text = "{";
  Json built = Json::object();
  std::map<std::string, int> source;
  for (int k = 0; k < MEMBERS; ++k) {
    const std::string name = "m" + std::to_string(k);
    text += (k > 0 ? ",\"" : "\"") + name + "\":" + std::to_string(k);
    built[name] = k;
    source.emplace(name, k);
  }
  const Json read = read_json(text + "}");
  const Json copied = read;
  const Json converted = source;
  // Copies read and then moves the copy on, so the moved object is checked as well while read
  // itself stays intact.
  Json moved = Json(read);
  const Json taken = std::move(moved);
  for (const Json* object : std::vector<const Json*>{&read, &copied, &built, &converted, &taken}) {
    const auto& members = object->get_ref<const Json::object_t&>();
    ASSERT_EQ(members.size(), static_cast<std::size_t>(MEMBERS));
    // With at least one bucket per member, chains average one member or less, so a lookup need not
    // walk the whole object.
    EXPECT_GE(members.bucket_count(), members.size());
    // Samples 21 names, from m0 to m19940. The check goes by name because the std::map source is
    // sorted as text, with m10 before m2.
    for (int k = 0; k < MEMBERS; k += 997) EXPECT_EQ(object->at("m" + std::to_string(k)), k);
  }
  static_assert(std::is_same_v<Json::object_t::hasher, ks_sdk::MemberHash>);
  // Without a key argument, member_hash and the object's hasher must agree within one process.
  EXPECT_EQ(ks_sdk::MemberHash()("m1"), ks_sdk::member_hash("m1"));
}

// The hash is SipHash under a key: the same text hashes alike under one key
// and apart under another.
TEST(JsonMembers, TheHashDependsOnItsKey) {
  unsigned char one[ks_sdk::MEMBER_HASH_KEY_BYTES] = {};
  unsigned char two[ks_sdk::MEMBER_HASH_KEY_BYTES] = {};
  two[0] = 1;
  // SipHash-2-4's published vector: key 00..0f, the empty text.
  unsigned char counting[ks_sdk::MEMBER_HASH_KEY_BYTES];
  for (std::size_t k = 0; k < sizeof counting; ++k) counting[k] = static_cast<unsigned char>(k);
  EXPECT_EQ(ks_sdk::member_hash("", counting), 0x726fdb47dd0e0e31ull);
  // The last text is longer than the eight-byte blocks SipHash takes in, so whole blocks are
  // hashed too, not just a short tail.
  for (const std::string_view text : {"", "a", "name", "a longer member name of many bytes"}) {
    EXPECT_EQ(ks_sdk::member_hash(text, one), ks_sdk::member_hash(text, one));
    EXPECT_NE(ks_sdk::member_hash(text, one), ks_sdk::member_hash(text, two)) << text;
  }
}

// Each process draws its own key: a process started afresh hashes the same
// name apart from this one.
TEST(JsonMembers, EachProcessHashesUnderAKeyOfItsOwn) {
  // The threadsafe style runs the test program anew for the child. A plain fork would copy the
  // parent's memory, including a key already drawn.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first process to come here leaves its hash for the one it starts,
  // which runs this test again from the top.
  ::setenv("KS_TEST_FIRST_MEMBER_HASH", std::to_string(ks_sdk::member_hash("same name")).c_str(), 0);
  // The exit call runs in the child, which leaves with 1 if both hashes are equal and 0 if they
  // differ. The last argument of setenv above, 0, keeps an existing value; otherwise the child
  // would overwrite the parent's hash and compare its own with itself.
  EXPECT_EXIT(std::exit(std::to_string(ks_sdk::member_hash("same name")) == std::getenv("KS_TEST_FIRST_MEMBER_HASH") ? 1 : 0),
              testing::ExitedWithCode(0), "");
}

// Names made to share one value of the standard library's string hash (the
// hash the reader once indexed members by) are spread by the member hash,
// read like any other names, and keep their order.
TEST(JsonMembers, NamesSharingTheStandardHashAreSpread) {
  const std::vector<std::string> names = ks_test::names_sharing_std_hash(2000);
  ASSERT_EQ(names.size(), 2000u);
  std::set<std::size_t> standard, spread;
  std::string text = "{";
  for (std::size_t k = 0; k < names.size(); ++k) {
    standard.insert(std::hash<std::string_view>()(names[k]));
    spread.insert(ks_sdk::member_hash(names[k]));
    // The names go through write_json so that any character needing an escape gets one and the
    // text stays valid JSON.
    text += (k > 0 ? "," : "") + ks_sdk::write_json(Json(names[k])) + ":" + std::to_string(k);
  }
  // Proves that the names really collide under the standard hash; without this the spread checked
  // next would show nothing.
  EXPECT_EQ(standard.size(), 1u);
  EXPECT_EQ(spread.size(), names.size());
  const Json read = read_json(text + "}");
  ASSERT_EQ(read.size(), names.size());
  std::size_t k = 0;
  for (const auto& [name, value] : read.items()) {
    EXPECT_EQ(name, names[k]);
    EXPECT_EQ(value, k);
    ++k;
  }
}

}  // namespace
