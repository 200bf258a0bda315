/*
 * Builds the agent service and runs the operations that need several of its parts at once. build()
 * makes state and journal first, then the tool workers, the registry, the caller that joins all
 * four, and last the protocol, whose listings and calls go back through registry and caller.
 * State, journal, caller and protocol share one choice of where changes are written: the lane when
 * both lane and loop are given, else core_db. A service made by the constructor alone lacks most
 * parts, so stop(), resume(), close() and plugins_reloaded() test for theirs, while rows() needs
 * the journal and the words in place.
 */
#include "ks_core/agent/service.hpp"

#include <cstdlib>

#include "ks_core/paths.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/mcp/instructions.hpp"
#include "ks_core/mcp/wrapper.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_core/package.hpp"
#include "ks_core/storage/aside.hpp"

namespace ks_core::agent {
namespace asio = boost::asio;

namespace {

// A variable of the given environment, or of the process's; missing is empty.
std::string variable(const std::optional<std::map<std::string, std::string>>& env, const char* name) {
  // A given environment replaces the process's outright: a name it lacks reads as empty and is not
  // looked up with getenv. With a map that holds just KS_SITES_URL, KS_BROWSER_SOCKET is empty
  // even when the process has it set.
  if (env) {
    const auto found = env->find(name);
    return found == env->end() ? std::string() : found->second;
  }
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

using Environment = std::shared_ptr<const std::optional<std::map<std::string, std::string>>>;

// The service outlives its protocol, which it owns.
mcp::McpProtocolParts protocol_parts(AgentService& service, Environment env, storage::ConnectionAside* lane) {
  mcp::McpProtocolParts parts;
  parts.version = std::string(ks_core::__version__);
  parts.list_tools = [&service]() -> asio::awaitable<std::vector<Json>> {
    const std::string audience = "agent";
    const std::vector<mcp::Registered> tools = co_await service.registry->tools(audience);
    std::vector<Json> listed;
    for (const mcp::Registered& tool : tools) listed.push_back(mcp::wire_tool(tool.declaration->to_dict()));
    co_return listed;
  };
  // The audience keeps its default, "agent", and plugin and project stay unset, so a protocol call
  // is not narrowed to one plugin and names no project.
  parts.call_tool = [&service](std::string name, Json arguments, std::string client) -> asio::awaitable<CallOutcome> {
    CallOptions options;
    options.client = std::move(client);
    co_return co_await service.caller->call(std::move(name), std::move(arguments), std::move(options));
  };
  parts.instructions = [&service, env]() -> asio::awaitable<std::string> {
    const std::vector<std::string> paragraphs = co_await service.registry->instructions();
    const std::string sites = variable(*env, "KS_SITES_URL");
    co_return mcp::instructions::compose(paragraphs, sites);
  };
  // Answered once the connection is written, so that it reads back.
  parts.on_hello = [&service, lane]() -> asio::awaitable<void> {
    if (service.state) service.state->note_hello();
    // Without a lane note_hello() has written on its own connection before it returns, so there is
    // nothing to wait for.
    if (lane == nullptr) co_return;
    auto noted = lane->drained();
    co_await std::move(noted);
  };
  return parts;
}

}  // namespace

// core_db and events must be set, since they are dereferenced at once. They, paths and lane are
// kept as bare pointers or references by what is built here, so their owners must outlive the
// service. setup is emptied by moves on the way down: a member already moved from must not be read
// further on.
std::shared_ptr<AgentService> AgentService::build(AgentSetup setup) {
  auto service = std::make_shared<AgentService>(nullptr);
  service->plugins_ = setup.plugins;
  service->words_ = std::move(setup.words);
  service->state = std::make_shared<AgentState>(*setup.core_db, *setup.events, setup.loop);
  service->activity = std::make_shared<AgentActivity>(*setup.core_db, *setup.events);
  if (setup.lane != nullptr && setup.loop) {
    service->state->write_on(setup.lane, *setup.loop);
    service->activity->write_on(setup.lane, *setup.loop);
  }
  const paths::CorePaths* paths = setup.paths;
  auto rpc_for = std::move(setup.rpc_for);
  plugins::Leases* engines = setup.engines;
  std::optional<std::filesystem::path> program = setup.program;
  // The pool gets a recipe instead of workers. The factory captures its own copies, not setup,
  // because it can run after build() has returned; it uses paths and rpc_for untested, so both
  // must be set by then.
  service->workers = std::make_shared<plugins::ToolWorkers>(
      [paths, rpc_for, engines, program](const ks_sdk::Manifest& manifest) {
        plugins::ToolWorkerOptions options;
        options.home_dir = paths->home_dir(manifest.id);
        options.catalog_dir = paths->catalog_dir(manifest.id);
        options.rpc_handler = rpc_for(manifest);
        options.engines = engines;
        options.program = program;
        return std::make_shared<plugins::ToolWorker>(manifest, std::move(options));
      });
  // Read again at each question, so a shell that comes or goes is seen.
  auto env = std::make_shared<const std::optional<std::map<std::string, std::string>>>(std::move(setup.environ));
  // Stripped, so that a value of blanks counts as unset. With a socket set, window and browser
  // both answer true; with KS_BROWSER_HOST alone, window is false and browser true; with neither,
  // both are false.
  auto window = [env] { return !ks_sdk::pytext::strip(variable(*env, "KS_BROWSER_SOCKET")).empty(); };
  auto browser = [env, window] {
    return window() || !ks_sdk::pytext::strip(variable(*env, "KS_BROWSER_HOST")).empty();
  };
  std::shared_ptr<plugins::PluginRegistry> installed = setup.plugins;
  mcp::CoreToolsParts parts;
  parts.ask = std::move(setup.ask);
  parts.matching = [installed](const std::string& url) { return installed->candidates_for(url); };
  parts.words = service->words_;
  parts.window = window;
  parts.browser = browser;
  parts.language = std::move(setup.language);
  parts.pool = setup.pool;
  // Copied back out before parts is moved into core_tools(): calling.locale needs it after
  // setup.language and parts have both been emptied.
  std::function<std::string()> language = parts.language;
  std::vector<mcp::CoreTool> core_tools = mcp::core_tools(std::move(parts));
  if (setup.journal) core_tools.push_back(setup.journal->tool());
  // The registry takes a function for the installed plugins, so that it can ask again after a
  // reload. The development journal's tool has to be in core_tools before this point, where the
  // list is moved away.
  service->registry = std::make_shared<mcp::ToolRegistry>(
      std::move(core_tools), [installed] { return installed->installed(); }, mcp::ask_pool(service->workers));
  mcp::ToolCallerParts calling;
  calling.registry = service->registry;
  calling.workers = service->workers;
  calling.state = service->state;
  calling.activity = service->activity;
  // On a lane the bookkeeping is written there, never in a transaction of
  // the loop's own connection.
  calling.db = setup.lane != nullptr && setup.loop ? nullptr : setup.core_db;
  // The same test as for state and journal: a lane without a loop counts as none, as there would
  // be nowhere to publish from once a change is committed.
  storage::ConnectionAside* calling_lane = setup.lane != nullptr && setup.loop ? setup.lane : nullptr;
  calling.lane = calling_lane;
  calling.browser_available = browser;
  // The system's language, which the setting leaves empty, reaches a
  // plugin as English: a plugin's words always have an "en".
  calling.locale = [language] {
    std::string locale = language ? language() : std::string();
    return locale.empty() ? std::string("en") : locale;
  };
  if (setup.journal) calling.journal = [journal = setup.journal](Json entry) { journal->record(std::move(entry)); };
  calling.changed = std::move(setup.changed);
  calling.unopenable = std::move(setup.unopenable);
  service->caller = std::make_shared<mcp::ToolCaller>(std::move(calling));
  // The protocol holds a plain reference to the service. A shared pointer would close a circle,
  // service to protocol to service, and neither would ever be freed; whoever runs a protocol call
  // must therefore keep the service alive meanwhile.
  service->protocol = std::make_shared<mcp::McpProtocol>(protocol_parts(*service, env, calling_lane));
  // Held weakly, so that the event channel does not keep the state alive after its service. Once
  // the state is gone the function answers with no event.
  std::weak_ptr<AgentState> state = service->state;
  setup.events->provide([state] {
    auto held = state.lock();
    return held ? held->snapshot() : std::vector<events::Event>{};
  });
  return service;
}

void AgentService::plugins_reloaded() {
  if (registry) registry->forget();
  if (!workers) return;
  workers->retire_changed([this](const std::string& plugin_id) { return manifest_of(plugin_id); });
}

asio::awaitable<void> AgentService::stop() {
  if (state) {
    // Awaited before the workers are stopped: a call let in meanwhile could start a worker again
    // behind stop_all().
    auto switching = state->switched(true);
    co_await std::move(switching);
  }
  if (workers) co_await workers->stop_all();
}

asio::awaitable<void> AgentService::resume() {
  if (!state) co_return;
  auto switching = state->switched(false);
  co_await std::move(switching);
}

asio::awaitable<void> AgentService::close() {
  if (workers) co_await workers->stop_all();
}

std::optional<ks_sdk::Manifest> AgentService::manifest_of(const std::optional<std::string>& plugin_id) const {
  if (!plugin_id || !plugins_) return std::nullopt;
  try {
    // Answered as a copy, which stays good if the plugins are reloaded while it is in use. A
    // journal row can name a plugin removed since, so UnknownPlugin is an ordinary case here;
    // other exceptions pass through.
    return plugins_->get(*plugin_id)->manifest;
  } catch (const plugins::UnknownPlugin&) {
    return std::nullopt;
  }
}

std::vector<Json> AgentService::rows(std::optional<std::int64_t> since, const std::string& locale,
                                     std::int64_t limit) {
  std::vector<Json> out;
  // The journal keeps a key and parameters, not a sentence, so one row can be read in different
  // locales and takes the plugin's present words. A row without a plugin, or whose plugin is gone,
  // hands words_ a null manifest.
  for (const StoredRow& stored : activity->rows_since(since, limit)) {
    const ActivityRow& row = stored.row;
    const auto manifest = manifest_of(row.plugin);
    // An absent value is sent as null and its key kept, so each row has the same keys.
    auto text_or_null = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); };
    Json wire = Json::object();
    wire["seq"] = stored.seq;
    wire["at"] = stored.at;
    wire["client"] = row.client;
    wire["plugin"] = text_or_null(row.plugin);
    wire["tool"] = row.tool;
    wire["outcome"] = row.outcome;
    wire["code"] = text_or_null(row.code);
    wire["line"] = words_(manifest ? &*manifest : nullptr, row.line_key, row.line_params, locale);
    wire["line_key"] = row.line_key;
    wire["line_params"] = row.line_params;
    wire["site"] = text_or_null(row.site);
    wire["off_site"] = row.off_site;
    wire["page"] = text_or_null(row.page);
    wire["ask"] = text_or_null(row.ask);
    out.push_back(std::move(wire));
  }
  return out;
}

}  // namespace ks_core::agent
