/*
 * Drives route handlers in-process, without a socket. Plugin folders are written first, then
 * build() scans them, fills the services record and mounts the handlers, and only after that can
 * ask() send requests. Each request is matched by the router, run as a coroutine on the fixture's
 * own loop and returned as a status with parsed JSON. The database, repository and secret box
 * belong to the projects fixture and are merely borrowed by the services.
 */
#pragma once
// A serving core's services record over real parts, for driving route
// handlers through the route table's wrapper: a real core.db, plugins folder,
// settings store, memories and thread pool, and workers run by the built
// ks-core. Plugins are written into the folder before `build()`.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <string>

#include "ipc_helpers.hpp"
#include "ks_core/api/routes/projects/project_routes.hpp"
#include "ks_core/api/routes/route_table.hpp"
#include "ks_core/api/http/router.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/events.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/remembered/remembered.hpp"
#include "ks_core/settings/service.hpp"
#include "ks_core/settings/store.hpp"
#include "plugin_folders.hpp"
#include "project_fixture.hpp"

namespace ks_test {

class RoutesCore {
 public:
  // Status 0 with a null body means that no route matched and no handler ran.
  struct Answer {
    int status;
    ks_sdk::Json body;
  };

  // A plugin whose worker is `script` (Python using ks_sdk), beside its manifest.
  fs::path add_plugin(const std::string& folder, const ks_sdk::Json& patch, const std::string& script = {}) {
    const auto directory = write_plugin(fx.paths().plugins_dir(), folder, patch);
    if (!script.empty()) write_text(directory / "worker.py", script);
    return directory;
  }

  // Builds the record and mounts the handlers `add` registers.
  void build(const std::function<void(ks_core::api::table::Handlers&, ks_core::api::ServicesOf)>& add) {
    namespace api = ks_core::api;
    plugins = std::make_shared<ks_core::plugins::PluginRegistry>(fx.paths().plugins_dir());
    auto registry = ks_core::settings::built_in_registry();
    // Every manifest has to be added before the registry is moved into the store on the next line.
    for (const auto& plugin : *plugins->installed()) registry.add_manifest(plugin.manifest);
    store = std::make_shared<ks_core::settings::SettingsStore>(fx.db(), std::move(registry), fx.box());
    api::ServiceParts parts{.paths = fx.paths()};
    parts.core_db = borrowed(fx.db());
    parts.projects = borrowed(fx.repo());
    parts.plugins = plugins;
    parts.remembered = std::make_shared<ks_core::remembered::RememberedAnswers>(fx.db(), fx.box());
    parts.remembered_settings = std::make_shared<ks_core::remembered::RememberedSettings>(fx.db());
    // Dereferences the remembered answers, so they must be set before this.
    parts.domain_memory = std::make_shared<ks_core::remembered::DomainMemory>(fx.db(), *parts.remembered,
                                                                              api::schema_lookup(plugins));
    parts.store = store;
    parts.settings = std::make_shared<ks_core::settings::SettingsService>(*store);
    parts.events = std::make_shared<ks_core::events::Broadcaster>();
    parts.pool = pool;
    parts.program = core_bin();
    parts.downloads = [this] { return ks_core::paths::downloads_root(fx.paths(), nullptr); };
    core = std::make_unique<api::CoreServices>(std::move(parts));
    api::table::Handlers handlers;
    // Looks up the core at each call instead of binding to one object, so handlers follow the
    // pointer if build() replaces it.
    add(handlers, [this]() -> api::CoreServices& { return *core; });
    api::table::mount(router, handlers);
  }

  Answer ask(std::string method, std::string target, std::string body = {}) {
    namespace api = ks_core::api;
    api::Request request =
        api::Request::make(method, target, {{"Content-Type", "application/json"}}, std::move(body));
    const auto match = router.match(request.method, request.path);
    if (match.kind != api::Router::Match::Kind::found) return {0, nullptr};
    // Handlers read path parameters from the request, so the match's values go in before the call.
    request.params = match.params;
    api::Response response;
    // The coroutine uses request, response and match by reference; they stay alive because this
    // function does not return before the loop has run. A handler's exception is rethrown out of
    // loop.run() and so reaches the test.
    boost::asio::co_spawn(
        loop, [&]() -> boost::asio::awaitable<void> { response = co_await (*match.handler)(request); },
        [](std::exception_ptr failure) {
          if (failure) std::rethrow_exception(failure);
        });
    loop.run();
    // Once run() has used up its work the loop counts as stopped, and without a restart the next
    // ask() would return from run() at once.
    loop.restart();
    // Throws std::bad_variant_access if the body holds something other than a string, so this
    // suits routes that answer with text.
    const auto& text = std::get<std::string>(response.body);
    return {response.status, text.empty() ? ks_sdk::Json(nullptr) : ks_sdk::Json::parse(text)};
  }

  template <typename T>
  static std::shared_ptr<T> borrowed(T& thing) {
    // Aliases an empty owner: the pointer is usable but its count is zero and nothing is deleted,
    // so the object must outlive its users.
    return std::shared_ptr<T>(std::shared_ptr<void>(), &thing);
  }

  // Declared first and so destroyed last, after the services that hold borrowed pointers into it.
  ProjectsFixture fx;
  std::shared_ptr<ks_core::plugins::PluginRegistry> plugins;
  std::shared_ptr<ks_core::settings::SettingsStore> store;
  std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(2);
  std::unique_ptr<ks_core::api::CoreServices> core;
  ks_core::api::Router router;
  boost::asio::io_context loop;
};

}  // namespace ks_test
