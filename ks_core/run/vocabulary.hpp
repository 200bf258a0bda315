#pragma once
// What the scheduler of runs and one run in flight share: the states and
// results of a run, its error, the record the interface reads of it and the
// answer to a request to run, with the module's constants and journal keys.
// Plain values; nothing here waits or does input or output.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ks_core/run/registry.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::run {

using ks_sdk::Json;

enum class RunState { STARTING, RUNNING, STOPPING, FINISHED };
enum class RunResult { COMPLETED, FAILED, STOPPED, CRASHED };

std::string_view to_text(RunState state);
std::string_view to_text(RunResult result);

inline constexpr int DEFAULT_MAX_RUNS = 2;
inline constexpr double DEFAULT_SILENCE_TIMEOUT = 300.0;
inline constexpr double STOP_TIMEOUT = 5.0;
inline constexpr double RESTORE_TTL = 60.0;
inline constexpr double PROGRESS_EVERY = 0.25;
inline constexpr double ARRIVALS_EVERY = 1.0;
inline constexpr double SPEED_WINDOW = 5.0;
inline constexpr double MIN_SPEED_SPAN = 0.5;
inline constexpr int WATCH_QUEUE_LIMIT = 8;
// Inputs a run keeps for a worker that is not talking yet.
inline constexpr std::size_t RELAY_KEPT_LIMIT = 64;
inline constexpr double COVER_BUDGET = 15.0;
inline constexpr int COVER_TRIES = 3;
inline constexpr int DEFAULT_OVERALL_CONNECTIONS = 10;
// How long shutdown waits for one run before it cancels its supervision.
inline constexpr double SHUTDOWN_WAIT = 30.0;

// Journal keys; spelled like some event names but a vocabulary of their own.
inline constexpr std::string_view RUN_STARTED = "run.started";
inline constexpr std::string_view RUN_FINISHED = "run.finished";
inline constexpr std::string_view RUN_STOPPED = "run.stopped";
inline constexpr std::string_view RUN_REFUSED = "run.refused";
inline constexpr std::string_view RECONCILED = "run.reconciled";
inline constexpr std::string_view WORKER_SILENT = "run.worker_silent";
inline constexpr std::string_view WORKER_CRASHED = "run.worker_crashed";
inline constexpr std::string_view CORE_ERROR = "run.core_error";
inline constexpr std::string_view DESTINATION_UNREACHABLE = "run.destination_unreachable";
inline constexpr std::string_view UNRESOLVED = "run.unresolved";

// A run that cannot be started, or cannot go on; `params` is never absent.
class RunError : public std::runtime_error {
 public:
  explicit RunError(const std::string& message, std::optional<std::string> key = std::nullopt,
                    Json params = Json::object());
  const std::optional<std::string>& key() const { return key_; }
  const Json& params() const { return params_; }

 private:
  std::optional<std::string> key_;
  Json params_;
};

// Asked about a run id that names no live run (or no run of this process).
// Not a RunError: the routes answer it with 404.
class NoSuchRun : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A live run that cannot take a person's input for its worker: the run is
// stopping or its worker has ended, or as many inputs wait for its plugin
// as may. Refused to the sender rather than answered and lost.
class RelayRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A person's input that no frame to the worker could carry (too large, or
// nested too deep), refused whatever the run is doing.
class RelayTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the interface reads of one run. Built whole and never changed.
class RunStatus {
 public:
  struct Fields {
    std::string id;
    std::string project_id;
    std::string project_name;
    std::optional<std::string> plugin_id;
    RunState state = RunState::STARTING;
    bool resumed = false;
    std::string started_at;
    std::string asked_by;
    std::optional<RunResult> result;
    std::optional<std::string> error_key;
    std::optional<Json> error_params;
    // Unknown until a checkpoint record says; the wire form reads false then.
    std::optional<bool> resumable;
    Counts counts;
    Json rows = Json::array();
    Json waiting = Json::array();
    std::optional<double> progress;
    std::int64_t bytes_done = 0;
    std::int64_t landed = 0;
    bool finding = false;
    std::optional<double> speed;
    Json in_flight = Json::array();
  };

  explicit RunStatus(Fields fields) : fields_(std::move(fields)) {}
  const Fields& fields() const { return fields_; }
  const Fields* operator->() const { return &fields_; }

  // All 21 members in order, absent ones as null.
  Json to_dict() const;

 private:
  Fields fields_;
};

// The answer to a request to run: the run, or the place among the waiting.
class Placement {
 public:
  Placement(std::string project_id, RunStatus run) : project_id_(std::move(project_id)), run_(std::move(run)) {}
  Placement(std::string project_id, std::optional<int> position)
      : project_id_(std::move(project_id)), position_(position) {}
  const std::string& project_id() const { return project_id_; }
  const std::optional<RunStatus>& run() const { return run_; }
  const std::optional<int>& position() const { return position_; }
  bool started() const { return run_.has_value(); }

 private:
  std::string project_id_;
  std::optional<RunStatus> run_;
  std::optional<int> position_;
};

}  // namespace ks_core::run
