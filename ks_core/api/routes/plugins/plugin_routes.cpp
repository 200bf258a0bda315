#include "ks_core/api/routes/plugins/plugin_routes.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ks_core/agent/service.hpp"
#include "ks_core/api/shapes/plugin_shape.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/engines/store.hpp"
#include "ks_core/plugins/notices.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_sdk/pytext.hpp"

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
  // A package the core keeps a fresher copy of is listed with that copy's
  // version and licence.
  std::vector<std::filesystem::path> overlays;
  if (core.engines) overlays = core.engines->archives(found->manifest);
  // Archives and licence files are read off the loop; the list held above
  // keeps the plugin alive across a refresh meanwhile.
  auto read = [libs = found->libs_dir(), overlays = std::move(overlays)] { return plugins::notices_for(libs, overlays); };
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
  if (core.engines) {
    const auto installed = core.plugins->installed();
    std::vector<std::reference_wrapper<const ks_sdk::Manifest>> manifests;
    for (const auto& plugin : *installed) manifests.emplace_back(plugin.manifest);
    core.engines->settle(manifests);
  }
  if (core.agent) core.agent->plugins_reloaded();
  return Json{{"plugins", plugin_list(core, locale, false)}};
}

// The arguments a body carries: none, or any empty value, is no arguments.
Json tool_arguments(const std::optional<Json>& body) {
  if (!body) return Json::object();
  const auto given = body->find("arguments");
  if (given == body->end() || !ks_sdk::truthy(*given)) return Json::object();
  if (!given->is_object()) throw HttpError(400, "arguments must be an object");
  return *given;
}

// A tool the interface calls passes the agent's own wrapper, so schema
// checks, deadlines and refusals are the agent's; the person's call is not
// refused while the agent is stopped and leaves no activity row.
asio::awaitable<Json> call_plugin_tool(CoreServices& core, std::string plugin_id, std::string name,
                                       std::optional<Json> body) {
  const std::shared_ptr<agent::AgentService> agent = core.agent;
  std::string audience = "ui";
  // Looked up among this plugin's own tools: a name the core or another
  // plugin holds must not hide it.
  auto finding = agent->registry->find(name, audience, plugin_id);
  const std::optional<mcp::Registered> tool = co_await std::move(finding);
  if (!tool || !tool->plugin || tool->plugin->id != plugin_id)
    throw HttpError(404, "plugin " + ks_sdk::pytext::repr(plugin_id) + " has no tool " + ks_sdk::pytext::repr(name) +
                             " for the interface");
  Json arguments = tool_arguments(body);
  agent::CallOptions options;
  options.audience = audience;
  options.plugin = plugin_id;
  auto calling = agent->caller->call(name, std::move(arguments), options);
  const agent::CallOutcome outcome = co_await std::move(calling);
  co_return outcome.structured;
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
  handlers["call_plugin_tool"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto calling = call_plugin_tool(services(), call.text("plugin_id"), call.text("name"), std::move(call.body));
    co_return co_await std::move(calling);
  };
}

}  // namespace ks_core::api
