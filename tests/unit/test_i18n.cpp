/*
 * Checks the text tables from parsing to display. JSON is read into tables, a lookup walks locale,
 * base and English over the caller's tables and the shared dictionary, and placeholders in the
 * text found are then filled. The shared dictionary is also compared locale by locale with its
 * English table. The last tests cover code that builds on these lookups or sits beside them:
 * manifest names, metric units and shipped settings sections.
 */
#include "ks_sdk/i18n.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ks_sdk/manifest.hpp"
#include "ks_sdk/metrics.hpp"
#include "ks_sdk/sections.hpp"

namespace {

using ks_sdk::Json;
using ks_sdk::read_json;
using namespace ks_sdk::i18n;

// Order matters here: expect_consistent compares this list with the iteration order of the tables,
// so a new locale must be added at the same position in both.
const std::vector<std::string> LOCALES = {"en", "de", "es", "fr", "it", "pt", "pl",
                                          "ja", "ko", "zh", "zh-hant", "uk", "ru"};

// Turns a refusal into its message, so accepted and refused input can be compared as strings. Only
// TablesError is caught; another exception type fails the test.
std::string read_refusal(std::string_view json) {
  try {
    read_tables(read_json(json));
  } catch (const TablesError& error) {
    return error.what();
  }
  return "<accepted>";
}

TEST(Tables, ReadTables) {
  EXPECT_TRUE(read_tables(nullptr).empty());
  EXPECT_TRUE(read_tables(Json::object()).empty());
  EXPECT_EQ(read_refusal("[]"), "must be an object keyed by locale");
  EXPECT_EQ(read_refusal("\"x\""), "must be an object keyed by locale");
  EXPECT_EQ(read_refusal(R"({"en": {"a": "b"}, "de": {"a": 1}})"), "['de'] must map keys to strings");
  EXPECT_EQ(read_refusal(R"({"en": {"a": "b"}, "de": "x"})"), "['de'] must map keys to strings");
  // The locale in the message is quoted as Python would do it, so a name with an apostrophe gets
  // double quotes. An empty array is refused too, although it holds no value of a wrong type.
  EXPECT_EQ(read_refusal(R"({"it's": []})"), "[\"it's\"] must map keys to strings");
  EXPECT_EQ(read_refusal(R"({"en": {"a": "b"}, "de": {}, "fr": {"a": ""}})"), "<accepted>");

  Json raw = read_json(R"({"en": {"b": "1", "a": "2"}})");
  const Tables tables = read_tables(raw);
  // The tables must hold their own copy: the source JSON changes after reading, yet the lookup
  // still gives "1".
  raw["en"]["b"] = "changed";
  EXPECT_EQ(*tables.find("en")->find("b"), "1");
  // Entries keep the order they were written in.
  EXPECT_EQ(tables.find("en")->begin()->first, "b");
}

TEST(Tables, ResolveWalksLocaleBaseThenEnglish) {
  const Tables mine = read_tables(read_json(R"({
      "uk-UA": {"k": "uk-UA"}, "uk": {"k": "uk", "base": "uk base"}, "en": {"k": "en", "base": "en base", "only": "en only",
      "download.timeout": "mine", "empty": ""}, "zh-hant-TW": {}, "pt_BR": {"k": "pt_BR"}, "": {"k": "blank"}})"));
  const auto get = [&](std::string_view key, std::string_view locale) {
    // A null result means that no table on the walk has the key. It is mapped to a marker so that
    // it can't be mistaken for an empty text, which is a valid result.
    const std::string* found = resolve(mine, key, locale);
    return found ? *found : std::string("<none>");
  };
  EXPECT_EQ(get("k", "uk-UA"), "uk-UA");
  EXPECT_EQ(get("base", "uk-UA"), "uk base");
  EXPECT_EQ(get("only", "uk-UA"), "en only");
  EXPECT_EQ(get("k", "pt_BR"), "pt_BR");
  EXPECT_EQ(get("k", ""), "blank");
  EXPECT_EQ(get("k", "zh-hant-TW"), "en");  // an empty table counts as missing
  EXPECT_EQ(get("missing", "uk"), "<none>");
  // The caller's words beat COMMON within a locale; COMMON's locale beats the caller's English.
  EXPECT_EQ(get("download.timeout", "en"), "mine");
  EXPECT_EQ(get("download.timeout", "uk"), *COMMON().find("uk")->find("download.timeout"));
  // No table is named fr-CA, so the base fr is tried. The caller has no French, but the shared
  // dictionary does, and that wins over the caller's English "mine".
  EXPECT_EQ(get("download.timeout", "fr-CA"), *COMMON().find("fr")->find("download.timeout"));
  // zh-Hant never reaches the zh-hant table: matching is exact, the base is "zh".
  EXPECT_EQ(get("on_existing.both", "zh-Hant"), "两个都留着");
  // The base is what stands before the first hyphen, so zh-hant-TW goes to zh and skips zh-hant.
  // Only the exact name zh-hant gives the traditional text.
  EXPECT_EQ(get("on_existing.both", "zh-hant-TW"), "两个都留着");
  EXPECT_EQ(get("on_existing.both", "zh-hant"), "兩個都留著");
  EXPECT_EQ(get("on_existing.both", "nl"), "Keep both");
  // An empty text is an answer.
  EXPECT_EQ(get("empty", "en"), "");
  EXPECT_EQ(text(mine, "empty", nullptr, "en"), "");
}

// Filling is a single pass: a value of "{folder}" put in for {count} stays as it is, even though
// folder is also a parameter. Doubled braces are no escape, so "{{count}}" becomes "{3}". Names
// with spaces or hyphens are not placeholders, and a name without a parameter stays in the text.
TEST(Tables, FillReplacesKnownPlaceholdersOnce) {
  const struct {
    const char* tmpl;
    const char* params;
    const char* out;
  } cases[] = {
      {"{count} files in {folder}", R"({"count": 3})", "3 files in {folder}"},
      {"{{count}}", R"({"count": 3})", "{3}"},
      {"{} { count } {a-b}", R"({"count": 3, "a-b": 1})", "{} { count } {a-b}"},
      {"{count}", R"({"count": "{folder}", "folder": "x"})", "{folder}"},
      {"{a} {b} {c} {d} {e}", R"({"a": true, "b": false, "c": null, "d": 2.5, "e": 3.0})", "True False None 2.5 3.0"},
      {"{a} {b} {c}", R"({"a": 1e-05, "b": 1e16, "c": -7})", "1e-05 1e+16 -7"},
      {"{a} {b}", R"({"a": [1, "x"], "b": {"k": "it's"}})", "[1, 'x'] {'k': \"it's\"}"},
      {"{n\u00e4me} {\u540d}", "{\"n\u00e4me\": 1, \"\u540d\": 2}", "1 2"},
      {"{x}", "null", "{x}"},
  };
  // Values are written the way Python prints them: True, None, 1e+16, and single-quoted strings
  // inside lists and objects.
  for (const auto& c : cases) EXPECT_EQ(fill(c.tmpl, read_json(c.params)), c.out) << c.tmpl;
  // Repeats are kept and the order is that of the text, which lets expect_consistent notice a
  // translation that uses a name too often or too rarely.
  EXPECT_EQ(placeholders("{written} of {expected} {written}"),
            (std::vector<std::string>{"written", "expected", "written"}));
}

TEST(Tables, TextFallsBackToTheKeyWithItsParameters) {
  const Tables none;
  EXPECT_EQ(text(none, "site.unreachable"), "site.unreachable");
  EXPECT_EQ(text(none, "site.unreachable", Json::object()), "site.unreachable");
  // A key without a text is shown with its parameters in Python dict form, so the details are not
  // lost. Absent or empty parameters add nothing.
  EXPECT_EQ(text(none, "site.unreachable", read_json(R"({"count": 2, "name": "a.txt"})")),
            "site.unreachable {'count': 2, 'name': 'a.txt'}");
  EXPECT_EQ(text(none, "k", read_json(R"({"name": "it's", "list": [1.5, null, true], "m": {"a": "b"}})")),
            "k {'name': \"it's\", 'list': [1.5, None, True], 'm': {'a': 'b'}}");
  EXPECT_EQ(text(none, "download.connection"), "Cannot reach the site: {detail}");
  // Once a text is found, parameters it doesn't mention, such as extra, are dropped silently.
  EXPECT_EQ(text(none, "download.connection", read_json(R"({"detail": "refused", "extra": 1})"), "de"),
            "Die Website ist nicht erreichbar: refused");
  // Placeholders go by name, not position: the Japanese text puts expected (20) before written
  // (10).
  EXPECT_EQ(text(none, "download.body_truncated", read_json(R"({"written": 10, "expected": 20})"), "ja"),
            "ダウンロードが途中で終わりました。バイト数: 20 中 10");
  EXPECT_EQ(text(none, "rule.op.eq", read_json(R"({"x": 1})"), "fr"), "est");
}

// The SDK's dictionary and the core's follow the same rules; each has the
// English keys exactly, in every locale, with the same placeholders.
void expect_consistent(const Tables& tables, std::size_t keys) {
  std::vector<std::string> locales;
  for (const auto& [locale, table] : tables) locales.push_back(locale);
  EXPECT_EQ(locales, LOCALES);
  const Table& en = *tables.find("en");
  EXPECT_EQ(en.size(), keys);
  for (const auto& [locale, table] : tables) {
    std::vector<std::string> names;
    for (const auto& [key, value] : table) names.push_back(key);
    std::vector<std::string> english;
    for (const auto& [key, value] : en) english.push_back(key);
    // This compares sequences, not sets, so each locale must list its keys in the same order as
    // English.
    EXPECT_EQ(names, english) << locale;
    for (const auto& [key, value] : table) {
      auto mine = placeholders(value);
      auto theirs = placeholders(*en.find(key));
      // Sorting allows a translation to move its placeholders around while names and their number
      // of uses must still agree.
      std::sort(mine.begin(), mine.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(mine, theirs) << locale << " " << key;
      EXPECT_FALSE(value.empty()) << locale << " " << key;
      EXPECT_NE(value.front(), ' ') << locale << " " << key;
      EXPECT_NE(value.back(), ' ') << locale << " " << key;
      // A text equal to the English one counts as untranslated, so a translation that happens to
      // be spelled the same fails here.
      if (locale != "en") {
        EXPECT_NE(value, *en.find(key)) << locale << " " << key;
      }
    }
  }
}

TEST(Common, EveryLocaleHasTheEnglishKeysAndPlaceholders) {
  // The count is pinned, so adding or removing a shared key means changing this number as well.
  expect_consistent(COMMON(), 43);
  for (const auto& [locale, table] : COMMON()) {
    // The comparison of two conditions works both ways: the product name must appear in the
    // transfer.through_browser text and must be absent from the others.
    for (const auto& [key, value] : table)
      EXPECT_EQ(value.find("Kestrin") != std::string::npos, key == "transfer.through_browser") << locale << " " << key;
    // With empty caller tables every key resolves to the locale's own text.
    for (const auto& [key, value] : table) EXPECT_EQ(*resolve(Tables{}, key, locale), value);
  }
  const Table& en = *COMMON().find("en");
  // Ties the operator list to the dictionary: a new rule operator needs its rule.op text.
  for (const auto op : ks_sdk::RULE_OPS) EXPECT_TRUE(en.contains("rule.op." + std::string(op))) << op;
  EXPECT_EQ(*COMMON().find("fr")->find("download.body_truncated"),
            "Le téléchargement s'est arrêté avant la fin. Octets\u00a0: {written} sur {expected}");
  EXPECT_EQ(*resolve(Tables{}, "on_existing.both", "uk-UA"), "Зберегти обидва");
  EXPECT_EQ(*resolve(Tables{}, "on_existing.both", "pt-BR"), "Ficar com os dois");
}

TEST(Common, PluginWordsOverrideLocaleByLocale) {
  const Tables mine = read_tables(read_json(R"({"en": {"on_existing.both": "Keep them both"}})"));
  EXPECT_EQ(*resolve(mine, "on_existing.both", "en"), "Keep them both");
  // The plugin overrides only English here, so German still gets the shared German text rather
  // than the plugin's English.
  EXPECT_EQ(*resolve(mine, "on_existing.both", "de"), "Beide behalten");
}

// The name and description hold keys, not finished text. A name that is unset, unknown or resolves
// to an empty text gives way to the id, while an unset or unknown description gives nothing.
TEST(ManifestWords, DisplayNameAndDescription) {
  ks_sdk::Manifest m{.id = "gallery", .version = "1", .protocol = 1, .entry = "w.py", .directory = "/p/gallery"};
  m.i18n = read_tables(read_json(R"({"en": {"plugin.name": "Gallery", "plugin.blank": ""}})"));
  EXPECT_EQ(m.display_name(), "gallery");
  m.name = "plugin.name";
  EXPECT_EQ(m.display_name("ja"), "Gallery");
  m.name = "plugin.unknown";
  EXPECT_EQ(m.display_name(), "gallery");
  m.name = "plugin.blank";
  EXPECT_EQ(m.display_name(), "gallery");
  EXPECT_FALSE(m.display_description());
  m.description = "plugin.unknown";
  EXPECT_FALSE(m.display_description());
  m.description = "plugin.name";
  EXPECT_EQ(m.display_description("de"), "Gallery");
  EXPECT_EQ(m.string("download.timeout", "de"), *COMMON().find("de")->find("download.timeout"));
}

TEST(Metrics, UnitsAndLookups) {
  using namespace ks_sdk::metrics;
  EXPECT_EQ(unit_of("video.duration"), Unit::SECONDS);
  EXPECT_EQ(name_of(unit_of("video.duration")), "seconds");
  EXPECT_EQ(unit_of("file.count"), Unit::ITEMS);
  EXPECT_EQ(unit_of("video.resolution"), Unit::PIXELS);
  // Unknown names throw instead of getting a default unit, and case counts: "File.size" is refused
  // although "file.size" exists.
  for (const char* bad : {"video.heigth", "", "File.size"}) EXPECT_THROW(unit_of(bad), std::out_of_range) << bad;
  EXPECT_EQ(METRICS.front().first, "file.size");
  EXPECT_EQ(METRICS.back().first, "video.duration");
  EXPECT_EQ(name_of(Unit::BYTES), "bytes");
}

TEST(ReadyMade, ExpandsShippedSections) {
  using namespace ks_sdk::sections;
  // Only an object whose "use" is a string asks for expansion. Plain sections, a bare number and a
  // "use" of 5 or null pass through unchanged.
  const Json plain = read_json(R"([{"id": "a"}, 5, {"use": 5}, {"use": null, "id": "b"}])");
  EXPECT_EQ(expanded(plain), plain);
  for (const char* other : {"{}", "\"x\"", "3", "null", "[]"}) EXPECT_EQ(expanded(read_json(other)), read_json(other));

  const Json out = expanded(read_json(R"([{"id": "a"}, {"use": "sdk:transfer", "id": "mine", "wizard": true}, {"id": "b"}])"));
  ASSERT_EQ(out.size(), 3u);
  // The shipped section replaces the whole entry. Nothing is merged, so the caller's id "mine" and
  // the wizard flag are gone, while the neighbours keep their places.
  EXPECT_EQ(out[1], SHIPPED()["transfer"]);
  EXPECT_EQ(out[1]["id"], "transfer");
  EXPECT_FALSE(out[1].contains("wizard"));
  EXPECT_EQ(out[1]["fields"][0]["default"], RECOGNISE);
  EXPECT_EQ(out[1]["fields"][0]["options"][1]["value"], REFRESH);

  // Both the prefix and the section name are matched exactly, including case, and an empty name
  // after the prefix is refused as well.
  for (const char* wanted : {"transfer", "sdk:", "SDK:transfer", "sdk:Transfer"}) {
    try {
      expanded(Json::array({{{"use", wanted}}}));
      FAIL() << wanted;
    } catch (const UnknownSection& error) {
      EXPECT_EQ(error.what(), "no section " + ks_sdk::i18n::literal(wanted) + " is shipped with this SDK");
    }
  }
  // The result must be a copy: changing its id may not reach the shared section or a later
  // expansion.
  Json first = expanded(read_json(R"([{"use": "sdk:transfer"}])"));
  first[0]["id"] = "changed";
  EXPECT_EQ(expanded(read_json(R"([{"use": "sdk:transfer"}])"))[0]["id"], "transfer");
  EXPECT_EQ(SHIPPED()["transfer"]["id"], "transfer");
  // Every word of the shipped section is in the SDK's dictionary.
  const Table& en = *COMMON().find("en");
  for (const char* key : {"section.transfer.label", "section.transfer.help", "settings.on_existing.label",
                          "settings.on_existing.help", "on_existing.recognise", "on_existing.refresh", "on_existing.both"})
    EXPECT_TRUE(en.contains(key)) << key;
}

}  // namespace
