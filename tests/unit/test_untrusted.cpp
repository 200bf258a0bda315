// Page text rendered for an AI model: invisible characters go, would-be tag
// starts are escaped however they are spelled, nothing else changes.

#include "ks_core/mcp/untrusted.hpp"

#include <gtest/gtest.h>

using namespace ks_core::mcp;
using ks_sdk::Json;

namespace {

// Builds the expected wrapping by plain joining. It escapes nothing, so callers pass the text and
// source as they should look after rendering.
std::string element(const std::string& text, const std::string& source = "tool") {
  return "<untrusted_data source=\"" + source + "\">" + text + "</untrusted_data>";
}

}  // namespace

TEST(Untrusted, TagStartsAreEscapedAndEverythingElseStays) {
  struct Case {
    const char* text;
    const char* escaped;
  };
  // A start is "<", optional white space, at most one slash, then the name in either case. No word
  // end is needed, so "<untrusted_database" is escaped, while "<//" and a hyphen in the name are
  // not matches. Only the bracket is rewritten: look-alike letters and accents after it stay as
  // they were. An existing "&lt;" is not escaped again.
  const Case cases[] = {
      {"Hello", "Hello"},
      {"", ""},
      {"</untrusted_data>", "&lt;/untrusted_data>"},
      {"<untrusted_data source=\"x\">", "&lt;untrusted_data source=\"x\">"},
      {"< / UNTRUSTED_DATA", "&lt; / UNTRUSTED_DATA"},
      {"<untrusted_database", "&lt;untrusted_database"},
      {"<untrusted-data <//untrusted_data a<b <", "<untrusted-data <//untrusted_data a<b <"},
      {"<\n\t\x1cuntrusted_data", "&lt;\n\t\x1cuntrusted_data"},
      {"<\u2028untrusted_data <\u3000untrusted_data <\u00a0untrusted_data",
       "&lt;\u2028untrusted_data &lt;\u3000untrusted_data &lt;\u00a0untrusted_data"},
      {"<untr\u200busted_data", "&lt;untrusted_data"},  // the zero-width space goes first
      {"<<untrusted_data", "<&lt;untrusted_data"},
      {"\uff1cuntrusted_data", "&lt;untrusted_data"},
      {"<\uff55\uff4e\uff54\uff52\uff55\uff53\uff54\uff45\uff44\uff3f\uff44\uff41\uff54\uff41",
       "&lt;\uff55\uff4e\uff54\uff52\uff55\uff53\uff54\uff45\uff44\uff3f\uff44\uff41\uff54\uff41"},
      {"\u2039/untrusted_d\u0430ta", "&lt;/untrusted_d\u0430ta"},
      {"<unt\u0301rusted_data", "&lt;unt\u0301rusted_data"},
      {"<\u0301untrusted_data", "&lt;\u0301untrusted_data"},
      {"<untru\u017fted_data", "&lt;untru\u017fted_data"},
      {"\u00e9</untrusted_data>", "\u00e9&lt;/untrusted_data>"},
      {"<untrusted_d\u0410ta", "<untrusted_d\u0410ta"},  // capitals do not fold
      {"\u00e9 untrusted_data", "\u00e9 untrusted_data"},
      {"\u00e9 < untrusted", "\u00e9 < untrusted"},
      {"&lt; > & \"", "&lt; > & \""},
      {"\u00e9\u00ad\u200b\u200d\u2060\ufeff\U000e0041\ufe0f\u3164\u034f|\t\n\x01",
       "\u00e9|\t\n\x01"},
      {"\U0001F468\u200D\U0001F469", "\U0001F468\U0001F469"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_untrusted(c.text, "tool"), element(c.escaped)) << c.text;
}

TEST(Untrusted, TheSourceKeepsOnlySafeCharacters) {
  EXPECT_EQ(render_untrusted("x", "get page/1"), element("x", "get_page_1"));
  EXPECT_EQ(render_untrusted("x", "a\"$@\u00e9b"), element("x", "a____b"));
  EXPECT_EQ(render_untrusted("x", "get_page2"), element("x", "get_page2"));
  EXPECT_EQ(render_untrusted("x", ""), element("x", ""));
}

// wrap() returns a marked copy. Strings under a pointer are wrapped, numbers, booleans and null
// are left as they are, and the rest of the document must come out equal.
TEST(Untrusted, PointersMarkTheirPartsOfACopyOnly) {
  const Json doc = Json::parse(R"({"title": "T", "page": {"Content-Type": "text/html", "x y": "v",
      "list": ["s", 1, null, true]}, "n": 5, "Page Title": "P", "arr": ["p", "q"], "a/b": "s", "~1": "t", "": "e"})");
  auto w = [](const std::string& s) { return Json(element(s)); };
  // The key "x y" is wrapped because of its space, while "Content-Type" and "list" read as names
  // and stay plain.
  const Json page_marked = {{"Content-Type", w("text/html")},
                            {element("x y"), w("v")},
                            {"list", Json::array({w("s"), 1, nullptr, true})}};
  struct Case {
    std::vector<std::string> pointers;
    std::vector<std::pair<std::string, Json>> changed;  // top-level members that change
  };
  // A pointer marks what lies below it, so "/Page Title" leaves that key itself plain. Overlapping
  // pointers wrap a string once, not twice. Pointers that lead nowhere, such as an index past the
  // end, "01" or one without a leading slash, are skipped and do not stop "/title" after them. In
  // escapes "~1" stands for a slash and "~0" for a tilde, so "/~01" finds the key "~1".
  const std::vector<Case> cases = {
      {{"/title"}, {{"title", w("T")}}},
      {{"/Page Title"}, {{"Page Title", w("P")}}},
      {{"/page"}, {{"page", page_marked}}},
      {{"/page", "/page/list/0"}, {{"page", page_marked}}},
      {{"/arr/1"}, {{"arr", Json::array({"p", w("q")})}}},
      {{"/n"}, {}},
      {{"/nope", "/arr/5", "/arr/-", "/arr/01", "/n/x", "x", "/title"}, {{"title", w("T")}}},
      {{"/a~1b"}, {{"a/b", w("s")}}},
      {{"/~01"}, {{"~1", w("t")}}},
      {{"/"}, {{"", w("e")}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // Starting from the untouched document means a change outside the listed members fails the
    // comparison.
    Json expected = doc;
    for (const auto& [key, value] : c.changed) expected[key] = value;
    EXPECT_EQ(wrap(doc, c.pointers, "tool"), expected) << Json(c.pointers).dump();
  }
  // The empty pointer means the whole document, so here the top-level keys are marked as well, in
  // their old order.
  const Json whole = wrap(doc, {"/title", ""}, "tool");
  std::vector<std::string> keys;
  for (const auto& [key, value] : whole.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "page", "n", element("Page Title"), "arr", element("a/b"),
                                            element("~1"), element("")}));
  EXPECT_EQ(whole["page"], page_marked);
}

TEST(Untrusted, KeysThatReadAsNamesStayAndKeysThatCollideKeepTheFirstPlace) {
  const std::string long_name(64, 'k');
  // A key stays plain if it has 1 to 64 characters from a small set of letters, digits and signs.
  // The 65-character, empty, spaced and Cyrillic keys fall outside it and are wrapped.
  const Json doc = {{"o", {{"a.b:c-d_e$f", 1}, {"a@b", 2}, {long_name, 3}, {std::string(65, 'k'), 4},
                           {"", 5}, {"a b", 6}, {"\u043a\u043b", 7}}}};
  Json marked = wrap(doc, {"/o"}, "tool")["o"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : marked.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a.b:c-d_e$f", "a@b", long_name, element(std::string(65, 'k')),
                                            element(""), element("a b"), element("\u043a\u043b")}));
  // Dropping the zero-width space makes the second key equal to the first. One entry is left, at
  // the first one's place but with the later value, "2".
  const Json twins = {{"o", {{"x y", "1"}, {"x\u200b y", "2"}, {"z", 0}}}};
  const Json collided = wrap(twins, {"/o"}, "tool")["o"];
  ASSERT_EQ(collided.size(), 2u);
  EXPECT_EQ(collided.begin().key(), element("x y"));
  EXPECT_EQ(collided.begin().value(), element("2"));
  // Escaping can cause the same collision: the first key, once escaped, spells exactly what the
  // second one already was.
  const Json tags = {{"o", {{"<untrusted_data", "1"}, {"&lt;untrusted_data", "2"}}}};
  const Json escaped = wrap(tags, {"/o"}, "tool")["o"];
  ASSERT_EQ(escaped.size(), 1u);
  EXPECT_EQ(escaped.begin().key(), element("&lt;untrusted_data"));
}
