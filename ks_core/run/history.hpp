#pragma once
// What core.db keeps of a project's runs beyond the start and end records:
// the resumable answer while a run is on, the last run read back after a
// restart, and the rows a killed core left in flight. Runs on the core's
// event loop, on its one core.db connection.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "ks_core/paths.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/run/vocabulary.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_sdk/json.hpp"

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

// The project's last run as core.db keeps it, rebuilt as a finished run's
// status (no name, no figures of its own, the counts from the disk); none when
// it never ran.
std::optional<RunStatus> last_from_history(storage::Connection& core_db, const paths::CorePaths& paths,
                                           const std::string& project_id);

// The rows a killed core left in flight, as the start-up step put them back
// to pending: the project's next run of the same plugin finds none of them
// itself, and takes the count into its reconcile line instead.
class StrandedRows {
 public:
  void add(const std::string& project_id, const std::string& plugin_id, std::int64_t rows);
  // The count, handed out once; 0 when there is none.
  std::int64_t take(const std::string& project_id, const std::string& plugin_id);

 private:
  std::map<std::pair<std::string, std::string>, std::int64_t> rows_;
};

// Once at start-up, before any run: for every project whose last run was
// never finished, its rows still "active" go back to "pending", so nothing
// reads as downloading when nothing runs. Answers the rows moved, and tells
// `stranded` each project's. A project whose project.db is missing or
// cannot be opened is skipped (with a warning for the latter).
std::int64_t release_unfinished(storage::Connection& core_db, const paths::CorePaths& paths,
                                StrandedRows* stranded = nullptr);

}  // namespace ks_core::run
