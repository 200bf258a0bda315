#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <string>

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

namespace {

// Every code point's repr(chr(cp)) as /usr/bin/python3 writes it, with its
// general category: "Lu 'A'" one a line, surrogates left out (UTF-8 holds
// none), after a first line with the Unicode version of Python's tables.
std::string python_reprs() {
  const char* command =
      "/usr/bin/python3 -c 'import sys, unicodedata\n"
      "out = sys.stdout.buffer\n"
      "out.write(unicodedata.unidata_version.encode() + b\"\\n\")\n"
      "for cp in range(0x110000):\n"
      "  if 0xD800 <= cp <= 0xDFFF: continue\n"
      "  c = chr(cp)\n"
      "  out.write(unicodedata.category(c).encode() + b\" \" + repr(c).encode() + b\"\\n\")\n'";
  FILE* pipe = ::popen(command, "r");
  std::string all;
  char buffer[65536];
  std::size_t got = 0;
  while (pipe != nullptr && (got = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) all.append(buffer, got);
  EXPECT_TRUE(pipe != nullptr && ::pclose(pipe) == 0);
  return all;
}

TEST(PyText, QuotedFormEscapesWhatPythonsReprEscapes) {
  const std::string all = python_reprs();
  std::size_t at = all.find('\n');
  ASSERT_NE(at, std::string::npos);
  const std::string python_version = all.substr(0, at);
  UVersionInfo icu{};
  u_getUnicodeVersion(icu);
  char icu_version[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(icu, icu_version);
  // Where the two tables are of different Unicode versions, a code point
  // whose category changed between them is left out.
  std::size_t compared = 0, skipped = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::size_t start = at + 1;
    at = all.find('\n', start);
    ASSERT_NE(at, std::string::npos) << "python stopped at " << static_cast<unsigned>(cp);
    const std::string line = all.substr(start, at - start);
    const std::string category = line.substr(0, 2);
    const char* icu_category =
        u_getPropertyValueName(UCHAR_GENERAL_CATEGORY, u_charType(static_cast<UChar32>(cp)), U_SHORT_PROPERTY_NAME);
    if (icu_category == nullptr || category != icu_category) {
      ++skipped;
      continue;
    }
    std::string text;
    ks_sdk::pytext::append_utf8(text, cp);
    ASSERT_EQ(ks_sdk::pytext::repr(text), line.substr(3)) << "U+" << std::hex << static_cast<unsigned>(cp);
    ++compared;
  }
  if (python_version == icu_version) {
    EXPECT_EQ(skipped, 0u);
  }
  EXPECT_GT(compared, 1'000'000u) << "Python " << python_version << ", ICU " << icu_version;
}

}  // namespace
