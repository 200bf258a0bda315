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

// One pattern with the texts to try it on, both as UTF-8 bytes. When the pattern is refused the
// texts go unused, but an entry still lists some.
struct Case {
  std::string pattern;
  std::vector<std::string> texts;
};

// The lines a Python program prints, each read as JSON.
std::vector<Json> python_lines(const std::string& command) {
  // The command goes through the shell, so the scripts below sit in single quotes and must not
  // contain one themselves.
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string all;
  char buffer[4096];
  std::size_t got = 0;
  while (pipe != nullptr && (got = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) all.append(buffer, got);
  // pclose waits for the program and gives its exit status. A script that dies halfway through
  // thus fails the test even if the lines it had printed look right. The null check comes first
  // because pclose needs an open stream.
  EXPECT_TRUE(pipe != nullptr && ::pclose(pipe) == 0);
  std::vector<Json> answers;
  std::size_t start = 0;
  // Only text that ends in a newline counts as a line: from "1\n2\n3" the answers are 1 and 2, and
  // the unfinished 3 is dropped. Each search begins just behind the previous newline.
  for (std::size_t at = all.find('\n'); at != std::string::npos; at = all.find('\n', start)) {
    answers.push_back(ks_sdk::read_json(all.substr(start, at - start)));
    start = at + 1;
  }
  return answers;
}

// Python's answer for each case: {"error": message} or {"full": [...], "search": [...]}.
std::vector<Json> python_answers(const std::vector<Case>& cases) {
  ks_test::TempFolder folder("pyregex");
  const auto input = folder / "cases.jsonl";
  {
    // The stream lives in its own block so that it is closed, and its buffer written out, before
    // Python opens the file.
    std::ofstream out(input, std::ios::binary);
    // Written as JSON, a newline or control character inside a pattern or text is escaped, so each
    // case stays on one line and Python gets the same characters back.
    for (const Case& c : cases) out << ks_sdk::write_json(Json{{"p", c.pattern}, {"t", c.texts}}) << '\n';
  }
  // One Python process answers all cases, one line for each line read, in the same order. A
  // refused pattern prints its message and moves on to the next case, so one refusal does not cost
  // the others their answers. Warnings are silenced because re warns about some of the odder
  // patterns here.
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
  // The program has finished by the time this returns, while the folder with its input is still in
  // scope.
  return python_lines(command);
}

// Checks one case against Python's answer; false when they differ.
bool agrees(const Case& c, const Json& python) {
  std::shared_ptr<const ks_sdk::FieldPattern> compiled;
  try {
    // compile reports a refusal by throwing, so the handler below is the branch for patterns that
    // are not accepted here.
    compiled = ks_sdk::FieldPattern::compile(c.pattern);
  } catch (const std::invalid_argument& error) {
    // The refusal must carry Python's message word for word. If Python took the pattern, the
    // default stands in for the missing message and makes the failure readable.
    EXPECT_EQ(python.value("error", std::string("<compiles>")), error.what()) << c.pattern;
    return python.value("error", std::string()) == error.what();
  }
  // The opposite disagreement: the pattern compiled here although re refuses it.
  EXPECT_FALSE(python.contains("error")) << c.pattern << " refused by re: " << python.value("error", std::string());
  // An answer with an error has no "full" or "search" lists, so the loop below must not look for
  // them.
  if (python.contains("error")) return false;
  bool same = true;
  for (std::size_t t = 0; t < c.texts.size(); ++t) {
    const bool full = compiled->full_match(c.texts[t]);
    // A search has more to say than yes or no; whatever is not "found" is taken as no match, and
    // so differs from Python wherever re finds one.
    const bool found = compiled->search(c.texts[t]) == ks_sdk::FieldPattern::Search::found;
    EXPECT_EQ(full, python["full"][t].get<bool>()) << c.pattern << " on " << c.texts[t];
    EXPECT_EQ(found, python["search"][t].get<bool>()) << c.pattern << " searching " << c.texts[t];
    // Both questions count, since they can part: "a{,2}" on "aaa" is found by a search but does
    // not match in full. The loop goes on after a difference so that every text is reported.
    same = same && full == python["full"][t].get<bool>() && found == python["search"][t].get<bool>();
  }
  return same;
}

TEST(PythonPatterns, ReadAndMatchAsPythonsReDoes) {
  // Raw strings pass the backslashes on to the regex untouched, while the texts spell other
  // characters as UTF-8 bytes. Some literals are split, as in "\xc3\xa9" "a", because a hex escape
  // would otherwise take the following a as another digit. Texts holding a NUL are built with an
  // explicit length. Expected results are not written down: for "a$" Python itself says that a
  // search succeeds on "a" and "a\n" but not on "a\n\n", so a new entry needs just a pattern and
  // texts.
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
      // The two families of names unicodedata reads itself, only as Unicode
      // writes them; names of characters later than its Unicode version.
      {R"(\N{CJK UNIFIED IDEOGRAPH-4E00}\N{CJK UNIFIED IDEOGRAPH-04E00})", {"\xe4\xb8\x80\xe4\xb8\x80"}},
      {R"(\N{CJK UNIFIED IDEOGRAPH-4e00})", {"\xe4\xb8\x80"}},
      {R"(\N{cjk unified ideograph-4E00})", {"\xe4\xb8\x80"}},
      {R"(\N{Cjk Unified Ideograph-4E00})", {"\xe4\xb8\x80"}},
      {R"(\N{CJK UNIFIED IDEOGRAPH-004E00})", {"\xe4\xb8\x80"}},
      {R"(\N{CJK UNIFIED IDEOGRAPH-E00})", {"a"}},
      {R"(\N{CJK UNIFIED IDEOGRAPH-2A6DF}\N{CJK UNIFIED IDEOGRAPH-3134A})", {"\xf0\xaa\x9b\x9f\xf0\xb1\x8d\x8a"}},
      {R"(\N{CJK UNIFIED IDEOGRAPH-2B739})", {"a"}},
      {R"(\N{CJK UNIFIED IDEOGRAPH-31350})", {"a"}},
      {R"(\N{CJK UNIFIED IDEOGRAPH-F900})", {"a"}},
      {R"(\N{CJK COMPATIBILITY IDEOGRAPH-F900}\N{cjk compatibility ideograph-f900})", {"\xef\xa4\x80\xef\xa4\x80"}},
      {R"(\N{HANGUL SYLLABLE GA}\N{HANGUL SYLLABLE GAG}\N{HANGUL SYLLABLE A}\N{HANGUL SYLLABLE PWILH})", {"a"}},
      {R"(\N{hangul syllable ga})", {"a"}},
      {R"(\N{HANGUL SYLLABLE ga})", {"a"}},
      {R"(\N{hangul syllable GA})", {"a"}},
      {R"(\N{HANGUL SYLLABLE})", {"a"}},
      {R"(\N{HANGUL SYLLABLE G})", {"a"}},
      {R"(\N{HANGUL SYLLABLE GAX})", {"a"}},
      {R"(\N{TANGUT IDEOGRAPH-17000})", {"a"}},
      {R"(\N{NUSHU CHARACTER-1B170}\N{nushu character-1b170}\N{KHITAN SMALL SCRIPT CHARACTER-18B00})", {"a"}},
      {R"(\N{NUSHU CHARACTER-01B170})", {"a"}},
      {R"(\N{KAWI LETTER A})", {"a"}},
      {R"(\N{EM})", {"a"}},
      {R"(\N{END OF MEDIUM}\N{SUNDANESE LETTER ARCHAIC I})", {"\x19"}},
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
      // Backreferences under IGNORECASE compare lower case with lower case.
      {R"((?i)(i)\1)", {"i\xc4\xb0", "iI", "i\xc4\xb1"}},
      {R"((?i)(?P<n>i)(?P=n))", {"i\xc4\xb0", "\xc4\xb0i"}},
      {R"((?i)(s)\1)", {"s\xc5\xbf", "sS"}},
      {R"((?i)(\u03d1)\1)", {"\xcf\x91\xce\xb8", "\xcf\x91\xcf\x91"}},
      {R"((?i)(ab|c)\1+x)", {"abABabx", "cCx", "abAx", "ab\xc4\xb0x"}},
      {R"((?i)(k\w*)\1$)", {"kiKI", "ki\xe2\x84\xaaI", "kiki\n", "kikI\nx"}},
      {R"((?i)(a)?\1b|c)", {"b", "c", "aAb"}},
      {R"((?i)()\1a)", {"a"}},
      {R"((?i)(x*)\1y)", {"xXy", "xxXXy", "xy", "y"}},
      {R"((?i)(\U00010400)\1)", {"\xf0\x90\x90\x80\xf0\x90\x90\xa8"}},
      {R"((?i)(\xdf)\1)", {"\xc3\x9f\xe1\xba\x9e", "\xc3\x9fss"}},
      {R"((?i)(i)x(?<=\1x))", {"\xc4\xb0x", "ix"}},
      {R"((?i)(a)(?-i:\1))", {"aA", "Aa", "AA"}},
      {R"((?ia)(k)\1)", {"kK", "k\xe2\x84\xaa"}},
      {R"((?ia)k[s-t]\u00e9)", {"KS\xc3\xa9", "\xe2\x84\xaas\xc3\xa9", "ks\xc3\x89", "k\xc5\xbf\xc3\xa9"}},
      {R"((?ia)[^k])", {"K", "\xe2\x84\xaa", "x"}},
      {R"((?i)\u0390[\u03b0]\ufb05)", {"\xe1\xbf\x93\xe1\xbf\xa3\xef\xac\x86", "\xce\x90\xce\xb0\xef\xac\x85"}},
      {R"((?i)[\u0380-\u0395]\ufb06)", {"\xe1\xbf\x93\xef\xac\x85"}},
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
  // Answers are paired with cases by position, so a missing line would compare the wrong ones or
  // run past the end. The test stops here in that case.
  ASSERT_EQ(answers.size(), cases.size());
  // The result is not needed, as agrees has already recorded each difference, and all cases are
  // run.
  for (std::size_t k = 0; k < cases.size(); ++k) agrees(cases[k], answers[k]);
}

// Every pair of characters that Unicode's case mappings or re's own table of
// extra cases relate, as a literal, in a class and as a backreference, under
// IGNORECASE and under IGNORECASE with ASCII matching: Python's re makes the
// table and answers it.
TEST(PythonPatterns, CasesFoldAsPythonsReFoldsThem) {
  // The script joins related characters into groups with a union-find: parent links lead to a
  // group's representative, and join links two of them. K, k and the Kelvin sign all lower to k
  // and form one group; its 3 members, 2 flag sets and 4 pattern shapes give 24 lines, each tried
  // on 3 texts. Mappings to several characters are skipped, except that the first character of the
  // lower case counts, which ties U+0130 to i. Surrogates are left out, as UTF-8 cannot carry
  // them. The import of re's private _casefix makes the script fail on a Python without it.
  const std::vector<Json> table = python_lines(
      "/usr/bin/python3 -W ignore -c 'import json, re\n"
      "from re import _casefix\n"
      "parent = {}\n"
      "def find(x):\n"
      "  while parent.get(x, x) != x: x = parent[x]\n"
      "  return x\n"
      "def join(a, b):\n"
      "  a, b = find(a), find(b)\n"
      "  if a != b: parent[a] = b\n"
      "for c in range(0x110000):\n"
      "  if 0xd800 <= c < 0xe000: continue\n"
      "  for mapped in (chr(c).lower(), chr(c).upper(), chr(c).casefold(), chr(c).lower()[0]):\n"
      "    if len(mapped) == 1 and ord(mapped) != c: join(c, ord(mapped))\n"
      "for c, others in _casefix._EXTRA_CASES.items():\n"
      "  for other in others: join(c, other)\n"
      "groups = {}\n"
      "for c in set(parent) | set(parent.values()): groups.setdefault(find(c), set()).add(c)\n"
      "for group in sorted(sorted(g) for g in groups.values()):\n"
      "  for a in group:\n"
      "    A = re.escape(chr(a))\n"
      "    for flags in (\"(?i)\", \"(?ia)\"):\n"
      "      for pattern, texts in ((flags + A, [chr(b) for b in group]),\n"
      "                             (flags + \"[\" + A + \"]\", [chr(b) for b in group]),\n"
      "                             (flags + \"(\" + A + \")\\\\1\", [chr(a) + chr(b) for b in group]),\n"
      "                             (flags + \"(?P<n>\" + A + \")x(?P=n)\", [chr(a) + \"X\" + chr(b) for b in group])):\n"
      "        compiled = re.compile(pattern)\n"
      "        print(json.dumps({\"p\": pattern, \"t\": texts,\n"
      "                          \"full\": [bool(compiled.fullmatch(t)) for t in texts],\n"
      "                          \"search\": [bool(compiled.search(t)) for t in texts]}))\n"
      "'");
  // Without a floor an empty or much shortened table would pass with hardly anything compared.
  ASSERT_GT(table.size(), 10000u);
  std::size_t differ = 0;
  for (const Json& line : table) {
    // The line holds the pattern and texts as well as Python's results, so it serves both as the
    // case and as the answer to it.
    Case c{line["p"].get<std::string>(), line["t"].get<std::vector<std::string>>()};
    if (!agrees(c, line)) ++differ;
    // Each difference has already been reported with its pattern; the limit keeps one broad
    // folding mistake from flooding the output with thousands of failures. The 21st ends the test.
    if (differ > 20) FAIL() << "more than 20 patterns differ from re";
  }
}

// Covers patterns that cannot be compared with re in the table above, because the refusal has
// words of its own or comes from the way the pattern is encoded.
TEST(PythonPatterns, WhatPcre2CannotRunIsRefusedWithItsWords) {
  try {
    // Python accepts this count, but PCRE2 allows at most 65535 repeats, so the refusal has to say
    // that the limit lies with the engine and not with the pattern.
    ks_sdk::FieldPattern::compile("a{70000}");
    FAIL() << "compiled";
  } catch (const std::invalid_argument& error) {
    // rfind with position 0 can match only at the very start, so this tests for a prefix; the
    // engine's own explanation follows it.
    EXPECT_EQ(std::string(error.what()).rfind("this build cannot run it: ", 0), 0u) << error.what();
  }
  // This count, 2^32 - 1, is too large for re as well, so it is refused as a bad pattern and not
  // as something this build cannot run.
  EXPECT_THROW(ks_sdk::FieldPattern::compile("a{4294967295}"), ks_sdk::pyregex::PatternError);
  // A lone 0xFF byte never occurs in UTF-8, so the pattern has no characters to read.
  EXPECT_THROW(ks_sdk::FieldPattern::compile("\xff"), ks_sdk::pyregex::PatternError);
}

}  // namespace
