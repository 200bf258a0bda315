/*
 * Turns settings records and a plugin's answer into JSON, and reads a menu back out of JSON. The
 * dump functions nest from section to field to subject to part; each builds its full object, with
 * null for an unset optional, and then prunes it, so children are already pruned when their parent
 * takes them in. The menu and the answer as a whole are not pruned, which keeps their lists
 * present even when empty. Reading is lenient about single candidates but strict about the menu's
 * own members.
 */
#include "ks_sdk/ask_about.hpp"

#include "ks_sdk/pytext.hpp"

namespace ks_sdk {
namespace ask_about_detail {

// Looks at the top level only, and removes just nulls and empty lists: false, zero, empty text and
// empty maps stay. {"id": "a", "label": null, "default": null, "options": []} becomes {"id": "a",
// "default": null}.
Json without_empty(const Json& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map.items()) {
    const bool empty = value.is_null() || (value.is_array() && value.empty());
    if (!empty || key == "default") out[key] = value;
  }
  return out;
}

}  // namespace ask_about_detail

namespace {

using ask_about_detail::without_empty;

// The null given for an unset value is what without_empty later removes, so an unset member
// vanishes from the wire form.
template <typename T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

Json part_form(const RulePart& part) {
  return without_empty(Json{{"id", part.id}, {"label", or_null(part.label)}, {"named", part.named}});
}

// Follows Python's idea of a false value. It matters for ids: a candidate with the id 0 is
// dropped, while one with the text "0" is kept.
bool blank(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value == 0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return true;
  }
}

// Text stays text and a number takes its decimal form; any other given value
// (true, a list or a map) is written as the plugin's language prints it.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Floats must be caught before the general number test, which is true for them as well.
  if (value.is_number_float()) return pytext::repr(value.get<double>());
  if (value.is_number()) return value.dump();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return write_json_python(value, false);
}

// Empty text is the one answer for a member that is missing or blank, so callers need to test only
// for that.
std::string member_text(const Json& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end() || blank(*found)) return {};
  return text_of(*found);
}

}  // namespace

// Text members are never null, so an empty label or help is still sent.
Json Offer::to_dict() const { return without_empty(Json{{"id", id}, {"label", label}, {"help", help}}); }

Json Menu::to_dict() const {
  Json list = Json::array();
  for (const auto& offer : options) list.push_back(offer.to_dict());
  Json out = Json::object();
  out["section"] = section;
  out["field"] = field;
  out["options"] = std::move(list);
  return out;
}

Json AskAbout::to_dict() const {
  Json schema = Json::array();
  for (const auto& section : sections) schema.push_back(dump_section(section));
  Json out = Json::object();
  out["url"] = url;
  out["settings_schema"] = std::move(schema);
  // The receiver gets a map here even if i18n was set to something else.
  out["i18n"] = i18n.is_object() ? i18n : Json::object();
  if (menu) out["menu"] = menu->to_dict();
  return out;
}

Json dump_section(const SettingSection& section) {
  Json fields = Json::array();
  for (const auto& field : section.fields) fields.push_back(dump_field(field));
  Json form = Json::object();
  form["id"] = section.id;
  form["label"] = or_null(section.label);
  form["help"] = or_null(section.help);
  form["wizard"] = section.wizard;
  form["fields"] = std::move(fields);
  return without_empty(form);
}

Json dump_field(const SettingField& field) {
  Json subjects = Json::array();
  for (const auto& subject : field.subjects) subjects.push_back(dump_subject(subject));
  Json form = Json::object();
  form["id"] = field.id;
  form["type"] = name_of(field.type);
  form["default"] = field.default_;
  form["label"] = or_null(field.label);
  form["help"] = or_null(field.help);
  form["options"] = Json(field.options);
  form["computed"] = field.computed;
  form["subjects"] = std::move(subjects);
  form["modes"] = Json(field.modes);
  form["deny_label"] = or_null(field.deny_label);
  form["allow_label"] = or_null(field.allow_label);
  form["min"] = or_null(field.min);
  form["max"] = or_null(field.max);
  form["pattern"] = or_null(field.pattern);
  form["required"] = field.required;
  form["link"] = or_null(field.link);
  // Pruning does not reach into this nested map, so "equals" stays even when it is null.
  form["visible_when"] =
      field.visible_when ? Json{{"field", field.visible_when->field}, {"equals", field.visible_when->equals}} : Json();
  form["remember"] = field.remember;
  return without_empty(form);
}

Json dump_subject(const RuleSubject& subject) {
  Json parts = Json::array();
  for (const auto& part : subject.parts) parts.push_back(part_form(part));
  Json form = Json::object();
  form["id"] = subject.id;
  form["label"] = or_null(subject.label);
  form["value"] = subject.value;
  form["parts"] = std::move(parts);
  form["ops"] = Json(subject.ops);
  form["options"] = Json(subject.options);
  return without_empty(form);
}

std::optional<Menu> read_menu(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  Menu menu{member_text(raw, "section"), member_text(raw, "field"), {}};
  // Without both names a pick could not be stored anywhere, so the whole menu is given up.
  if (menu.section.empty() || menu.field.empty()) return std::nullopt;
  const auto options = raw.find("options");
  if (options == raw.end() || !options->is_array()) return std::nullopt;
  // Unusable elements are skipped one by one: [{"id": "a"}, {"label": "x"}, 7] leaves a single
  // offer "a" with empty label and help.
  for (const auto& element : *options) {
    if (!element.is_object()) continue;
    const auto id = element.find("id");
    if (id == element.end() || blank(*id)) continue;
    menu.options.push_back({text_of(*id), member_text(element, "label"), member_text(element, "help")});
  }
  // A menu whose candidates were all dropped counts as no menu.
  if (menu.options.empty()) return std::nullopt;
  return menu;
}

}  // namespace ks_sdk
