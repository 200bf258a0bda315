/*
 * Reads a project's past runs back from the run table of core.db and, at start-up, closes the runs
 * that have no end recorded. Unreadable details (a strange result word, broken params, a
 * project.db that won't open) become none or zero counts here, so one damaged row doesn't hide the
 * rest. Item counts come from the project's own project.db at the moment of asking.
 * release_unfinished puts a stranded count on a run's row, held sums those counts and told clears
 * them. It must finish before any run starts, because it takes every row without finished_at for a
 * dead run.
 */
#include "ks_core/run/history.hpp"

#include <limits>

#include <SQLiteCpp/SQLiteCpp.h>

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "ks_core/isotime.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/storage/aside.hpp"
#include "ks_core/storage/project_db.hpp"

namespace ks_core::run {

namespace fs = std::filesystem;
using ks_sdk::Json;

namespace {

const char* const HISTORY_LOGGER = "ks_core.run.manager";

// Keeps NULL apart from an empty string; getString alone gives "" for both.
std::optional<std::string> text_or_none(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// Lets through only the words this core knows. A new result has to be added here and in result_of,
// or its rows read back as none.
std::optional<std::string> known_result(const std::optional<std::string>& word) {
  static constexpr std::array<std::string_view, 4> WORDS = {"completed", "failed", "stopped", "crashed"};
  if (!word) return std::nullopt;
  for (auto known : WORDS)
    if (*word == known) return word;
  // An empty word becomes none quietly; only a non-empty unknown one is logged.
  if (!word->empty())
    logs::logger(HISTORY_LOGGER)->warn("a stored run has the unknown result {}; read as none", *word);
  return std::nullopt;
}

// Matches against to_text, the same function that writes the word in release_unfinished, so stored
// and read spellings can't drift apart.
std::optional<RunResult> result_of(const std::optional<std::string>& word) {
  if (word)
    for (const auto result : {RunResult::COMPLETED, RunResult::FAILED, RunResult::STOPPED, RunResult::CRASHED})
      if (*word == to_text(result)) return result;
  return std::nullopt;
}

// The project.db of a project folder, never created here.
std::optional<storage::Connection> existing_project_db(const paths::CorePaths& paths, const std::string& project_id) {
  // The path lookup sits inside the try as well, so a project id that makes it throw ends as a
  // warning and none, like a failed open.
  try {
    std::error_code ignored;
    const fs::path folder = paths.project_dir(project_id);
    // Checked before opening, so a project without the file gives none with no warning. The
    // error_code overload keeps a file system error from throwing.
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
  // With exceptions off, broken text comes back as a discarded value instead of throwing. So
  // "{oops", "[1]" and "{}" all give none, while {"error": "x"} is returned.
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
  // Columns read from the statement's current row, so this one too must be used before the reset
  // below.
  const auto resumable = read.getColumn("resumable");
  out.resumable = !resumable.isNull() && resumable.getInt64() != 0;
  // Ends the read on core.db before the project's own database is opened and counted, which may
  // take a while.
  read.reset();
  out.counts = counts_on_disk(paths, project_id, out.plugin_id.value_or(""));
  return out;
}

std::optional<RunResult> stored_result(storage::Connection& core_db, const std::string& project_id,
                                       const std::string& run_id) {
  // The project id must match too, so a run id belonging to another project answers none.
  auto read = core_db.prepare("SELECT result FROM run WHERE id = ? AND project_id = ? AND finished_at IS NOT NULL");
  read.bind(1, run_id);
  read.bind(2, project_id);
  if (!read.executeStep()) return std::nullopt;
  return result_of(known_result(text_or_none(read.getColumn(0))));
}

std::optional<RunStatus> last_from_history(storage::Connection& core_db, const paths::CorePaths& paths,
                                           const std::string& project_id) {
  const auto last = last_stored_run(core_db, paths, project_id);
  if (!last) return std::nullopt;
  RunStatus::Fields f;
  f.id = last->id;
  f.project_id = project_id;
  f.plugin_id = last->plugin_id;
  // Set for any stored row, even one whose end was never recorded, as when release_unfinished had
  // to leave it; its result is simply whatever the row holds.
  f.state = RunState::FINISHED;
  f.resumed = last->resumed;
  f.started_at = last->started_at;
  f.result = result_of(last->result);
  f.error_key = last->error_key;
  f.error_params = last->error_params;
  f.resumable = last->resumable;
  f.counts = last->counts;
  return RunStatus(std::move(f));
}

std::int64_t StrandedRows::held(const std::string& project_id, const std::string& plugin_id) {
  // Several runs may each carry a count: rows with 3, NULL and 2 give 5. SUM over no rows or only
  // NULLs is NULL, which COALESCE turns into 0.
  auto read = core_db_.prepare("SELECT COALESCE(SUM(stranded), 0) FROM run WHERE project_id = ? AND plugin_id = ?");
  read.bind(1, project_id);
  read.bind(2, plugin_id);
  return read.executeStep() ? read.getColumn(0).getInt64() : 0;
}

void StrandedRows::told(const std::string& project_id, const std::string& plugin_id) {
  // Captures the ids by value, since on the lane it runs after this call has returned and the
  // caller's strings may be gone. Until then held can still answer the old sum.
  auto write = [project_id, plugin_id](storage::Connection& db) {
    auto clear =
        db.prepare("UPDATE run SET stranded = NULL WHERE project_id = ? AND plugin_id = ? AND stranded IS NOT NULL");
    clear.bind(1, project_id);
    clear.bind(2, plugin_id);
    clear.exec();
  };
  if (lane_ == nullptr) return write(core_db_);
  lane_->post("noting that project " + project_id + " was told of its stranded rows", std::move(write));
}

std::int64_t release_unfinished(
    storage::Connection& core_db, const paths::CorePaths& paths,
    const std::function<void(std::int64_t files, std::int64_t bytes)>& note_downloaded,
    const std::function<std::int64_t(const std::string& run_id)>& fetched_by,
    const std::function<void(const std::string& project_id, std::int64_t files, std::int64_t bytes)>& note_files) {
  struct Unfinished {
    std::string id;
    std::string project_id;
    std::optional<std::string> plugin_id;
    bool last = false;
  };
  // Collected in full before anything is changed: the loop below sets finished_at, the very column
  // this query filters on.
  std::vector<Unfinished> unfinished;
  {
    // The fourth column is 1 when the row is its project's latest run. Its ordering must stay the
    // same as in last_stored_run, or rows would be released for a different run than the one shown
    // as last.
    auto read = core_db.prepare(
        "SELECT r.id, r.project_id, r.plugin_id, r.rowid = (SELECT l.rowid FROM run l "
        "WHERE l.project_id = r.project_id ORDER BY l.started_at DESC, l.rowid DESC LIMIT 1) "
        "FROM run r WHERE r.finished_at IS NULL");
    while (read.executeStep())
      unfinished.push_back({read.getColumn(0).getString(), read.getColumn(1).getString(),
                            text_or_none(read.getColumn(2)), read.getColumn(3).getInt64() != 0});
  }
  std::int64_t moved = 0;
  for (const auto& run : unfinished) {
    // Only the project's last run can have a tally: each run's opens anew.
    std::optional<std::pair<std::int64_t, std::int64_t>> landed;
    if (run.last) {
      auto db = existing_project_db(paths, run.project_id);
      if (!db) {
        // Rows left as they are: ending the run would leave them unreleased.
        std::error_code ignored;
        // A project.db that exists but did not open skips the run. If there is none, nothing can
        // be in flight and the run is ended below.
        if (fs::exists(paths.project_dir(run.project_id) / storage::project_db::PROJECT_DB_NAME, ignored)) continue;
      } else {
        landed = run_tally(*db, run.id);
        if (run.plugin_id) {
          try {
            ProjectRegistry registry(*db, *run.plugin_id);
            // The count goes on the run's row before the rows move: a core
            // killed in between finds the same rows again at its next start.
            const std::int64_t active = registry.counts().active;
            // Zero is not written: after a kill between the release and the end, the next start
            // finds no active rows, and writing 0 would wipe the count kept the first time.
            if (active > 0) {
              auto keep = core_db.prepare("UPDATE run SET stranded = ? WHERE id = ?");
              keep.bind(1, static_cast<int64_t>(active));
              keep.bind(2, run.id);
              keep.exec();
            }
            moved += registry.release_in_flight();
            // Counted again before the run ends: a kill in between counts it at the next start.
            // A count that fails leaves the card as it was, and ends the run all the same.
            if (note_files) {
              try {
                const auto [files, bytes] = registry.holdings();
                note_files(run.project_id, files, bytes);
              } catch (const std::exception& e) {
                logs::logger(HISTORY_LOGGER)->warn("could not count the files of project {}: {}", run.project_id,
                                                   e.what());
              }
            }
          } catch (const std::exception& e) {
            logs::logger(HISTORY_LOGGER)->warn("could not release the rows in flight of project {}: {}",
                                               run.project_id, e.what());
            // Leaves finished_at NULL, so the next start picks the run up again. Once ended, it
            // would no longer be selected and its rows would stay active.
            continue;
          }
        }
      }
    }
    // Every finished run counts, however it ended: the end and the totals
    // go in together, so a kill in between adds nothing twice.
    storage::Transaction ending(core_db);
    // The finished_at condition makes the end a one-time step: the update changes one row the
    // first time and none after, and the totals below depend on that number.
    auto end = core_db.prepare(
        "UPDATE run SET finished_at = ?, result = ?, error_key = ?, params = ? WHERE id = ? AND finished_at IS NULL");
    end.bind(1, isotime::now_utc());
    end.bind(2, std::string(to_text(RunResult::CRASHED)));
    end.bind(3, std::string(CORE_ERROR));
    end.bind(4, ks_sdk::write_json(Json{{"error", "Interrupted"}, {"detail", std::string(INTERRUPTED)}}));
    end.bind(5, run.id);
    // A negative answer counts as 0, which also keeps the subtraction in the overflow check below
    // from overflowing.
    const std::int64_t partial = fetched_by ? std::max<std::int64_t>(0, fetched_by(run.id)) : 0;
    // A tally of 3 files and 500 bytes with 200 partial bytes is noted as 3 and 700; without a
    // tally it is 0 and 200. A sum too large for 64 bits is capped at the maximum.
    if (end.exec() == 1 && (landed || partial > 0) && note_downloaded) {
      const std::int64_t bytes = landed ? landed->second : 0;
      note_downloaded(landed ? landed->first : 0,
                      bytes > std::numeric_limits<std::int64_t>::max() - partial ? std::numeric_limits<std::int64_t>::max()
                                                                                 : bytes + partial);
    }
    ending.commit();
  }
  return moved;
}

}  // namespace ks_core::run
