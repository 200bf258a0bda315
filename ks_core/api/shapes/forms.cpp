/*
 * Builds the JSON of settings forms from the declared structs, keeping no state between calls.
 * section_dict calls field_dict for each field, which in turn hands options to resolved_option and
 * rule subjects to resolved_subject; menu_dict stands apart. Declared texts all pass through
 * resolved, and the caller then picks what a missing one becomes: label_or puts an id or code in
 * its place, or_null sends null, and an option keeps its key.
 */
#include "ks_core/api/shapes/forms.hpp"

#include <cmath>
#include <cstdint>

#include "ks_sdk/metrics.hpp"

namespace ks_core::api {
namespace {

using ks_sdk::Json;

Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// An object whose members are appended in order: without the pair arrays an
// initializer list makes and unmakes for every member, which dominated the
// settings tree of many owners. The keys are distinct by construction.
class Members {
 public:
  // Capacity only, not a limit: a count that is too low costs a reallocation, not a member.
  explicit Members(std::size_t count) { out_.get_ref<Json::object_t&>().reserve(count); }
  Members& add(std::string_view key, Json value) {
    out_.get_ref<Json::object_t&>().try_emplace(key, std::move(value));
    return *this;
  }
  // Moves the object out, so the builder is spent afterwards. It returns by value, which lets a
  // whole chain run on a temporary Members.
  Json take() { return std::move(out_); }

 private:
  Json out_ = Json::object();
};

// A label that must show something: the resolved text, else `fallback` (for
// an empty text too).
std::string label_or(const std::optional<std::string>& key, Words words, std::string_view locale,
                     std::string_view fallback) {
  // Without words, resolved hands back the key itself, so the fallback is used only when the key
  // is absent or empty. With words it also covers a key that no table has.
  const auto text = resolved(key, words, locale);
  return text && !text->empty() ? *text : std::string(fallback);
}

template <class Value>
Json or_null(const std::optional<Value>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <class Enum>
Json name_or_null(const std::optional<Enum>& value) {
  return value ? Json(ks_sdk::name_of(*value)) : Json(nullptr);
}

// The label key is built from the code: for a code "x" it is "rule.op.x". Null words send that key
// as the label, while words lacking it send plain "x".
Json operator_dict(const std::string& code, Words words, std::string_view locale) {
  return Json{{"id", code}, {"label", label_or("rule.op." + code, words, locale, code)}};
}

Json options_of(const std::vector<Json>& options, Words words, std::string_view locale) {
  Json out = Json::array();
  for (const auto& option : options) out.push_back(resolved_option(option, words, locale));
  return out;
}

// An "integer" field's whole bounds travel as whole numbers (1, not 1.0).
Json bound_of(const ks_sdk::SettingField& field, const std::optional<double>& bound) {
  constexpr double EXACT = 9007199254740992.0;  // 2^53: every whole double up to here is exact
  if (!bound) return nullptr;
  // For an INTEGER field 1.0 leaves as 1 and 1.5 stays 1.5; for other types 1.0 stays a double.
  // The size test also keeps the cast within int64 range, since converting a larger double, or
  // infinity, would be undefined.
  if (field.type == ks_sdk::SettingType::INTEGER && std::trunc(*bound) == *bound && std::abs(*bound) <= EXACT)
    return static_cast<std::int64_t>(*bound);
  return *bound;
}

}  // namespace

std::optional<std::string> resolved(const std::optional<std::string>& key, Words words, std::string_view locale) {
  if (!key) return std::nullopt;
  // Null words mean that the reader translates, so the key passes untouched. This must come before
  // the lookup, which dereferences words.
  if (words == nullptr) return key;
  if (const std::string* text = ks_sdk::i18n::resolve(*words, *key, locale)) return *text;
  return std::nullopt;
}

Json resolved_option(const Json& option, Words words, std::string_view locale) {
  // Works on a full copy, so members other than the label pass through unchanged, and so does an
  // option that is not an object.
  Json out = option;
  if (!out.is_object()) return out;
  const auto label = out.find("label");
  if (label == out.end() || !label->is_string()) return out;
  // When no table has the text the label keeps its key rather than becoming null, unlike the help
  // texts of a field.
  if (const auto text = resolved(label->get<std::string>(), words, locale)) *label = *text;
  return out;
}

Json resolved_subject(const ks_sdk::RuleSubject& subject, Words words, std::string_view locale) {
  Json parts = Json::array();
  for (const auto& part : subject.parts) {
    parts.push_back(Json{{"id", part.id}, {"label", label_or(part.label, words, locale, part.id)}, {"named", part.named}});
  }
  Json ops = Json::array();
  for (const auto& code : subject.ops) ops.push_back(operator_dict(code, words, locale));
  return Json{{"id", subject.id},
              {"label", label_or(subject.label, words, locale, subject.id)},
              {"value", subject.value},
              {"parts", std::move(parts)},
              {"ops", std::move(ops)},
              {"options", options_of(subject.options, words, locale)}};
}

Json field_dict(const ks_sdk::SettingField& field, Words words, std::string_view locale) {
  Json subjects = Json::array();
  for (const auto& subject : field.subjects) subjects.push_back(resolved_subject(subject, words, locale));
  // Starts as JSON null, as wizard and unit do below, so the key is still sent when nothing was
  // declared.
  Json visible_when = nullptr;
  if (field.visible_when) visible_when = Json{{"field", field.visible_when->field}, {"equals", field.visible_when->equals}};
  Json wizard = nullptr;
  if (field.wizard) {
    // A wizard tick without a label of its own shows the field's id, not the field's label.
    wizard = Json{{"label", label_or(field.wizard->label, words, locale, field.id)},
                  {"help", or_null(resolved(field.wizard->help, words, locale))},
                  {"means", field.wizard->means}};
  }
  Json unit = nullptr;
  // The unit is derived from what the field measures, so the two are either both null or both set.
  if (field.measures) unit = ks_sdk::metrics::name_of(ks_sdk::metrics::unit_of(*field.measures));
  // 23 is the number of add calls below; change it along with them. The order of the calls is the
  // order of the members.
  return Members(23)
      .add("id", field.id)
      .add("type", ks_sdk::name_of(field.type))
      .add("default", field.default_)
      .add("label", label_or(field.label, words, locale, field.id))
      .add("help", or_null(resolved(field.help, words, locale)))
      .add("options", options_of(field.options, words, locale))
      .add("computed", field.computed)
      .add("subjects", std::move(subjects))
      .add("modes", field.modes)
      .add("deny_label", or_null(resolved(field.deny_label, words, locale)))
      .add("allow_label", or_null(resolved(field.allow_label, words, locale)))
      .add("min", bound_of(field, field.min))
      .add("max", bound_of(field, field.max))
      .add("pattern", or_null(field.pattern))
      .add("required", field.required)
      .add("link", or_null(field.link))
      .add("level", name_or_null(field.level))
      .add("apply", name_or_null(field.apply))
      .add("secret", field.is_secret())
      .add("visible_when", std::move(visible_when))
      .add("wizard", std::move(wizard))
      .add("measures", or_null(field.measures))
      .add("unit", std::move(unit))
      .take();
}

Json section_dict(const ks_sdk::SettingSection& section, Words words, std::string_view locale) {
  Json fields = Json::array();
  for (const auto& field : section.fields) fields.push_back(field_dict(field, words, locale));
  return Json{{"id", section.id},
              {"label", or_null(resolved(section.label, words, locale))},
              {"help", or_null(resolved(section.help, words, locale))},
              {"wizard", section.wizard},
              {"fields", std::move(fields)}};
}

Json menu_dict(const ks_sdk::Menu* menu, Words words, std::string_view locale) {
  if (menu == nullptr) return nullptr;
  // An offer's texts are plain strings in which empty stands for none. Turning empty into nullopt
  // makes them leave as null; otherwise null words would send "" as if it were a text.
  const auto key = [](const std::string& text) { return text.empty() ? std::nullopt : std::optional(text); };
  Json options = Json::array();
  for (const auto& offer : menu->options) {
    options.push_back(Json{{"id", offer.id},
                           {"label", or_null(resolved(key(offer.label), words, locale))},
                           {"help", or_null(resolved(key(offer.help), words, locale))}});
  }
  return Json{{"section", menu->section}, {"field", menu->field}, {"options", std::move(options)}};
}

}  // namespace ks_core::api
