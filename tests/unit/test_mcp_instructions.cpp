/*
 * Pins the exact text that core_paragraph and compose produce, measured in characters rather than
 * bytes. The core paragraph comes first, and plugin paragraphs are trimmed and joined to it by a
 * blank line until LIMIT is reached. What does not fit is cut and reported in one warning, which a
 * log capture compares word for word.
 */
#include "ks_core/mcp/instructions.hpp"

#include <gtest/gtest.h>

#include "ks_sdk/pytext.hpp"
#include "log_capture.hpp"

namespace {

using ks_core::mcp::instructions::compose;
using ks_core::mcp::instructions::core_paragraph;
using ks_core::mcp::instructions::LIMIT;
using ks_sdk::pytext::length;

// The letter may be several bytes long: a two-byte é repeated three times is six bytes but has a
// length of 3.
std::string letters(std::size_t n, const std::string& letter = "a") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += letter;
  return out;
}

TEST(ServerInstructions, TheCoreParagraphNamesTheSitesPageOnlyWhenGiven) {
  EXPECT_EQ(length(core_paragraph("")), 844u);
  const std::string with = core_paragraph("https://example.com/sites");
  // The sentence about the sites adds 42 characters to the 844, and the address itself is the
  // other 25.
  EXPECT_EQ(length(with), 886u + 25u);
  EXPECT_NE(with.find(" Asked which sites it supports, point to https://example.com/sites. Call get_environment"),
            std::string::npos);
}

TEST(ServerInstructions, ComposeJoinsTrimsAndCutsAtTheLimit) {
  ks_test::LogCapture log("ks_core.mcp.instructions");
  const std::string core = core_paragraph("");
  const std::size_t base = length(core);
  struct Case {
    const char* name;
    std::vector<std::string> paragraphs;
    std::string expected;
    const char* warning;  // nullptr: none
  };
  // The 2 pays for the blank line, so fits is the longest single paragraph that survives whole.
  const std::size_t fits = LIMIT - base - 2;
  // After fits - 1 letters one character is left, too little for a separator and text, so xyz is
  // lost whole and counted as 3.
  const Case cases[] = {
      {"none", {}, core, nullptr},
      {"blank ones", {"", " \t\n", "\u3000"}, core, nullptr},
      {"trimmed, blank adds no separator", {"  one\n", " ", "two"}, core + "\n\none\n\ntwo", nullptr},
      {"exactly the limit", {letters(fits)}, core + "\n\n" + letters(fits), nullptr},
      {"one too many", {letters(fits + 1)}, core + "\n\n" + letters(fits), "1 characters"},
      {"cut, then the next left out", {letters(fits + 5), "short"}, core + "\n\n" + letters(fits), "5 characters"},
      {"no room after the first", {letters(fits - 1), "xyz"}, core + "\n\n" + letters(fits - 1), "3 characters"},
      {"accents count as one", {letters(fits + 100, "\xC3\xA9")}, core + "\n\n" + letters(fits, "\xC3\xA9"),
       "100 characters"},
  };
  for (const Case& c : cases) {
    log.clear();
    const std::string text = compose(c.paragraphs);
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_LE(length(text), LIMIT) << c.name;
    const auto lines = log.messages();
    if (!c.warning) {
      EXPECT_TRUE(lines.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], std::string("server instructions cut: ") + c.warning + " of a plugin's paragraph did not fit")
        << c.name;
  }
}

}  // namespace
