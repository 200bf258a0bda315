#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/text.hpp"

#include <gtest/gtest.h>

namespace {

using ks_sdk::pytext::repr;

// ASCII text takes a short road; it must answer what the case mapping and the
// full decoding answer, and text that is not ASCII must still take the long one.
TEST(PyText, LowerAndStripAnswerAlikeForAsciiAndOtherText) {
  const struct {
    std::string_view in;
    std::string_view lowered;
    std::string_view stripped;
  } cases[] = {
      {"Example.COM", "example.com", "Example.COM"},
      {" \t\x1c\x1fHost\v\f\r\n", " \t\x1c\x1fhost\v\f\r\n", "Host"},
      {"KELVIN", "kelvin", "KELVIN"},
      {"\xe2\x84\xaa", "k", "\xe2\x84\xaa"},  // the Kelvin sign lowers to ASCII k
      {"\xc3\x84" "B\xc2\xa0", "\xc3\xa4" "b\xc2\xa0", "\xc3\x84" "B"},
      {"\xc4\xb0", "i\xcc\x87", "\xc4\xb0"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ks_sdk::pytext::lower(c.in), c.lowered) << c.in;
    EXPECT_EQ(ks_sdk::transfer_text::strip(c.in), c.stripped) << c.in;
  }
  // Bytes that are not UTF-8 are replaced, as Python's decoder with
  // errors="replace" does.
  EXPECT_EQ(ks_sdk::pytext::lower("AB\xff"), "ab\xef\xbf\xbd");
  EXPECT_EQ(ks_sdk::transfer_text::strip(" a\xff "), "a\xef\xbf\xbd");
}

TEST(PyText, EqualsLowerAsciiAnswersAsComparingTheLoweredCopy) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"content-type", "Content-Type"}, {"content-type", "content-type"}, {"content-type", "CONTENT-TYPE"},
      {"content-type", "Content-Typ"},  {"Content-Type", "content-type"}, {"etag", std::string_view("ETAG\0", 5)},
      {"", ""},                         {"\xc3\xa4", "\xc3\x84"},         {"@[", "`{"},
  };
  for (const auto& [lowered, text] : cases)
    EXPECT_EQ(ks_sdk::pytext::equals_lower_ascii(lowered, text), ks_sdk::pytext::lower_ascii(text) == lowered)
        << lowered << " / " << text;
}

TEST(PyText, StringReprMatchesPython) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"name", "'name'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"a\\b", "'a\\\\b'"},
      {"tab\tnew\nret\r", "'tab\\tnew\\nret\\r'"},
      {std::string_view("\x00\x1f\x7f", 3), "'\\x00\\x1f\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
      {"\xc2\xa0", "'\\xa0'"},
      {"\xe2\x80\x8b", "'\\u200b'"},
      {"\xff", "'\\udcff'"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr(c.in), c.out) << c.in;
}

TEST(PyText, FloatReprMatchesPython) {
  const struct {
    double in;
    std::string_view out;
  } cases[] = {
      {0.25, "0.25"}, {1.0, "1.0"},     {1e-05, "1e-05"},    {0.0001, "0.0001"}, {1e16, "1e+16"},
      {-2.5, "-2.5"}, {123456.0, "123456.0"}, {1.5e300, "1.5e+300"}, {0.1, "0.1"},      {0.0, "0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(repr(c.in), c.out) << c.out;
  EXPECT_EQ(repr(true), "True");
  EXPECT_EQ(repr(nullptr), "None");
}

}  // namespace
