#pragma once
// Search offers: the landing pages into whose own search box a phrase is
// typed, each captioned by a key into the words carried beside the offers.

#include "ks_sdk/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ks_sdk {

// Where a site writes the phrase into the path of its results address. Read
// off an address by the search dialog, never compiled here.
struct Phrase {
  std::string pattern;
  std::string space;

  // Both keys always, "space" also when empty.
  Json to_dict() const;
  bool operator==(const Phrase&) const = default;
};

// One tile of the search dialog.
struct SearchOffer {
  std::string id;
  std::string home;
  std::string label;
  std::optional<Phrase> phrase;
  std::string catalog_entry;

  // "id", "home", "label" always; "phrase" when set; "catalog_entry" when not empty.
  Json to_dict() const;
  bool operator==(const SearchOffer&) const = default;
};

// Everything one plugin offers, with the words its captions are keys into
// (locale to key to text, as a JSON object).
struct Searches {
  std::vector<SearchOffer> offers;
  Json i18n = Json::object();

  // The offers travel under "searches"; "i18n" always, also when empty.
  Json to_dict() const;
  bool operator==(const Searches&) const = default;
};

}  // namespace ks_sdk
