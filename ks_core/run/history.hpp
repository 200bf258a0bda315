#pragma once
// What core.db keeps of a project's runs beyond the start and end records:
// the resumable answer while a run is on, the last run read back after a
// restart, and the rows a killed core left in flight. Runs on the core's
// event loop, on its one core.db connection.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ks_core/paths.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/run/vocabulary.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::storage {
class ConnectionAside;
}

namespace ks_core::run {

// One run row as stored, read tolerantly.
struct StoredRun {
  std::string id;
  std::optional<std::string> plugin_id;
  bool resumed = false;
  std::string started_at;
  std::optional<std::string> finished_at;
  // One of "completed", "failed", "stopped", "crashed"; none for NULL, empty
  // or any other word (a newer core's, or a damaged row).
  std::optional<std::string> result;
  std::optional<std::string> error_key;
  std::optional<ks_sdk::Json> error_params;  // a non-empty object, or none
  bool resumable = false;                    // NULL reads as false
  Counts counts;
};

// A run's error parameters from the stored text: none unless it is a
// non-empty JSON object.
std::optional<ks_sdk::Json> stored_params(const std::optional<std::string>& text);

// Updates the run's `resumable`; a run id with no row changes nothing.
void note_resumable(storage::Connection& core_db, const std::string& run_id, bool resumable);

// The plugin's item counts in the project's project.db. Creates nothing: no
// folder or no project.db gives zero counts; one that cannot be opened (a
// newer schema, a damaged file) gives zero counts and a warning.
Counts counts_on_disk(const paths::CorePaths& paths, const std::string& project_id, const std::string& plugin_id);

// The project's last run (the greatest `started_at`, ties by the later
// row), with its counts from the disk; none when it never ran.
std::optional<StoredRun> last_stored_run(storage::Connection& core_db, const paths::CorePaths& paths,
                                         const std::string& project_id);

// How the project's run of that id ended, as its row says: none while it
// has no end recorded, for an unknown word, or when no such run of the
// project is stored.
std::optional<RunResult> stored_result(storage::Connection& core_db, const std::string& project_id,
                                       const std::string& run_id);

// The project's last run as core.db keeps it, rebuilt as a finished run's
// status (no name, no figures of its own, the counts from the disk); none when
// it never ran.
std::optional<RunStatus> last_from_history(storage::Connection& core_db, const paths::CorePaths& paths,
                                           const std::string& project_id);

// The rows a killed core left in flight, as the start-up step put them back
// to pending: the project's next run of the same plugin finds none of them
// itself, and takes the count into its reconcile line instead. Kept in the
// run rows of core.db until a run has told it, however often the core
// starts in between.
class StrandedRows {
 public:
  // Told on `lane` when given (it outlives this object), in its turn and
  // with nobody waiting; else on `core_db`, which is read either way.
  explicit StrandedRows(storage::Connection& core_db, storage::ConnectionAside* lane = nullptr)
      : core_db_(core_db), lane_(lane) {}
  // The rows not told yet; 0 when there are none.
  std::int64_t held(const std::string& project_id, const std::string& plugin_id);
  // A run's journal has told them: they are not held any more.
  void told(const std::string& project_id, const std::string& plugin_id);

 private:
  storage::Connection& core_db_;
  storage::ConnectionAside* lane_;
};

// What a run that the core never saw end is ended with, at the next start.
inline constexpr std::string_view INTERRUPTED = "the core ended before the run did";

// Once at start-up, before any run: every run that never got its end record
// is ended as crashed, the core's end told as its error. For the last run of
// each project, its rows still "active" go back to "pending" first, so that
// nothing reads as downloading when nothing runs, and their count is kept
// on its row for the project's next run to tell. Answers the rows moved. A
// project whose project.db cannot be opened keeps its rows, and its last
// run stays unended until a start that can open it (with a warning). What
// such a run had landed, by its project's tally, and what it had fetched
// into partial files it left (`fetched_by`, by the run's id), go to
// `note_downloaded` in the transaction that ends it, so they count once
// however often the core starts. The files such a project holds go to
// `note_files` before its run ends: its card was counted at its last run's
// end, and a run that never ended would leave it at that count.
std::int64_t release_unfinished(
    storage::Connection& core_db, const paths::CorePaths& paths,
    const std::function<void(std::int64_t files, std::int64_t bytes)>& note_downloaded = {},
    const std::function<std::int64_t(const std::string& run_id)>& fetched_by = {},
    const std::function<void(const std::string& project_id, std::int64_t files, std::int64_t bytes)>& note_files = {});

}  // namespace ks_core::run
