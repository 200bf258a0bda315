#pragma once
// Every declared global setting of the installation, one schema per owner:
// the core's own sections, the built-in handlers' and each installed plugin's.
// Built once at start-up on the loop thread and only read afterwards.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/settings/owners.hpp"
#include "ks_core/settings/values.hpp"
#include "ks_sdk/manifest.hpp"
#include "ks_sdk/transfer/settings.hpp"

namespace ks_core::settings {

using ks_sdk::SettingSection;

inline constexpr std::string_view GENERAL = "general";
inline constexpr std::string_view DOWNLOADS = "downloads";
inline constexpr std::string_view RUNS = "runs";
inline constexpr std::string_view JOURNAL = "journal";
inline constexpr std::string_view HTTP = "http";

// The core's own four sections and twenty fields. `downloads_dir` has no
// default here; the registry fills it in.
const std::vector<SettingSection>& CORE_SECTIONS();

// One owner's settings. The patterns of its fields are compiled when it is
// declared, once.
class OwnedSchema {
 public:
  OwnedSchema(std::string owner, std::vector<SettingSection> sections, bool whole_bounds = false);

  const std::string& owner() const { return owner_; }
  const std::vector<SettingSection>& sections() const { return sections_; }
  // Every field of every section, in order.
  std::vector<SettingField> fields() const;
  // Field id to field, in the order of fields().
  const std::vector<DeclaredField>& declared() const { return declared_; }
  const DeclaredField* find(std::string_view key) const;
  // Whether bounds were declared as whole numbers (the core's own schema).
  bool whole_bounds() const { return whole_bounds_; }

 private:
  std::string owner_;
  std::vector<SettingSection> sections_;
  std::vector<DeclaredField> declared_;
  bool whole_bounds_;
};

class SettingsRegistry {
 public:
  using Schemas = std::map<std::string, OwnedSchema, std::less<>>;
  // By owner, in sorted order.
  const Schemas& schemas() const { return schemas_; }

  // A second declaration of one owner replaces the first whole.
  void declare(const std::string& owner, std::vector<SettingSection> sections, bool whole_bounds = false);
  const SettingField* field_of(std::string_view owner, std::string_view key) const;
  const DeclaredField* declared_of(std::string_view owner, std::string_view key) const;
  // Field id to declared default, for the fields that have one, in order.
  Json defaults(std::string_view owner) const;
  // Declares the manifest's global settings under owner_of(its id), also
  // when it declares none.
  void add_manifest(const ks_sdk::Manifest& manifest);

 private:
  std::map<std::string, OwnedSchema, std::less<>> schemas_;
};

// The core's sections with the default of `downloads_dir` filled in.
std::vector<SettingSection> _with_downloads_default(const std::string& folder);

using HandlerSchemas = std::vector<std::pair<std::string, std::vector<SettingSection>>>;

// The core (with `downloads_default` when given, the empty text included)
// and each handler under "handler:" + scheme; no plugin.
SettingsRegistry built_in_registry(const std::optional<HandlerSchemas>& handler_schemas = std::nullopt,
                                   const std::optional<std::string>& downloads_default = std::nullopt);

// The transfer numbers for the next runs from the core's values in force:
// the five retry keys, converted (a fraction cut toward zero for the
// attempts, a text read as a number), the rest the transfer's defaults.
// Throws std::invalid_argument for a value that does not convert, and
// RetryPolicy's own error for one outside its rules.
ks_sdk::transfer::DownloadSettings download_settings_from(const Json& values);

// `values` of `owner` with every value its field can no longer carry put
// back to the field's default (or left out when it has none), each such key
// logged once as a warning; keys the owner does not declare pass unchanged.
Json representable_values(const SettingsRegistry& registry, std::string_view owner, Json values);

}  // namespace ks_core::settings
