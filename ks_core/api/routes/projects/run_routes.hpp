#pragma once
// The handlers of the interface's run routes: starting a project's run or
// queueing it, leaving the queue, answering the offer of the last launch's
// queue, reading and stopping runs, and a run's relay traffic both ways. The
// run manager decides and announces everything; the handlers only order the
// calls and turn its refusals into HTTP statuses.

#include <memory>
#include <optional>
#include <string>

#include "ks_core/api/http/http.hpp"
#include "ks_core/api/routes/route_table.hpp"
#include "ks_core/run/manager.hpp"

namespace ks_core::projects {
struct ProjectFields;
}

namespace ks_core::api {

// Adds the run, queue and relay handlers to `handlers`.
void add_run_routes(table::Handlers& handlers, ServicesOf services);

// What the run manager is handed of a project.
run::ProjectRef project_ref(const projects::ProjectFields& project);

// A run's relay traffic for one viewer already registered on it: each
// payload its worker relays as one "data:" frame, ": ping" after a silence
// while the run is live, the end at the first silence once it is not. The
// viewer is taken off the run when the body is let go, however the stream
// ended. `ping_seconds`: the silence before a ping, already scaled; none for
// RELAY_PING_SECONDS on the process clock.
Response relay_stream(std::shared_ptr<run::RunManager> runs, std::string run_id,
                      std::shared_ptr<run::RelayViewer> viewer, std::optional<double> ping_seconds = std::nullopt);

}  // namespace ks_core::api
