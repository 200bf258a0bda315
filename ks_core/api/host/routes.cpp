#include "ks_core/api/host/routes.hpp"

#include "ks_core/about.hpp"
#include "ks_core/api/routes/agent/agent_routes.hpp"
#include "ks_core/api/host/app.hpp"
#include "ks_core/api/services/capabilities.hpp"
#include "ks_core/api/routes/agent/bookmark_routes.hpp"
#include "ks_core/api/routes/plugins/catalog_routes.hpp"
#include "ks_core/api/routes/projects/folder_routes.hpp"
#include "ks_core/api/routes/projects/item_routes.hpp"
#include "ks_core/api/routes/plugins/plugin_routes.hpp"
#include "ks_core/api/routes/plugins/settings_routes.hpp"
#include "ks_core/api/routes/plugins/update_routes.hpp"
#include "ks_core/api/routes/projects/project_routes.hpp"
#include "ks_core/api/routes/projects/run_routes.hpp"
#include "ks_core/api/routes/plugins/wizard_routes.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_core/storage/aside.hpp"
#include "ks_core/thumbs/queue.hpp"

namespace ks_core::api {
namespace {

using ks_sdk::Json;
using table::Call;
using table::Reply;

// What the start-up hook built; it exists while requests are served.
CoreServices& services(App& app) {
  CoreServices* core = app.services();
  if (core == nullptr) throw std::logic_error("the core services are not built");
  return *core;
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
    CoreServices& core = services(app);
    // Read on the lane the changes are written on: a run's end handed to it
    // before this question is in the totals this answer gives.
    if (!core.core_db_aside) co_return about::about(core.lifetime->read());
    lifetime::Totals totals;
    auto read = [&totals](storage::Connection& db) { totals = lifetime::read_from(db); };
    co_await core.core_db_aside->run(std::move(read));
    co_return about::about(totals);
  };

  handlers["capabilities"] = [&app](Call&) -> boost::asio::awaitable<Reply> {
    const std::shared_ptr<thumbs::ThumbQueue> thumbs = services(app).thumbs;
    const std::function<bool()> video = [thumbs] { return thumbs && thumbs->video_supported(); };
    co_return co_await capabilities(video);
  };

  // What the project wizard needs before anything is typed, read afresh.
  handlers["defaults"] = [&app](Call&) -> boost::asio::awaitable<Reply> {
    CoreServices& core = services(app);
    co_return Json{{"downloads_dir", core.downloads().in_force.string()},
                   {"project_subfolders", core.project_subfolders()},
                   {"projects_dir", app.context().paths.projects_dir().string()},
                   {"max_runs", core.runs->max_runs()}};
  };

  const ServicesOf core = [&app]() -> CoreServices& { return services(app); };
  add_project_routes(handlers, core);
  add_run_routes(handlers, core);
  add_plugin_routes(handlers, core);
  add_wizard_routes(handlers, core);
  add_item_routes(handlers, core);
  add_settings_routes(handlers, core);
  add_folder_routes(handlers, core);
  add_update_routes(handlers, core);
  add_bookmark_routes(handlers, core);
  add_catalog_routes(handlers, core);
  add_agent_routes(handlers, core);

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
