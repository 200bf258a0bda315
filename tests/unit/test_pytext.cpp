#include "ks_sdk/pytext.hpp"

#include <gtest/gtest.h>

namespace {

using ks_sdk::pytext::repr;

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
