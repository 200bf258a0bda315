/*
 * Checks two ways into one strict base64 decoding: strict_base64 answers bad text with an empty
 * optional, while decode_base64 throws a Base64Error that says what is wrong and at which offset.
 */
#include "ks_core/base64.hpp"

#include <gtest/gtest.h>

namespace {

using ks_core::decode_base64;
using ks_core::strict_base64;

TEST(StrictBase64, TakesOnlyWholeGroupsOfTheStandardAlphabet) {
  // Worked through, "Rw==" holds the values 17 and 48: 17 * 4 + 48 / 16 = 71, the letter G. The
  // URL-style "-_-_" is refused.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", std::string()},       {"R0lG", std::string("GIF")}, {"R0k=", std::string("GI")},
      {"Rw==", std::string("G")}, {"+/+/", std::string("\xfb\xff\xbf")},
      {"R0lG\n", std::nullopt},  {"R0 lG", std::nullopt},     {"R0lGR", std::nullopt},
      {"Rw=", std::nullopt},     {"R===", std::nullopt},      {"=R0l", std::nullopt},
      {"R=lG", std::nullopt},    {"-_-_", std::nullopt},      {"R0lG====", std::nullopt},
      {"R0lG\xc3\xa9", std::nullopt}, {"R0lGRw==R0lG", std::nullopt}, {"R0lGR===", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(strict_base64(text), bytes) << text;
}

TEST(StrictBase64, SaysWhatIsWrongAndWhere) {
  // Offsets count from 0. A printable character is quoted, while a newline is given by its number,
  // 10.
  const std::pair<const char*, const char*> cases[] = {
      {"R0-G", "the character '-' at offset 2 is not in the alphabet"},
      {"R0\nG", "the byte 10 at offset 2 is not in the alphabet"},
      {"R0lGR", "the last group holds 1 of 4 characters"},
      {"Rw=", "\"=\" does not complete a group of four"},
      {"R=lG", "\"=\" before the end, at offset 1"},
      {"R0lGR===", "more \"=\" than a group can hold"},
  };
  for (const auto& [text, message] : cases) {
    try {
      decode_base64(text);
      ADD_FAILURE() << text;
    } catch (const ks_core::Base64Error& error) {
      EXPECT_STREQ(error.what(), message) << text;
    }
  }
}

}  // namespace
