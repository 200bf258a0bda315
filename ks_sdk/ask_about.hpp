#pragma once
// A plugin's answer to what a person must be asked about one address: settings
// sections in the manifest's own shape, an optional menu of candidates and the
// words for every key they use; their wire forms, and the core's reader of a
// menu that came back over the pipe.

#include "ks_sdk/json.hpp"
#include "ks_sdk/manifest.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ks_sdk {

// One candidate a person may pick before the form exists.
struct Offer {
  std::string id;
  std::string label;
  std::string help;

  Json to_dict() const;
  bool operator==(const Offer&) const = default;
};

// Candidates, and the section and field under which the pick is stored.
struct Menu {
  std::string section;
  std::string field;
  std::vector<Offer> options;

  Json to_dict() const;
  bool operator==(const Menu&) const = default;
};

// One address and the settings that turn out to belong to it.
struct AskAbout {
  std::string url;
  std::vector<SettingSection> sections;
  std::optional<Menu> menu;
  Json i18n = Json::object();  // locale to key to text

  Json to_dict() const;
  bool operator==(const AskAbout&) const = default;
};

// The wire forms of the settings records, pruned: null members and empty
// lists are left out, except "default", which always stays.
Json dump_section(const SettingSection& section);
Json dump_field(const SettingField& field);
Json dump_subject(const RuleSubject& subject);

// A menu read off the wire, or nothing. Never fails: a malformed menu costs
// the person the menu, never the form, and a candidate without an id is
// dropped (it could be stored but never explained).
std::optional<Menu> read_menu(const Json& raw);

namespace ask_about_detail {
Json without_empty(const Json& map);
}  // namespace ask_about_detail

}  // namespace ks_sdk
