#include "ks_core/api/routes/route_helpers.hpp"

#include <system_error>

#include "ks_core/api/routes/route_table.hpp"
#include "ks_core/api/shapes/run_shape.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/paths.hpp"
#include "ks_core/projects/repository.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_core/remembered/remembered.hpp"
#include "ks_core/storage/paths.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_core/thumbs/cover.hpp"
#include "ks_sdk/paths.hpp"

namespace ks_core::api {

namespace fs = std::filesystem;

projects::Project project_or_404(CoreServices& core, const std::string& project_id) {
  if (!paths::is_project_id(project_id)) throw table::HttpError(404, "no project " + project_id);
  return stored_project_or_404(core, project_id);
}

projects::Project stored_project_or_404(CoreServices& core, const std::string& project_id) {
  try {
    return core.projects->get(project_id);
  } catch (const projects::UnknownProject&) {
    throw table::HttpError(404, "no project " + project_id);
  }
}

std::optional<fs::path> project_folder(CoreServices& core, const projects::Project& project) {
  if (!paths::is_project_id(project.id())) return std::nullopt;
  return core.paths.project_dir(project.id());
}

OpenRegistry::OpenRegistry(CoreServices& core, const projects::Project& project) {
  if (!project.plugin_id()) return;
  const auto folder = project_folder(core, project);
  std::error_code ec;
  // Opening the database would make the folder: a project that never ran
  // is looked at without leaving anything behind.
  if (!folder || !fs::is_directory(*folder, ec)) return;
  db_ = std::make_unique<storage::Connection>(storage::project_db::open_project_db(*folder));
  registry_ = std::make_unique<run::ProjectRegistry>(*db_, *project.plugin_id());
}

OpenRegistry::~OpenRegistry() { close(); }

void OpenRegistry::close() {
  registry_.reset();
  db_.reset();
}

std::optional<fs::path> inside_destination(const projects::Project& project, const std::string& stored) {
  const fs::path candidate(stored);
  if (candidate.is_absolute()) {
    const fs::path root = ks_sdk::paths::resolve_lenient(project.destination());
    const fs::path target = ks_sdk::paths::resolve_lenient(candidate);
    if (ks_sdk::paths::is_within(root, target)) return target;
    return std::nullopt;
  }
  try {
    return storage::paths::resolve_within(project.destination(), stored);
  } catch (const storage::paths::PathEscapeError&) {
    return std::nullopt;
  }
}

std::optional<thumbs::ThumbRequest> thumb_request_now(CoreServices& core, const thumbs::ThumbRequest& waited) {
  const std::string project_id = waited.project_dir.filename().string();
  if (!paths::is_project_id(project_id) || !core.projects->exists(project_id)) return std::nullopt;
  const projects::Project project = core.projects->get(project_id);
  std::optional<run::ThumbState> state;
  {
    OpenRegistry registry(core, project);
    if (registry) state = registry->thumb_state(waited.key);
  }
  if (!state || !state->has_file() || state->fresh() || state->refused()) return std::nullopt;
  const auto source = inside_destination(project, *state->path);
  if (!source) return std::nullopt;
  thumbs::ThumbRequest now = waited;
  now.source = *source;
  now.version = state->updated_at;
  return now;
}

std::int64_t downloaded_count(CoreServices& core, const projects::Project& project) {
  const auto folder = project_folder(core, project);
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return 0;
  storage::Connection db = storage::project_db::open_project_db(*folder);
  run::ProjectRegistry registry(db, project.plugin_id().value_or(""));
  return registry.downloaded_count();
}

std::optional<ks_sdk::Json> project_run(CoreServices& core, const std::string& project_id, std::string_view locale) {
  if (!core.runs) return std::nullopt;
  const auto run = core.runs->for_project(project_id);
  if (!run) return std::nullopt;
  return localised_run(*core.plugins, run->to_dict(), locale);
}

ProjectShapeSources shape_sources(CoreServices& core) {
  ProjectShapeSources sources{core.paths, *core.plugins, nullptr, nullptr,
                              [](const fs::path& folder) { return thumbs::cover::cover_stamp(folder); }};
  if (auto runs = core.runs)
    sources.queued_position = [runs](const std::string& id) -> std::optional<std::int64_t> {
      if (auto position = runs->queued_position(id)) return *position;
      return std::nullopt;
    };
  if (auto remembered = core.remembered)
    sources.secrets_of = [remembered](const std::string& plugin, const std::string& section) {
      return remembered->secrets_of(plugin, section);
    };
  return sources;
}

}  // namespace ks_core::api
