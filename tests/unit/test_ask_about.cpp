/*
 * Checks how a menu is read from JSON, and the exact JSON text written for a settings field and
 * for an answer.
 */
#include "ks_sdk/ask_about.hpp"

#include <gtest/gtest.h>

namespace {

using ks_sdk::Json;

TEST(ReadMenu, MalformedMenusReadAsNothing) {
  for (const char* raw : {"null", "[]", "\"menu\"", "{\"section\":\"s\"}", "{\"section\":\"s\",\"field\":0}",
                          "{\"section\":\"s\",\"field\":\"f\",\"options\":{\"id\":\"a\"}}",
                          "{\"section\":\"s\",\"field\":\"f\",\"options\":[]}",
                          "{\"section\":\"s\",\"field\":\"f\",\"options\":[{\"id\":\"\"},{\"id\":false},7]}"})
    EXPECT_FALSE(ks_sdk::read_menu(Json::parse(raw))) << raw;
}

TEST(ReadMenu, CandidatesKeepTheirOrderAndTakeTextForms) {
  // Five options give four offers: the number 0 and the text "0" both become "0", so the second is
  // dropped, and a null label reads as empty text.
  const auto menu = ks_sdk::read_menu(Json::parse(
      R"({"section":12,"field":"f","options":[{"id":"a","label":"la"},{"id":0},{"id":"0"},{"id":7,"label":null,"help":"h"},{"id":1.5}]})"));
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->section, "12");
  EXPECT_EQ(menu->options, (std::vector<ks_sdk::Offer>{{"a", "la", ""}, {"0", "", ""}, {"7", "", "h"}, {"1.5", "", ""}}));
  // Writing the menu out and reading it back must change nothing.
  EXPECT_EQ(ks_sdk::read_menu(menu->to_dict()), menu);
}

TEST(AskAboutWire, FieldFormsAlwaysCarryDefaultAndFlags) {
  ks_sdk::SettingField field{.id = "n", .type = ks_sdk::SettingType::INTEGER};
  // The whole number 0 is written as 0.0, and the untouched default still appears, as null.
  field.min = 0;
  EXPECT_EQ(ks_sdk::write_json(ks_sdk::dump_field(field)),
            R"({"id":"n","type":"integer","default":null,"computed":false,"min":0.0,"required":false,"remember":true})");
  ks_sdk::AskAbout answer{.url = "u"};
  EXPECT_EQ(ks_sdk::write_json(answer.to_dict()), R"({"url":"u","settings_schema":[],"i18n":{}})");
}

}  // namespace
