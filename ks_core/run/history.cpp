#include "ks_core/run/history.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "ks_core/logs.hpp"
#include "ks_core/storage/project_db.hpp"

namespace ks_core::run {

namespace fs = std::filesystem;
using ks_sdk::Json;

namespace {

const char* const HISTORY_LOGGER = "ks_core.run.manager";

std::optional<std::string> text_or_none(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

std::optional<std::string> known_result(const std::optional<std::string>& word) {
  static constexpr std::array<std::string_view, 4> WORDS = {"completed", "failed", "stopped", "crashed"};
  if (!word) return std::nullopt;
  for (auto known : WORDS)
    if (*word == known) return word;
  if (!word->empty())
    logs::logger(HISTORY_LOGGER)->warn("a stored run has the unknown result {}; read as none", *word);
  return std::nullopt;
}

// The project.db of a project folder, never created here.
std::optional<storage::Connection> existing_project_db(const paths::CorePaths& paths, const std::string& project_id) {
  try {
    std::error_code ignored;
    const fs::path folder = paths.project_dir(project_id);
    if (!fs::is_regular_file(folder / storage::project_db::PROJECT_DB_NAME, ignored)) return std::nullopt;
    return storage::project_db::open_project_db(folder);
  } catch (const std::exception& e) {
    logs::logger(HISTORY_LOGGER)->warn("could not open the project.db of project {}: {}", project_id, e.what());
    return std::nullopt;
  }
}

}  // namespace

std::optional<Json> stored_params(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  Json parsed = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.empty()) return std::nullopt;
  return parsed;
}

void note_resumable(storage::Connection& core_db, const std::string& run_id, bool resumable) {
  auto update = core_db.prepare("UPDATE run SET resumable = ? WHERE id = ?");
  update.bind(1, resumable ? 1 : 0);
  update.bind(2, run_id);
  update.exec();
}

Counts counts_on_disk(const paths::CorePaths& paths, const std::string& project_id, const std::string& plugin_id) {
  auto db = existing_project_db(paths, project_id);
  if (!db) return {};
  try {
    ProjectRegistry registry(*db, plugin_id);
    return registry.counts();
  } catch (const std::exception& e) {
    logs::logger(HISTORY_LOGGER)->warn("could not count the items of project {}: {}", project_id, e.what());
    return {};
  }
}

std::optional<StoredRun> last_stored_run(storage::Connection& core_db, const paths::CorePaths& paths,
                                         const std::string& project_id) {
  auto read = core_db.prepare(
      "SELECT id, plugin_id, resumed, started_at, finished_at, result, error_key, params, resumable FROM run "
      "WHERE project_id = ? ORDER BY started_at DESC, rowid DESC LIMIT 1");
  read.bind(1, project_id);
  if (!read.executeStep()) return std::nullopt;
  StoredRun out;
  out.id = read.getColumn("id").getString();
  out.plugin_id = text_or_none(read.getColumn("plugin_id"));
  out.resumed = read.getColumn("resumed").getInt64() != 0;
  out.started_at = read.getColumn("started_at").getString();
  out.finished_at = text_or_none(read.getColumn("finished_at"));
  out.result = known_result(text_or_none(read.getColumn("result")));
  out.error_key = text_or_none(read.getColumn("error_key"));
  out.error_params = stored_params(text_or_none(read.getColumn("params")));
  const auto resumable = read.getColumn("resumable");
  out.resumable = !resumable.isNull() && resumable.getInt64() != 0;
  read.reset();
  out.counts = counts_on_disk(paths, project_id, out.plugin_id.value_or(""));
  return out;
}

std::optional<RunStatus> last_from_history(storage::Connection& core_db, const paths::CorePaths& paths,
                                           const std::string& project_id) {
  const auto last = last_stored_run(core_db, paths, project_id);
  if (!last) return std::nullopt;
  RunStatus::Fields f;
  f.id = last->id;
  f.project_id = project_id;
  f.plugin_id = last->plugin_id;
  f.state = RunState::FINISHED;
  f.resumed = last->resumed;
  f.started_at = last->started_at;
  for (const auto result : {RunResult::COMPLETED, RunResult::FAILED, RunResult::STOPPED, RunResult::CRASHED})
    if (last->result && *last->result == to_text(result)) f.result = result;
  f.error_key = last->error_key;
  f.error_params = last->error_params;
  f.resumable = last->resumable;
  f.counts = last->counts;
  return RunStatus(std::move(f));
}

void StrandedRows::add(const std::string& project_id, const std::string& plugin_id, std::int64_t rows) {
  if (rows > 0) rows_[{project_id, plugin_id}] += rows;
}

std::int64_t StrandedRows::take(const std::string& project_id, const std::string& plugin_id) {
  const auto found = rows_.find({project_id, plugin_id});
  if (found == rows_.end()) return 0;
  const std::int64_t rows = found->second;
  rows_.erase(found);
  return rows;
}

std::int64_t release_unfinished(storage::Connection& core_db, const paths::CorePaths& paths,
                                StrandedRows* stranded) {
  // The last run of each project, when it never got its end record.
  std::vector<std::pair<std::string, std::string>> unfinished;
  {
    auto read = core_db.prepare(
        "SELECT r.project_id, r.plugin_id FROM run r WHERE r.finished_at IS NULL AND r.plugin_id IS NOT NULL "
        "AND r.rowid = (SELECT l.rowid FROM run l WHERE l.project_id = r.project_id "
        "ORDER BY l.started_at DESC, l.rowid DESC LIMIT 1)");
    while (read.executeStep())
      unfinished.emplace_back(read.getColumn(0).getString(), read.getColumn(1).getString());
  }
  std::int64_t moved = 0;
  for (const auto& [project_id, plugin_id] : unfinished) {
    auto db = existing_project_db(paths, project_id);
    if (!db) continue;
    try {
      ProjectRegistry registry(*db, plugin_id);
      const std::int64_t released = registry.release_in_flight();
      moved += released;
      if (stranded != nullptr) stranded->add(project_id, plugin_id, released);
    } catch (const std::exception& e) {
      logs::logger(HISTORY_LOGGER)->warn("could not release the rows in flight of project {}: {}", project_id,
                                         e.what());
    }
  }
  return moved;
}

}  // namespace ks_core::run
