/*
 * Holds the table of the core's own settings, keeps the declared sections of each owner, and turns
 * stored values into what their users can take. A registry starts with the core's schema and the
 * handlers' ones, and add_manifest puts in a plugin's; lookups go from the owner to its schema and
 * then to the field. Of the two ways to read stored values, download_settings_from throws on one
 * it cannot convert, while representable_values logs it and falls back to the default.
 */
#include "ks_core/settings/schema.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "ks_core/logs.hpp"
#include "ks_sdk/messages.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/retry.hpp"

namespace ks_core::settings {

using ks_sdk::SettingApply;
using ks_sdk::SettingLevel;
using ks_sdk::SettingType;

namespace {

// One row of the tables below. Rows are filled by position, so a member added or moved here shifts
// the meaning of every row.
struct Spec {
  const char* id;
  SettingType type;
  Json default_;
  std::optional<double> min;
  std::optional<double> max;
  SettingLevel level;
  SettingApply apply;
  bool help = true;
};

// Label and help are text keys derived from the id: "port" gets "settings.port.label" and
// "settings.port.help". A row with help set to false leaves the field's help unset.
SettingField make(const Spec& spec) {
  SettingField field;
  field.id = spec.id;
  field.type = spec.type;
  field.default_ = spec.default_;
  field.min = spec.min;
  field.max = spec.max;
  field.label = "settings." + field.id + ".label";
  if (spec.help) field.help = "settings." + field.id + ".help";
  field.level = spec.level;
  field.apply = spec.apply;
  return field;
}

SettingSection section(std::string_view id, const std::vector<Spec>& specs) {
  SettingSection out;
  out.id = std::string(id);
  out.label = "settings." + out.id;
  for (const auto& spec : specs) out.fields.push_back(make(spec));
  return out;
}

constexpr auto B = SettingLevel::BASIC;
constexpr auto A = SettingLevel::ADVANCED;
constexpr auto LIVE = SettingApply::LIVE;
constexpr auto NEXT = SettingApply::NEXT_RUN;
constexpr auto RESTART = SettingApply::RESTART;
const std::optional<double> NONE;
// Every number has a bound its use can hold: a wait of the core's or a
// worker's is at most a day, as long as a server may ask a retry to wait,
// and a count fits the whole number it is read into.
constexpr double LONGEST_WAIT = ks_sdk::transfer::MAX_SERVER_DELAY;

std::vector<SettingSection> build_core_sections() {
  SettingSection general = section(GENERAL, {
      {"language", SettingType::CHOICE, "", NONE, NONE, B, LIVE},
      {"downloads_dir", SettingType::DIR, nullptr, NONE, NONE, B, LIVE},
      {"project_subfolders", SettingType::BOOLEAN, true, NONE, NONE, B, LIVE},
      {"open_in_program", SettingType::BOOLEAN, true, NONE, NONE, B, LIVE},
      {"ask_before_delete", SettingType::BOOLEAN, true, NONE, NONE, B, LIVE},
      {"port", SettingType::INTEGER, 8765, 1, 65535, A, RESTART},
      {"trash_limit", SettingType::INTEGER, 50, 0, 1000, B, LIVE},
      {"update_check", SettingType::BOOLEAN, true, NONE, NONE, B, LIVE},
      {"engine_update", SettingType::BOOLEAN, true, NONE, NONE, B, LIVE},
      {"ffmpeg_path", SettingType::FILE, "", NONE, NONE, A, LIVE},
  });
  // The languages go to the first field by index, so "language" must stay the first row of the
  // general section.
  for (const char* language : {"en", "de", "es", "fr", "it", "ja", "ko", "pl", "pt", "zh", "zh-hant", "uk", "ru"})
    general.fields[0].options.push_back(Json{{"value", language}});
  SettingSection downloads = section(DOWNLOADS, {
      {"max_downloads", SettingType::INTEGER, 10, 1, 100, B, LIVE},
      {"retry_attempts", SettingType::INTEGER, 5, 1, 20, B, LIVE},
      {"retry_max_delay", SettingType::NUMBER, 60.0, 1.0, LONGEST_WAIT, B, LIVE},
      {"retry_base_delay", SettingType::NUMBER, 1.0, 0.0, LONGEST_WAIT, A, LIVE, false},
      {"retry_factor", SettingType::NUMBER, 2.0, 1.0, 10.0, A, LIVE, false},
      {"retry_jitter", SettingType::NUMBER, 0.25, 0.0, 1.0, A, LIVE},
      {"host_connections", SettingType::INTEGER, 6, 1, 32, A, LIVE},
  });
  SettingSection runs = section(RUNS, {
      {"max_runs", SettingType::INTEGER, 2, 1, 10, B, NEXT},
      {"worker_silence_timeout", SettingType::NUMBER, 300.0, 10.0, LONGEST_WAIT, A, NEXT},
  });
  SettingSection journal = section(JOURNAL, {
      {"journal_limit", SettingType::INTEGER, 20000, 100, std::numeric_limits<int>::max(), B, NEXT},
  });
  return {general, downloads, runs, journal};
}

// Accepts booleans as 1 or 0, numbers, and text that is a number from end to end once stripped: "
// 2.5 " gives 2.5, but "2.5s" throws because only 3 of its 4 characters were read. Null, lists and
// objects throw too.
double number_of(const Json& value, const char* key) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = ks_sdk::pytext::strip(value.get<std::string>());
    std::size_t used = 0;
    double out = 0;
    try {
      out = std::stod(text, &used);
    } catch (const std::exception&) {
      // Zero marks the text as unread, so a failed parse ends in the same error, naming the key,
      // as any other unfit value.
      used = 0;
    }
    if (used != 0 && used == text.size()) return out;
  }
  throw std::invalid_argument(std::string(key) + ": could not convert " + ks_sdk::pytext::repr(value) + " to a number");
}

// A float is cut toward zero, so 5.9 gives 5, yet the text "5.9" is refused because parsing stops
// at the dot. A value that does not fit an int, such as 3000000000, falls through to the throw
// instead of being clamped.
int whole_of(const Json& value, const char* key) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
  } else if (value.is_number_float()) {
    const double n = std::trunc(value.get<double>());
    // The range is checked before the cast, because casting a double that an int cannot hold is
    // undefined behaviour.
    if (std::isfinite(n) && n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max())
      return static_cast<int>(n);
  } else if (value.is_string()) {
    const std::string text = ks_sdk::pytext::strip(value.get<std::string>());
    std::size_t used = 0;
    long long out = 0;
    try {
      // Base 10 is fixed: "010" reads as 10, and "0x10" is refused since only its first character
      // is used.
      out = std::stoll(text, &used, 10);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != 0 && used == text.size() && out >= std::numeric_limits<int>::min() &&
        out <= std::numeric_limits<int>::max())
      return static_cast<int>(out);
  }
  throw std::invalid_argument(std::string(key) + ": could not convert " + ks_sdk::pytext::repr(value) +
                              " to a whole number");
}

}  // namespace

// Built on the first call and shared from then on; whoever needs a variant must copy it, as
// _with_downloads_default does.
const std::vector<SettingSection>& CORE_SECTIONS() {
  static const std::vector<SettingSection> sections = build_core_sections();
  return sections;
}

OwnedSchema::OwnedSchema(std::string owner, std::vector<SettingSection> sections, bool whole_bounds)
    : owner_(std::move(owner)), sections_(std::move(sections)), whole_bounds_(whole_bounds) {
  // Reads the member sections_, because the parameter of nearly the same name has already been
  // moved from. The flat list lets find search all sections in one pass.
  for (auto& field : ks_sdk::flat_fields(sections_)) declared_.push_back(DeclaredField::of(std::move(field), whole_bounds));
}

std::vector<SettingField> OwnedSchema::fields() const { return ks_sdk::flat_fields(sections_); }

// If two sections declare the same id, the first one wins. The pointer leads into this schema and
// is good only as long as the schema lives.
const DeclaredField* OwnedSchema::find(std::string_view key) const {
  for (const auto& declared : declared_)
    if (declared.field.id == key) return &declared;
  return nullptr;
}

void SettingsRegistry::declare(const std::string& owner, std::vector<SettingSection> sections, bool whole_bounds) {
  // Erased first because emplace leaves an existing entry as it is. Declaring an owner again
  // therefore replaces its whole schema, and pointers looked up earlier for that owner must not be
  // used afterwards.
  schemas_.erase(owner);
  schemas_.emplace(owner, OwnedSchema(owner, std::move(sections), whole_bounds));
}

const DeclaredField* SettingsRegistry::declared_of(std::string_view owner, std::string_view key) const {
  auto found = schemas_.find(owner);
  if (found == schemas_.end()) return nullptr;
  return found->second.find(key);
}

const SettingField* SettingsRegistry::field_of(std::string_view owner, std::string_view key) const {
  const auto* declared = declared_of(owner, key);
  return declared ? &declared->field : nullptr;
}

// An unknown owner gives an empty object. Fields with a null default are left out, so the core's
// "downloads_dir" appears only when the registry was built with a folder for it.
Json SettingsRegistry::defaults(std::string_view owner) const {
  Json out = Json::object();
  auto found = schemas_.find(owner);
  if (found == schemas_.end()) return out;
  for (const auto& declared : found->second.declared())
    if (!declared.field.default_.is_null()) out[declared.field.id] = declared.field.default_;
  return out;
}

// Adding a manifest with the same id again replaces the plugin's earlier fields.
void SettingsRegistry::add_manifest(const ks_sdk::Manifest& manifest) {
  declare(owner_of(manifest.id), manifest.global_settings);
}

std::vector<SettingSection> _with_downloads_default(const std::string& folder) {
  // A copy, so that the folder set below does not reach the shared table.
  std::vector<SettingSection> sections = CORE_SECTIONS();
  for (auto& section : sections)
    for (auto& field : section.fields)
      if (field.id == "downloads_dir") field.default_ = folder;
  return sections;
}

// Without a downloads folder the core's table is declared as it stands, and without handler
// schemas the core is the only owner. Only the core asks for whole_bounds explicitly here.
SettingsRegistry built_in_registry(const std::optional<HandlerSchemas>& handler_schemas,
                                   const std::optional<std::string>& downloads_default) {
  SettingsRegistry registry;
  registry.declare(std::string(CORE_OWNER),
                   downloads_default ? _with_downloads_default(*downloads_default) : CORE_SECTIONS(), true);
  if (handler_schemas)
    for (const auto& [scheme, sections] : *handler_schemas)
      registry.declare(ks_sdk::messages::handler_address(scheme), sections);
  return registry;
}

// Reads just the five retry keys. A key that is absent takes the transfer default, but one present
// with null counts as given and throws. For example, {"retry_attempts": "3"} gives three attempts
// and defaults for the rest.
ks_sdk::transfer::DownloadSettings download_settings_from(const Json& values) {
  namespace transfer = ks_sdk::transfer;
  auto pick = [&](const char* key) -> const Json* {
    return values.is_object() && values.contains(key) ? &values[key] : nullptr;
  };
  const Json* attempts = pick("retry_attempts");
  const Json* base = pick("retry_base_delay");
  const Json* factor = pick("retry_factor");
  const Json* max_delay = pick("retry_max_delay");
  const Json* jitter = pick("retry_jitter");
  transfer::RetryPolicy retry(attempts ? whole_of(*attempts, "retry_attempts") : transfer::DEFAULT_ATTEMPTS,
                              base ? number_of(*base, "retry_base_delay") : transfer::DEFAULT_BASE_DELAY,
                              factor ? number_of(*factor, "retry_factor") : transfer::DEFAULT_FACTOR,
                              max_delay ? number_of(*max_delay, "retry_max_delay") : transfer::DEFAULT_MAX_DELAY,
                              jitter ? number_of(*jitter, "retry_jitter") : transfer::DEFAULT_JITTER);
  // Timeouts, chunk size and redirect limit are not taken from the values; they come from a
  // default-built object.
  const transfer::DownloadSettings plain;
  return transfer::DownloadSettings(plain.connect_timeout(), plain.read_timeout(), plain.chunk_size(),
                                    plain.max_redirects(), std::move(retry));
}

// Keys without a declared field pass through unchanged, and anything but an object gives an empty
// one. The values are taken by value so that the kept ones can be moved out.
Json representable_values(const SettingsRegistry& registry, std::string_view owner, Json values) {
  if (!values.is_object()) return Json::object();
  Json out = Json::object();
  for (auto& [key, value] : values.items()) {
    const SettingField* field = registry.field_of(owner, key);
    // The default is what a field holds when nothing is stored, even where
    // its own rules would refuse it (the empty "language": the system's).
    if (field == nullptr || value == field->default_ || representable(*field, value)) {
      out[key] = std::move(value);
      continue;
    }
    logs::logger("ks_core.settings.schema")
        ->warn("setting {} of {} cannot hold its stored value; using its default", key, owner);
    // With a null default the key is dropped altogether, so a reader finds it absent rather than
    // null.
    if (!field->default_.is_null()) out[key] = field->default_;
  }
  return out;
}

}  // namespace ks_core::settings
