/*
 * Turns a run's state, result and status into the texts and JSON that the interface reads, and
 * builds the error that carries a key with parameters. The status's JSON form uses to_text for its
 * two enums and or_null for its plain optional members.
 */
#include "ks_core/run/vocabulary.hpp"

namespace ks_core::run {

std::string_view to_text(RunState state) {
  switch (state) {
    case RunState::STARTING: return "starting";
    case RunState::RUNNING: return "running";
    case RunState::STOPPING: return "stopping";
    case RunState::FINISHED: return "finished";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "finished";
}

std::string_view to_text(RunResult result) {
  switch (result) {
    case RunResult::COMPLETED: return "completed";
    case RunResult::FAILED: return "failed";
    case RunResult::STOPPED: return "stopped";
    case RunResult::CRASHED: return "crashed";
  }
  return "failed";
}

// Parameters that are not a JSON object, such as a list or null, are replaced by an empty object,
// so readers of params() can rely on an object.
RunError::RunError(const std::string& message, std::optional<std::string> key, Json params)
    : std::runtime_error(message), key_(std::move(key)), params_(params.is_object() ? std::move(params) : Json::object()) {}

namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// The progress pass compares this object with the one it last published, so a change in any member
// set here leads to a new progress event.
Json RunStatus::to_dict() const {
  const Fields& f = fields_;
  Json out = Json::object();
  out["id"] = f.id;
  out["project_id"] = f.project_id;
  out["project_name"] = f.project_name;
  out["plugin_id"] = or_null(f.plugin_id);
  out["state"] = to_text(f.state);
  out["resumed"] = f.resumed;
  out["started_at"] = f.started_at;
  out["asked_by"] = f.asked_by;
  out["result"] = f.result ? Json(to_text(*f.result)) : Json(nullptr);
  out["error_key"] = or_null(f.error_key);
  out["error_params"] = f.error_params ? *f.error_params : Json(nullptr);
  out["resumable"] = f.resumable.value_or(false);
  out["counts"] = f.counts.to_dict();
  out["rows"] = f.rows;
  out["waiting"] = f.waiting;
  out["progress"] = or_null(f.progress);
  out["bytes_done"] = f.bytes_done;
  out["landed"] = f.landed;
  out["finding"] = f.finding;
  out["speed"] = or_null(f.speed);
  out["in_flight"] = f.in_flight;
  return out;
}

}  // namespace ks_core::run
