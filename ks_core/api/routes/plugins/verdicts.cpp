#include "ks_core/api/routes/plugins/verdicts.hpp"

#include <map>

#include "ks_core/api/shapes/strings.hpp"
#include "ks_sdk/i18n.hpp"

namespace ks_core::api {
namespace {

using ks_sdk::Json;

// A number offered where the field declares the same number is kept as its
// decimal text; a text stays a text.
std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : ks_sdk::i18n::str_form(value);
}

// Strict JSON equality, except that numbers compare by value (1 and 1.0 are
// one option) and never equal a text.
bool same_value(const Json& offered, const Json& declared) {
  if (offered.is_number() && declared.is_number()) return offered == declared;
  return offered.type() == declared.type() && offered == declared;
}

}  // namespace

Json narrowed_to_schema(const Json& verdict, const ks_sdk::Manifest* manifest) {
  if (manifest == nullptr || !verdict.is_object()) return verdict;
  const auto offered = verdict.find("available_values");
  if (offered == verdict.end() || !offered->is_object()) return verdict;
  std::map<std::string, std::vector<Json>, std::less<>> declared;
  for (const auto& field : manifest->settings_fields()) {
    auto& values = declared[field.id];
    for (const auto& option : field.options) {
      if (option.is_object() && option.contains("value")) values.push_back(option["value"]);
    }
  }
  Json kept = Json::object();
  for (const auto& [field_id, values] : offered->items()) {
    const auto field = declared.find(field_id);
    if (field == declared.end() || field->second.empty() || !values.is_array()) continue;
    Json survivors = Json::array();
    for (const auto& value : values) {
      if (!value.is_string() && !value.is_number()) continue;
      for (const auto& option : field->second) {
        if (same_value(value, option)) {
          survivors.push_back(as_text(value));
          break;
        }
      }
    }
    // An empty picker is a dead end; the full list at least downloads something.
    if (!survivors.empty()) kept[field_id] = std::move(survivors);
  }
  Json narrowed = Json::object();
  for (const auto& [key, value] : verdict.items()) {
    if (key != "available_values") {
      narrowed[key] = value;
    } else if (!kept.empty()) {
      narrowed[key] = kept;
    }
  }
  return narrowed;
}

Json with_text(const Json& verdict, const ks_sdk::Manifest* manifest, std::string_view locale) {
  if (!verdict.is_object()) return verdict;
  const auto key = verdict.find("error_key");
  if (key == verdict.end() || !ks_sdk::truthy(*key)) {
    // "text" is the core's rendering of the key, as "cached" is the core's
    // memory: a plugin's own never stands in for either.
    if (!verdict.contains("text")) return verdict;
    Json untold = verdict;
    untold.erase("text");
    return untold;
  }
  const auto params = verdict.find("params");
  const Json none = nullptr;
  const Json& given = params != verdict.end() && ks_sdk::truthy(*params) ? *params : none;
  const std::string key_text = key->is_string() ? key->get<std::string>() : ks_sdk::i18n::str_form(*key);
  std::string text = render(manifest, key_text, given, locale);
  // A plugin may word its key as nothing; the key itself still says why.
  if (text.empty()) text = key_text;
  Json worded = verdict;
  worded["text"] = std::move(text);
  return worded;
}

Json phrase_dict(const Json& raw) {
  if (!raw.is_object()) return nullptr;
  const auto pattern = raw.find("pattern");
  if (pattern == raw.end() || !pattern->is_string() || pattern->get_ref<const std::string&>().empty()) return nullptr;
  const auto space = raw.find("space");
  if (space != raw.end() && !space->is_string()) return nullptr;
  return Json{{"pattern", *pattern}, {"space", space == raw.end() ? Json("") : *space}};
}

}  // namespace ks_core::api
