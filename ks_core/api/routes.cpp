#include "ks_core/api/routes.hpp"

#include "ks_core/about.hpp"
#include "ks_core/api/app.hpp"
#include "ks_core/api/capabilities.hpp"

namespace ks_core::api {
namespace {

using ks_sdk::Json;
using table::Call;
using table::Reply;

// What the start-up hook built; it exists while requests are served.
CoreParts& services(App& app) {
  if (!app.parts().built()) throw std::logic_error("the core services are not built");
  return app.parts();
}

}  // namespace

table::Handlers route_handlers(App& app) {
  table::Handlers handlers;

  // Liveness, outside the token: the tag lets whoever started the core tell
  // this core's answer from another's on the same port.
  handlers["health"] = [&app](Call&) -> boost::asio::awaitable<Reply> {
    Json body{{"status", "ok"}};
    if (!app.context().health_tag.empty()) body["tag"] = app.context().health_tag;
    co_return body;
  };

  handlers["about_this_build"] = [&app](Call&) -> boost::asio::awaitable<Reply> {
    co_return about::about(services(app).lifetime->read());
  };

  // The thumbnail queue is not part of this build yet, so no video thumbnails.
  handlers["capabilities"] = [](Call&) -> boost::asio::awaitable<Reply> {
    co_return co_await capabilities(nullptr);
  };

  // What the project wizard needs before anything is typed, read afresh.
  handlers["defaults"] = [&app](Call&) -> boost::asio::awaitable<Reply> {
    CoreParts& parts = services(app);
    // The run window in force: the run manager adopts the core's "max_runs"
    // at start; until it is part of this build the setting itself is the answer.
    const auto max_runs = core_setting(*parts.store, "max_runs");
    co_return Json{{"downloads_dir", parts.downloads().in_force.string()},
                   {"project_subfolders", parts.project_subfolders()},
                   {"projects_dir", app.context().paths.projects_dir().string()},
                   {"max_runs", max_runs ? *max_runs : Json(2)}};
  };

  // Nothing on this path but POST: the answer says so and carries nothing.
  handlers["mcp_elsewhere"] = [](Call&) -> boost::asio::awaitable<Reply> {
    Response refused = Response::empty(405);
    refused.set("Allow", "POST");
    co_return refused;
  };

  return handlers;
}

void build_router(Router& router, App& app) { table::mount(router, route_handlers(app)); }

}  // namespace ks_core::api
