// Patterns as plugin authors write them for Python's re, checked against
// /usr/bin/python3's own re: the same texts match, the same patterns are
// refused with the same words.
#include "ks_sdk/json.hpp"
#include "ks_sdk/manifest.hpp"
#include "ks_sdk/pyregex.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace {

using ks_sdk::Json;

struct Case {
  std::string pattern;
  std::vector<std::string> texts;
};

// Python's answer for each case: {"error": message} or {"full": [...], "search": [...]}.
std::vector<Json> python_answers(const std::vector<Case>& cases) {
  ks_test::TempFolder folder("pyregex");
  const auto input = folder / "cases.jsonl";
  {
    std::ofstream out(input, std::ios::binary);
    for (const Case& c : cases) out << ks_sdk::write_json(Json{{"p", c.pattern}, {"t", c.texts}}) << '\n';
  }
  const std::string command =
      "/usr/bin/python3 -W ignore -c 'import json, re, sys\n"
      "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
      "  case = json.loads(line)\n"
      "  try:\n"
      "    compiled = re.compile(case[\"p\"])\n"
      "  except (re.error, ValueError, OverflowError) as error:\n"
      "    print(json.dumps({\"error\": str(error)}))\n"
      "    continue\n"
      "  print(json.dumps({\"full\": [bool(compiled.fullmatch(t)) for t in case[\"t\"]],\n"
      "                    \"search\": [bool(compiled.search(t)) for t in case[\"t\"]]}))\n"
      "' '" + input.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string all;
  char buffer[4096];
  std::size_t got = 0;
  while (pipe != nullptr && (got = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) all.append(buffer, got);
  EXPECT_TRUE(pipe != nullptr && ::pclose(pipe) == 0);
  std::vector<Json> answers;
  std::size_t start = 0;
  for (std::size_t at = all.find('\n'); at != std::string::npos; at = all.find('\n', start)) {
    answers.push_back(ks_sdk::read_json(all.substr(start, at - start)));
    start = at + 1;
  }
  return answers;
}

TEST(PythonPatterns, ReadAndMatchAsPythonsReDoes) {
  const std::vector<Case> cases = {
      // Inline flags PCRE2 does not know.
      {R"((?a)^\w+$)", {"abc", "ab_9", "\xc3\xa9", "\xd9\xa3"}},
      {R"(^\w+$)", {"abc", "\xc3\xa9t\xc3\xa9", "\xd9\xa3"}},
      {R"((?u)abc)", {"abc", "ABC"}},
      {R"((?a)\d)", {"3", "\xd9\xa3"}},
      {R"(\d)", {"3", "\xd9\xa3"}},
      {R"((?a:\w)\w)", {"a\xc3\xa9", "\xc3\xa9" "a"}},
      {R"((?a)x(?u:\w))", {"x\xc3\xa9", "xa"}},
      {R"((?a)\bx)", {" x", "\xc3\xa9x"}},
      {R"(\bx)", {" x", "\xc3\xa9x"}},
      {R"((?a)x\B)", {"xy", "x\xc3\xa9"}},
      {R"((?a)[\W])", {"\xc3\xa9", "a"}},
      {R"((?a)[^\D])", {"3", "\xd9\xa3"}},
      {R"((?L)a)", {"a"}},
      {R"((?a)(?u)a)", {"a"}},
      {R"((?au:a))", {"a"}},
      {R"((?-a:a))", {"a"}},
      {R"((?i)a(?m)b)", {"ab"}},
      {R"( (?x)a)", {"a"}},
      {R"((?i)(?x) a B # a comment
          c)", {"ABC", "abc", "a b c"}},
      {R"((?x)[ ]a\ b\#)", {" a b#", "ab"}},
      {R"((?x:a b)c d)", {"abc d", "abcd"}},
      {R"((?i)(?-i:a)b)", {"aB", "AB"}},
      {R"((?i)k)", {"K", "\xe2\x84\xaa"}},
      {R"((?s).)", {"\n"}},
      {R"(.)", {"\n", "\r", "\xe2\x80\xa8"}},
      {R"((?m)\n^)", {"a\n"}},
      {R"((?m)^b$)", {"a\nb\nc"}},
      {R"(a$)", {"a", "a\n", "a\n\n"}},
      {R"((?q)a)", {"a"}},
      {R"((?i-i:a))", {"a"}},
      {R"((?i)", {"a"}},
      // Escapes.
      {R"(\N{EM DASH}x)", {"\xe2\x80\x94x", "x"}},
      {R"([\N{em dash}a]+)", {"a\xe2\x80\x94", "b"}},
      {R"(\N{LATIN CAPITAL LETTER GHA})", {"\xc6\xa2"}},
      {R"(\N{NOT A NAME})", {"a"}},
      // Aliases: a control character's only names, and abbreviations.
      {R"(\N{NULL}\N{TAB}\N{LINE FEED})", {std::string("\0\t\n", 3), "\t\n"}},
      {R"([\N{NBSP}\N{BOM}]\N{zwj}\N{LRM}\N{VS1})",
       {"\xc2\xa0\xe2\x80\x8d\xe2\x80\x8e\xef\xb8\x80", "\xef\xbb\xbf\xe2\x80\x8d\xe2\x80\x8e\xef\xb8\x80", " "}},
      {R"(\N{CHARACTER TABULATION}\N{NEL})", {"\t\xc2\x85"}},
      // A named sequence is no character.
      {R"(\N{LATIN CAPITAL LETTER A WITH MACRON AND GRAVE})", {"a"}},
      // Under IGNORECASE i, I and the two Turkish letters are one; not under ASCII.
      {R"((?i)i)", {"i", "I", "\xc4\xb0", "\xc4\xb1"}},
      {R"((?i)\u0130x\N{LATIN SMALL LETTER DOTLESS I})", {"ix\xc4\xb1", "\xc4\xb0XI", "ixi"}},
      {R"((?i:[h-j])[\u0131])", {"\xc4\xb0i", "\xc4\xb1I", "ij"}},
      {R"((?i)[^I]|x)", {"\xc4\xb0", "\xc4\xb1", "x", "y"}},
      {R"((?ia)i\u0130)", {"I\xc4\xb0", "\xc4\xb1i", "ii"}},
      {R"((?i)(?-i:i)I)", {"i\xc4\xb1", "\xc4\xb0i"}},
      {R"(i(?i:\u0131))", {"iI", "Ii"}},
      // \B never matches in an empty text.
      {R"(\B)", {"", "a"}},
      {R"((?a)\B)", {""}},
      {R"(x*\B)", {"", "xx"}},
      {R"(\b)", {""}},
      {R"(\N)", {"a"}},
      {R"(abc\Z)", {"abc", "abc\n"}},
      {R"(\Aa)", {"a"}},
      {R"(\v)", {"\x0b", "\n"}},
      {R"(\s+)", {" \t\x1c\x1f\xc2\x85\xe2\x80\xa8\xe3\x80\x80", "\xe2\x80\x8b", "\xe1\xa0\x8e"}},
      {R"((?a)\s)", {"\x1c", " ", "\xc2\xa0"}},
      {R"([\s]x)", {"\x1c" "x", "ax"}},
      {R"([^\S])", {"\x1f", "a"}},
      {R"(\S)", {"\x1c", "a"}},
      {R"(\x41\u00e9\U0001F600)", {"A\xc3\xa9\xf0\x9f\x98\x80"}},
      {R"(\x4)", {"a"}},
      {R"(\u00e)", {"a"}},
      {R"(\U00110000)", {"a"}},
      {R"(\101\0\07)", {std::string("A\0\x07", 3)}},
      {R"(\400)", {"a"}},
      {R"([\101-\103]+)", {"ABC", "D"}},
      {R"([\8])", {"8"}},
      {R"(\8)", {"8"}},
      {R"(\z)", {"a"}},
      {R"(\p{L})", {"a"}},
      {R"(\h)", {" "}},
      {R"(\Qa\E)", {"a"}},
      {R"(\Ka)", {"a"}},
      {R"([\A])", {"A"}},
      {R"([\b])", {"\b", "b"}},
      {R"(\ud800)", {"a"}},
      {R"(a\é)", {"a\xc3\xa9"}},
      {"a\\", {"a"}},
      // Classes.
      {R"([[:alpha:]])", {"a", ":", "[", "b"}},
      {R"([[:alpha:]]])", {"a]", ":]", "x]"}},
      {R"([]a]+)", {"]a", "b"}},
      {R"([^]a])", {"b", "]"}},
      {R"([a-])", {"-", "b"}},
      {R"([\d-z])", {"a"}},
      {R"([z-a])", {"a"}},
      {R"([a)", {"a"}},
      {R"([])", {"a"}},
      // Repeats.
      {R"(a{,2})", {"", "a", "aa", "aaa"}},
      {R"(a{2,})", {"a", "aa", "aaaa"}},
      {R"(a{,})", {"", "aaaa"}},
      {R"(a{})", {"a{}", "a"}},
      {R"(a{x})", {"a{x}"}},
      {R"(a{1, 2})", {"a{1, 2}", "a"}},
      {R"(a{1)", {"a{1"}},
      {R"({2}a)", {"{2}a", "aa"}},
      {R"(a{3,2})", {"a"}},
      {R"(x{2}{3})", {"x"}},
      {R"(a**)", {"a"}},
      {R"(*a)", {"a"}},
      {R"(^*)", {""}},
      {R"(a(?#c)*)", {"aaa", "a(?#c)"}},
      {R"(x*+x)", {"xxx"}},
      {R"(x*?y)", {"xxy"}},
      {R"((?>a+)b)", {"aab"}},
      // Groups, references, conditions and lookarounds.
      {R"((?P<name>a)(?P=name))", {"aa", "ab"}},
      {"(?P<\xc3\xa9t\xc3\xa9>a)\\1", {"aa"}},
      {R"((?P<a_long_name_of_more_than_thirty_two_characters>x)(?P=a_long_name_of_more_than_thirty_two_characters))",
       {"xx"}},
      {R"((?<n>a))", {"a"}},
      {R"((?P<1>a))", {"a"}},
      {R"((?P<a>x)(?P<a>y))", {"xy"}},
      {R"((?P=x))", {"a"}},
      {R"((?P<a>(?P=a)))", {"a"}},
      {R"((a)\1)", {"aa"}},
      {R"((a)\10)", {"aa"}},
      {R"((a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\10)", {"abcdefghijj"}},
      {R"((a\1))", {"a"}},
      {R"((a)?(?(1)b|c))", {"ab", "c", "b"}},
      {R"((?P<x>a)?(?(x)b))", {"ab", ""}},
      {R"((?(2)a|b)(c))", {"bc"}},
      {R"((?(3)a|b)(c))", {"bc"}},
      {R"((a)(?(1)b|c|d))", {"ab"}},
      {R"((?<=ab|cd)x)", {"abx", "x"}},
      {R"((?<=a|bc)d)", {"ad"}},
      {R"((?<!a)b)", {"cb", "ab"}},
      {R"((?=a)a)", {"a"}},
      {R"((?=a)*a)", {"a"}},
      {R"((?#open)", {"a"}},
      {R"((?#a\)b)c)", {"c"}},
      {R"((a)", {"a"}},
      {R"(a))", {"a"}},
      {R"((?)", {"a"}},
      {R"((?Px))", {"a"}},
      {R"((?|a))", {"a"}},
      {R"((*UTF)a)", {"a"}},
      {R"((?R))", {"a"}},
      {R"(a|b|)", {"", "a", "c"}},
      {R"(())", {""}},
  };
  const std::vector<Json> answers = python_answers(cases);
  ASSERT_EQ(answers.size(), cases.size());
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const Json& python = answers[k];
    std::shared_ptr<const ks_sdk::FieldPattern> compiled;
    try {
      compiled = ks_sdk::FieldPattern::compile(c.pattern);
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(python.value("error", std::string("<compiles>")), error.what()) << c.pattern;
      continue;
    }
    ASSERT_FALSE(python.contains("error")) << c.pattern << " refused by re: " << python["error"];
    for (std::size_t t = 0; t < c.texts.size(); ++t) {
      EXPECT_EQ(compiled->full_match(c.texts[t]), python["full"][t].get<bool>()) << c.pattern << " on " << c.texts[t];
      EXPECT_EQ(compiled->search(c.texts[t]) == ks_sdk::FieldPattern::Search::found, python["search"][t].get<bool>())
          << c.pattern << " searching " << c.texts[t];
    }
  }
}

TEST(PythonPatterns, WhatPcre2CannotRunIsRefusedWithItsWords) {
  try {
    ks_sdk::FieldPattern::compile("a{70000}");
    FAIL() << "compiled";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()).rfind("this build cannot run it: ", 0), 0u) << error.what();
  }
  EXPECT_THROW(ks_sdk::FieldPattern::compile("a{4294967295}"), ks_sdk::pyregex::PatternError);
  EXPECT_THROW(ks_sdk::FieldPattern::compile("\xff"), ks_sdk::pyregex::PatternError);
}

}  // namespace
