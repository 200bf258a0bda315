#include "ks_core/api/plugin_routes.hpp"

#include <memory>
#include <vector>

#include "ks_core/api/plugin_shape.hpp"
#include "ks_core/api/services.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/plugins/notices.hpp"
#include "ks_core/plugins/registry.hpp"

namespace ks_core::api {
namespace {

namespace asio = boost::asio;
using table::Call;
using table::HttpError;
using table::Reply;

Json plugin_list(CoreServices& core, const std::string& locale, bool with_home) {
  Json plugins = Json::array();
  for (const auto& plugin : *core.plugins->installed()) {
    Json entry = plugin_dict(plugin, locale);
    // The folder is made here when missing, by the one place that knows
    // which names may become folders.
    if (with_home) entry["home_dir"] = core.paths.home_dir(plugin.id()).string();
    plugins.push_back(std::move(entry));
  }
  return plugins;
}

Json list_plugins(CoreServices& core, const std::string& locale) {
  Json broken = Json::array();
  for (const auto& folder : *core.plugins->broken()) broken.push_back(folder.to_record());
  return Json{{"plugins", plugin_list(core, locale, true)}, {"broken", std::move(broken)}};
}

asio::awaitable<Json> plugin_notices(CoreServices& core, std::string plugin_id) {
  std::shared_ptr<const std::vector<plugins::InstalledPlugin>> installed = core.plugins->installed();
  const plugins::InstalledPlugin* found = nullptr;
  for (const auto& plugin : *installed) {
    if (plugin.id() == plugin_id) {
      found = &plugin;
      break;
    }
  }
  if (found == nullptr) throw HttpError(404, "no such plugin");
  if (!core.pool) throw std::logic_error("the core's thread pool is not built");
  // Archives and licence files are read off the loop; the list held above
  // keeps the plugin alive across a refresh meanwhile. Fresher engine copies
  // join as overlays once the engine store is part of this build.
  auto read = [libs = found->libs_dir()] { return plugins::notices_for(libs); };
  const auto notices = co_await background::run_blocking(*core.pool, std::move(read));
  Json packages = Json::array();
  for (const auto& notice : notices) packages.push_back(notice.to_record());
  co_return Json{{"plugin_id", plugin_id}, {"packages", std::move(packages)}};
}

// One step to every other request: nothing here waits, so no request sees the
// new plugin list beside the old verdicts.
Json refresh_plugins(CoreServices& core, const std::string& locale) {
  core.plugins->reload();
  core.forget_all_probes();
  return Json{{"plugins", plugin_list(core, locale, false)}};
}

}  // namespace

void add_plugin_routes(table::Handlers& handlers, ServicesOf services) {
  handlers["list_plugins"] = [services](Call& call) -> asio::awaitable<Reply> {
    co_return list_plugins(services(), call.text("locale"));
  };
  handlers["plugin_notices"] = [services](Call& call) -> asio::awaitable<Reply> {
    std::string plugin_id = call.text("plugin_id");
    auto reading = plugin_notices(services(), std::move(plugin_id));
    co_return co_await std::move(reading);
  };
  handlers["refresh_plugins"] = [services](Call& call) -> asio::awaitable<Reply> {
    co_return refresh_plugins(services(), call.text("locale"));
  };
}

}  // namespace ks_core::api
