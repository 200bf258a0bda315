/*
 * Checks the core's built-in word tables against each other, then the order in which render looks
 * for a text: the plugin's tables, the core's, and at last the key itself. The plugins are small
 * manifests whose words are parsed from JSON in the test.
 */
#include "ks_core/api/shapes/strings.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using ks_core::api::CORE;
using ks_core::api::render;
using ks_sdk::Json;
using ks_sdk::read_json;

ks_sdk::Manifest plugin(std::string_view words) {
  ks_sdk::Manifest m{.id = "p", .version = "1", .protocol = 1, .entry = "w.py", .directory = "/p/p"};
  m.i18n = ks_sdk::i18n::read_tables(read_json(words));
  return m;
}

// The English table is the measure for the others. The counts of 16 keys and 13 locales are fixed
// here, so adding a key or a locale means changing them too.
TEST(CoreWords, EveryLocaleHasTheEnglishKeysAndPlaceholders) {
  const auto& en = *CORE().find("en");
  EXPECT_EQ(en.size(), 16u);
  std::size_t locales = 0;
  for (const auto& [locale, table] : CORE()) {
    ++locales;
    std::vector<std::string> keys;
    for (const auto& [key, value] : table) {
      keys.push_back(key);
      auto mine = ks_sdk::i18n::placeholders(value);
      auto theirs = ks_sdk::i18n::placeholders(*en.find(key));
      // Sorted because a translation may put its placeholders in another order.
      std::sort(mine.begin(), mine.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(mine, theirs) << locale << " " << key;
      if (locale != "en") {
        // Text equal to the English is taken for an untranslated entry.
        EXPECT_NE(value, *en.find(key)) << locale << " " << key;
      }
    }
    std::vector<std::string> english;
    for (const auto& [key, value] : en) english.push_back(key);
    EXPECT_EQ(keys, english) << locale;
  }
  EXPECT_EQ(locales, 13u);
  // No core key shadows one of the SDK's.
  for (const auto& [key, value] : en) EXPECT_FALSE(ks_sdk::i18n::COMMON().find("en")->contains(key)) << key;
}

TEST(CoreWords, RenderOrder) {
  const auto de = *CORE().find("de")->find("run.stopped");
  EXPECT_EQ(render(nullptr, "run.stopped", nullptr, "de"), de);
  EXPECT_EQ(render(nullptr, "run.stopped", nullptr, "de-AT"), de);
  EXPECT_EQ(render(nullptr, "run.stopped", nullptr, "uk-UA"), *CORE().find("uk")->find("run.stopped"));
  // A locale without words of its own falls back to English, while de-AT above finds de first.
  EXPECT_EQ(render(nullptr, "run.stopped", nullptr, "nl"), "The run was stopped");
  EXPECT_EQ(render(nullptr, "run.worker_silent", read_json(R"({"seconds": 300})")),
            "The plugin went quiet and was ended. Seconds waited: 300");
  // Without parameters the placeholder stays in the text; a parameter that the text does not use
  // is dropped, as in the next check.
  EXPECT_EQ(render(nullptr, "agent.tool"), "Called {tool}");
  EXPECT_EQ(render(nullptr, "run.started", read_json(R"({"x": 1})")), "The run began");
  EXPECT_EQ(render(nullptr, "download.timeout", nullptr, "de"), "Die Website hat nicht rechtzeitig geantwortet");
  EXPECT_EQ(render(nullptr, "no.such.key"), "no.such.key");
  // An unknown key stands for itself, with its parameters added so that they are not lost.
  EXPECT_EQ(render(nullptr, "no.such.key", read_json(R"({"count": 2})")), "no.such.key {'count': 2}");

  const auto english = plugin(R"({"en": {"run.stopped": "Halted", "blank": ""}})");
  // The plugin's English wins over the core's German, and its empty text counts as found.
  EXPECT_EQ(render(&english, "run.stopped", nullptr, "de"), "Halted");
  EXPECT_EQ(render(&english, "blank"), "");
  const auto german = plugin(R"({"de": {"run.stopped": "Angehalten!"}})");
  EXPECT_EQ(render(&german, "run.stopped", nullptr, "de"), "Angehalten!");
  // The plugin has neither French nor English here, so its German is passed over and the core's
  // French is used.
  EXPECT_EQ(render(&german, "run.stopped", nullptr, "fr"), *CORE().find("fr")->find("run.stopped"));
}

}  // namespace
