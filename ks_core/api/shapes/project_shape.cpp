/*
 * Builds the JSON object for a project from the stored project, the plugin registry and a few
 * lookup functions, and a smaller one for a trash record. The project object is made in two steps:
 * the first fills the keys around the settings and notes which answers are secret, the second
 * copies the answers without those. The notes travel between them in ShapeButSettings, so the
 * first step has to run before the second; project_dict runs both in a row.
 */
#include "ks_core/api/shapes/project_shape.hpp"

#include <algorithm>

#include "ks_core/api/shapes/run_shape.hpp"

namespace ks_core::api {
namespace {

using ks_sdk::Json;

template <class Value>
Json or_null(const std::optional<Value>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Only top-level names are compared: {"a": 1, "token": "x"} with "token" hidden gives {"a": 1}. A
// value that is not an object comes back as it is.
Json without(const Json& object, const std::vector<std::string>& hidden) {
  if (!object.is_object() || hidden.empty()) return object;
  Json kept = Json::object();
  for (const auto& [key, value] : object.items()) {
    if (std::find(hidden.begin(), hidden.end(), key) == hidden.end()) kept[key] = value;
  }
  return kept;
}

}  // namespace

ShapeButSettings project_dict_but_settings(const projects::Project& project, const ProjectShapeSources& sources,
                                           std::string_view locale, const ProjectShapeExtras& extras) {
  // A row the core did not write may hold an id that names no folder of its own.
  const std::optional<std::filesystem::path> folder =
      paths::is_project_id(project.id()) ? std::optional(sources.paths.project_dir(project.id())) : std::nullopt;
  // One look at the disk, so "has_cover" and "cover_at" cannot disagree.
  const std::optional<std::string> stamp =
      sources.cover_stamp && folder ? sources.cover_stamp(*folder) : std::nullopt;
  const auto& plugin_id = project.plugin_id();
  // An empty id counts as no plugin here: joined to the path below, it would name the "plugins"
  // folder itself.
  const bool named = plugin_id && !plugin_id->empty();
  // Null when no plugin is chosen or it is not installed; "plugin_name" then becomes null and
  // "runnable" false, and the rest of the shape is still built.
  const auto plugin = installed_plugin(sources.plugins, plugin_id);

  ShapeButSettings out;
  std::vector<std::string>& secret_fields = out.secret_fields;
  if (plugin) {
    for (const auto& field : plugin->manifest.settings_fields())
      if (field.is_secret()) secret_fields.push_back(field.id);
  }
  // The keys alone, read here; the answers are copied by put_settings.
  for (const auto& [section_id, answers] : project.section_settings().items())
    out.section_secrets.emplace_back(section_id, named && sources.secrets_of ? sources.secrets_of(*plugin_id, section_id)
                                                                             : std::vector<std::string>{});

  // Values that may be missing are written as null, so these keys are present for each project.
  // "settings" and "section_settings" stay null until put_settings replaces them.
  Json shape{{"id", project.id()},
             {"name", project.name()},
             {"destination", project.destination().string()},
             {"plugin_id", or_null(plugin_id)},
             {"plugin_name", plugin ? Json(plugin->manifest.display_name(locale)) : Json(nullptr)},
             {"plugin_state_dir", named && folder ? Json((*folder / "plugins" / *plugin_id).string()) : Json(nullptr)},
             {"runnable", plugin != nullptr},
             {"queued_position", sources.queued_position ? or_null(sources.queued_position(project.id())) : Json(nullptr)},
             {"created_at", project.created_at()},
             {"seen", project.seen()},
             {"sources", project.sources()},
             {"sites", project.sites()},
             {"tags", project.tags()},
             {"description", or_null(project.description())},
             {"settings", nullptr},
             {"section_settings", nullptr},
             {"run", extras.run ? *extras.run : Json(nullptr)},
             {"files_count", or_null(project.files_count())},
             {"files_size", or_null(project.files_size())},
             {"has_cover", stamp.has_value()},
             {"cover_at", or_null(stamp)}};
  // Stored settings that could not be opened are named, never shown as
  // defaults: a person sees that they are there and kept.
  if (!project.readable())
    shape["unreadable"] = Json{{"settings", project.settings_unreadable()},
                               {"section_settings", project.unreadable_sections()}};
  // Unlike "run", these keys are absent rather than null when there is nothing to give.
  if (extras.schema) shape["settings_schema"] = *extras.schema;
  if (extras.warnings && !extras.warnings->empty()) shape["warnings"] = *extras.warnings;
  if (extras.downloaded) shape["downloaded_files"] = *extras.downloaded;
  out.shape = std::move(shape);
  return out;
}

// Needs the project that `shaped` was made from, since the secret keys noted there are applied to
// this one's answers.
void put_settings(ShapeButSettings& shaped, const projects::Project& project) {
  shaped.shape["settings"] = without(project.settings(), shaped.secret_fields);
  Json sections = Json::object();
  const Json& answers = project.section_settings();
  // Walks the sections noted in the first step. One that is gone by now is skipped, and one added
  // since is left out, as its secret keys were never looked up.
  for (const auto& [section_id, hidden] : shaped.section_secrets)
    if (const auto found = answers.find(section_id); found != answers.end())
      sections[section_id] = without(*found, hidden);
  shaped.shape["section_settings"] = std::move(sections);
}

Json project_dict(const projects::Project& project, const ProjectShapeSources& sources, std::string_view locale,
                  const ProjectShapeExtras& extras) {
  ShapeButSettings shaped = project_dict_but_settings(project, sources, locale, extras);
  put_settings(shaped, project);
  return std::move(shaped.shape);
}

Json deleted_dict(const DeletedFields& record) {
  return Json{{"id", record.id},
              {"name", record.name},
              {"destination", record.destination.string()},
              {"plugin_id", or_null(record.plugin_id)},
              {"sources", record.sources},
              {"tags", record.tags},
              {"files_removed", record.files_removed},
              {"deleted_at", record.deleted_at}};
}

}  // namespace ks_core::api
