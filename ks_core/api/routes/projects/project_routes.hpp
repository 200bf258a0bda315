#pragma once
// The handlers of the interface's project routes and its live event channel.
// Each is thin: it takes what it needs from the core services record, makes
// one or a few calls there, and turns the refusals into HTTP statuses.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ks_core/api/http/http.hpp"
#include "ks_core/api/routes/route_table.hpp"

namespace ks_core::events {
class Broadcaster;
}
namespace ks_core::plugins {
class PluginRegistry;
}

namespace ks_core::api {

// Adds "stream_events" and the project handlers to `handlers`.
void add_project_routes(table::Handlers& handlers, ServicesOf services);

// The event channel's answer for one connection in `locale`: ": open", the
// state as it is after the join, then every published event rendered in
// that locale, ": ping" after a silence. Nothing is joined before the server
// pulls the first frame; the listener leaves when the body is let go, however
// the stream ends.
// `ping_seconds` is the silence before a ping, already scaled; none for
// EVENTS_PING_SECONDS on the process clock.
Response event_stream(std::shared_ptr<events::Broadcaster> events, std::shared_ptr<plugins::PluginRegistry> plugins,
                      std::string locale, std::optional<double> ping_seconds = std::nullopt);

}  // namespace ks_core::api
