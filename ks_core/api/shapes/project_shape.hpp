#pragma once
// The one JSON object that describes a project in every HTTP answer, and the
// one that describes a trash record. Neither travels the event channel. The
// builders read only: no database, no folder made, nothing started.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_core/paths.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/projects/project.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::api {

// What a project's shape reads of the running core.
struct ProjectShapeSources {
  const paths::CorePaths& paths;
  const plugins::PluginRegistry& plugins;
  // The project's place among the waiting, from 1; none when it is not waiting.
  std::function<std::optional<std::int64_t>(const std::string& project_id)> queued_position;
  // The section keys a plugin's remembered answers hold as secret.
  std::function<std::vector<std::string>(const std::string& plugin_id, const std::string& section_id)> secrets_of;
  // The cover stamp of a project folder: the cover's modification time in
  // nanoseconds as text, or none without a cover.
  std::function<std::optional<std::string>(const std::filesystem::path& folder)> cover_stamp;
};

// What only some answers carry. `run` is the run shape already built in the
// same locale; `schema` the plugin's form (an empty one still travels);
// `warnings` only when not empty; `downloaded` 0 included.
struct ProjectShapeExtras {
  std::optional<ks_sdk::Json> run;
  std::optional<ks_sdk::Json> schema;
  std::optional<std::vector<std::string>> warnings;
  std::optional<std::int64_t> downloaded;
};

// The project shape. A plugin's secret values never leave in it: the
// manifest's secret fields are left out of "settings", and a section's keys
// its remembered answers hold as secret out of "section_settings".
ks_sdk::Json project_dict(const projects::Project& project, const ProjectShapeSources& sources,
                          std::string_view locale, const ProjectShapeExtras& extras = {});

// project_dict in two halves, for settings or answers too wide to copy on
// the loop: the shape with "settings" and "section_settings" null in their
// places, and put_settings, which reads nothing of the running core and may
// run on any thread.
struct ShapeButSettings {
  ks_sdk::Json shape;
  // The manifest's secret fields, left out of "settings".
  std::vector<std::string> secret_fields;
  // Each section's keys held as secret, left out of "section_settings", in
  // the order of the project's sections.
  std::vector<std::pair<std::string, std::vector<std::string>>> section_secrets;
};
ShapeButSettings project_dict_but_settings(const projects::Project& project, const ProjectShapeSources& sources,
                                           std::string_view locale, const ProjectShapeExtras& extras = {});
void put_settings(ShapeButSettings& shaped, const projects::Project& project);

// What a trash record shows: never its stored settings, description or schedule.
struct DeletedFields {
  std::string id;
  std::string name;
  std::filesystem::path destination;
  std::optional<std::string> plugin_id;
  std::vector<std::string> sources;
  std::vector<std::string> tags;
  bool files_removed = false;
  std::string deleted_at;
};
ks_sdk::Json deleted_dict(const DeletedFields& record);

}  // namespace ks_core::api
