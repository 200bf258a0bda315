/*
 * Builds the JSON of a plugin's search offers from the inside out: the list asks each offer for
 * its object, and an offer asks its phrase.
 */
#include "ks_sdk/searches.hpp"

namespace ks_sdk {

Json Phrase::to_dict() const { return Json{{"pattern", pattern}, {"space", space}}; }

Json SearchOffer::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["home"] = home;
  out["label"] = label;
  if (phrase) out["phrase"] = phrase->to_dict();
  if (!catalog_entry.empty()) out["catalog_entry"] = catalog_entry;
  return out;
}

Json Searches::to_dict() const {
  Json list = Json::array();
  for (const auto& offer : offers) list.push_back(offer.to_dict());
  Json out = Json::object();
  out["searches"] = std::move(list);
  // An i18n that is not an object, such as null, goes out as {}.
  out["i18n"] = i18n.is_object() ? i18n : Json::object();
  return out;
}

}  // namespace ks_sdk
