#include "ks_core/api/routes/projects/run_routes.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "ks_core/api/routes/conventions.hpp"
#include "ks_core/background/json_aside.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/api/http/frames.hpp"
#include "ks_core/api/routes/route_helpers.hpp"
#include "ks_core/api/shapes/run_shape.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/projects/repository.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/paths.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/projects/project.hpp"
#include "ks_sdk/clock.hpp"

namespace ks_core::api {
namespace {

namespace asio = boost::asio;
using ks_sdk::Json;
using table::Call;
using table::HttpError;
using table::Reply;

constexpr std::string_view PING_FRAME = ": ping\n\n";

// One viewer's side of a run's relay. The viewer goes off the run when the
// last copy of the body lets this go: after the end, a client gone (before
// the first frame too), an error or the server's stop.
class RelayChannel {
 public:
  RelayChannel(std::shared_ptr<run::RunManager> runs, std::string run_id, std::shared_ptr<run::RelayViewer> viewer,
               double ping_seconds)
      : runs_(std::move(runs)), run_id_(std::move(run_id)), viewer_(std::move(viewer)),
        ping_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(ping_seconds))) {}
  RelayChannel(const RelayChannel&) = delete;
  RelayChannel& operator=(const RelayChannel&) = delete;
  ~RelayChannel() {
    try {
      runs_->unwatch(run_id_, viewer_);
    } catch (const std::exception& e) {
      // The worker may be going away as the viewer does; nothing to tell then.
      logs::logger(ROUTES_LOGGER)->debug("run {}: a viewer left without the worker hearing it: {}", run_id_, e.what());
    }
  }

  asio::awaitable<std::optional<std::string>> next() {
    // Payloads still waiting when the run ends go out first; the end is
    // noticed only at a silence.
    if (co_await viewer_->wait_for(ping_)) {
      std::string frame = "data: ";
      frame.append(ks_sdk::write_json_python(viewer_->take(), false)).append("\n\n");
      co_return frame;
    }
    if (!runs_->is_live(run_id_)) co_return std::nullopt;
    co_return std::string(PING_FRAME);
  }

 private:
  std::shared_ptr<run::RunManager> runs_;
  std::string run_id_;
  std::shared_ptr<run::RelayViewer> viewer_;
  std::chrono::steady_clock::duration ping_;
};

run::RunManager& runs_of(CoreServices& core) {
  if (!core.runs) throw std::logic_error("the run manager is not built");
  return *core.runs;
}

Json run_dict(CoreServices& core, const run::RunStatus& status, const std::string& locale) {
  return localised_run(*core.plugins, status.to_dict(), locale);
}

// "resume" by its truthiness: the text "no" resumes, only emptiness does not.
bool resume_of(const std::optional<Json>& body) {
  if (!body) return false;
  const auto found = body->find("resume");
  return found != body->end() && ks_sdk::truthy(*found);
}

asio::awaitable<Reply> start_run(CoreServices& core, Call& call) {
  // Only the project's row: the launch reads the rest when the run begins.
  projects::ProjectFields project;
  try {
    project = core.projects->head(call.text("project_id"));
  } catch (const projects::UnknownProject&) {
    throw HttpError(404, "no project " + call.text("project_id"));
  }
  // A row of another form lists and reads, but has no folder to run in.
  if (!paths::is_project_id(project.id))
    throw HttpError(409, "project " + project.id + " cannot run: its id cannot name a folder");
  const run::ProjectRef ref = project_ref(project);
  // The project's rows are read beside the loop for the launch this start
  // makes at once, and a wide project's are checked to open there too; rows
  // that do not open are left for the launch to read and refuse in its own
  // order.
  std::shared_ptr<projects::ProjectRows> rows;
  {
    auto reading = stored_rows_aside_or_404(core, project.id);
    projects::ProjectRows read = co_await std::move(reading);
    bool opens = true;
    if (projects::wide_rows(read)) {
      auto check = [repository = core.projects, &read] { return repository->opens(read); };
      auto checking = background::run_blocking(background::body_pool(), std::move(check));
      opens = co_await std::move(checking);
    }
    if (opens) rows = std::make_shared<projects::ProjectRows>(std::move(read));
  }
  const std::string asker = asked_by(call.body ? *call.body : Json(nullptr));
  const bool resume = resume_of(call.body);
  auto& runs = runs_of(core);
  std::optional<run::Placement> placed;
  try {
    // Named before the wait (the compiler this builds with mishandles
    // temporaries inside a co_await expression).
    auto starting = runs.start(ref, "manual", resume, asker, std::move(rows));
    placed.emplace(co_await std::move(starting));
  } catch (const run::RunError& refused) {
    throw HttpError(409, refused.what());
  }
  if (!placed->started()) {
    call.status = 202;
    const auto& position = placed->position();
    co_return Json{{"project_id", placed->project_id()}, {"position", position ? Json(*position) : Json(nullptr)}};
  }
  co_return run_dict(core, *placed->run(), call.text("locale"));
}

void leave_queue(CoreServices& core, const std::string& project_id) {
  if (!paths::is_project_id(project_id) || !core.projects->exists(project_id))
    throw HttpError(404, "no project " + project_id);
  if (!runs_of(core).cancel_queued(project_id))
    throw HttpError(404, "project " + project_id + " is not waiting in the queue");
}

asio::awaitable<Reply> accept_restore(CoreServices& core) {
  auto& runs = runs_of(core);
  if (!runs.offer()) throw HttpError(404, "there is no queue to restore");
  int queued = 0;
  try {
    auto accepting = runs.accept_restore();
    queued = co_await std::move(accepting);
  } catch (const run::RunError& refused) {
    // Only once shutdown has begun: a state of the core, not a fault.
    throw HttpError(409, refused.what());
  }
  co_return Json{{"queued", queued}};
}

Json list_runs(CoreServices& core, const std::string& locale) {
  Json list = Json::array();
  for (const auto& status : runs_of(core).live()) list.push_back(run_dict(core, status, locale));
  return Json{{"runs", std::move(list)}};
}

Json get_run(CoreServices& core, const std::string& run_id, const std::string& locale) {
  try {
    return run_dict(core, runs_of(core).status(run_id), locale);
  } catch (const run::NoSuchRun&) {
    throw HttpError(404, "no run " + run_id);
  }
}

asio::awaitable<Reply> stop_run(CoreServices& core, const std::string& run_id, const std::string& locale) {
  std::optional<run::RunStatus> status;
  try {
    auto stopping = runs_of(core).stop(run_id);
    status.emplace(co_await std::move(stopping));
  } catch (const run::NoSuchRun&) {
    throw HttpError(404, "no live run " + run_id);
  }
  co_return run_dict(core, *status, locale);
}

Response watch_run(CoreServices& core, const std::string& run_id) {
  if (!core.runs) throw std::logic_error("the run manager is not built");
  std::shared_ptr<run::RelayViewer> viewer;
  try {
    viewer = core.runs->watch(run_id);
  } catch (const run::NoSuchRun&) {
    throw HttpError(404, "no live run " + run_id);
  }
  return relay_stream(core.runs, run_id, std::move(viewer));
}

void relay_to_run(CoreServices& core, const Call& call) {
  const auto found = call.request.params.find("run_id");
  const std::string run_id = found == call.request.params.end() ? std::string() : found->second;
  try {
    runs_of(core).relay(run_id, *call.body);
  } catch (const run::NoSuchRun&) {
    throw HttpError(404, "no live run " + run_id);
  } catch (const run::RelayRefused& refused) {
    throw HttpError(409, refused.what());
  } catch (const run::RelayTooLarge& refused) {
    throw HttpError(413, refused.what());
  }
}

}  // namespace

run::ProjectRef project_ref(const projects::ProjectFields& project) {
  return run::ProjectRef{project.id, project.name, project.created_at, project.plugin_id};
}

Response relay_stream(std::shared_ptr<run::RunManager> runs, std::string run_id,
                      std::shared_ptr<run::RelayViewer> viewer, std::optional<double> ping_seconds) {
  auto channel = std::make_shared<RelayChannel>(std::move(runs), std::move(run_id), std::move(viewer),
                                                ping_seconds.value_or(RELAY_PING_SECONDS * ks_sdk::clock_scale()));
  return event_stream_response(StreamBody([channel] { return channel->next(); }));
}

void add_run_routes(table::Handlers& handlers, ServicesOf services) {
  handlers["start_run"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto starting = start_run(services(), call);
    co_return co_await std::move(starting);
  };
  handlers["leave_queue"] = [services](Call& call) -> asio::awaitable<Reply> {
    leave_queue(services(), call.text("project_id"));
    // The answer leaves once the file no longer holds the entry.
    co_await runs_of(services()).queue().written();
    co_return Json(nullptr);
  };
  handlers["accept_restore"] = [services](Call&) -> asio::awaitable<Reply> {
    auto accepting = accept_restore(services());
    co_return co_await std::move(accepting);
  };
  handlers["decline_restore"] = [services](Call&) -> asio::awaitable<Reply> {
    if (!runs_of(services()).decline_restore()) throw HttpError(404, "there is no queue to restore");
    co_return Json(nullptr);
  };
  handlers["list_runs"] = [services](Call& call) -> asio::awaitable<Reply> {
    co_return list_runs(services(), call.text("locale"));
  };
  handlers["get_run"] = [services](Call& call) -> asio::awaitable<Reply> {
    co_return get_run(services(), call.text("run_id"), call.text("locale"));
  };
  handlers["stop_run"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto stopping = stop_run(services(), call.text("run_id"), call.text("locale"));
    co_return co_await std::move(stopping);
  };
  handlers["watch_run"] = [services](Call& call) -> asio::awaitable<Reply> {
    co_return watch_run(services(), call.text("run_id"));
  };
  handlers["relay_to_run"] = [services](Call& call) -> asio::awaitable<Reply> {
    relay_to_run(services(), call);
    co_return Json(nullptr);
  };
}

}  // namespace ks_core::api
