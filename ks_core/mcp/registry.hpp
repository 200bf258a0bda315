#pragma once
// The tools the MCP server offers and the one place a tool is looked up for a
// call: the core's own first, then each usable plugin's, asked of its tool
// worker at the first need and kept until the plugins are read again. Names
// are unique across the server; each audience ("agent", "ui", "core") sees
// the tools offered to it.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ks_core/background/waiting.hpp"
#include "ks_core/mcp/schema.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/manifest.hpp"
#include "ks_sdk/tools.hpp"

namespace ks_core::plugins {
class ToolWorkers;
}

namespace ks_core::mcp {

// The audience of tools only the core calls; such tools hold no name.
inline constexpr std::string_view CORE_AUDIENCE = "core";

// A core tool's answer to one call's arguments.
using CoreHandler = std::function<boost::asio::awaitable<ks_sdk::tools::ToolResult>(ks_sdk::Json arguments)>;

// A tool the core answers itself.
struct CoreTool {
  ks_sdk::tools::ToolDeclaration declaration;
  CoreHandler handler;
};

// A tool the server can call, and how.
struct Registered {
  // The plugin whose tool it is; none for one of the core's own tools.
  std::shared_ptr<const ks_sdk::Manifest> plugin;
  std::shared_ptr<const ks_sdk::tools::ToolDeclaration> declaration;
  // Built once, when the tool was registered; asked for every error of a
  // call's arguments.
  std::shared_ptr<const SchemaValidator> validator;
  // The core's handler; none for a plugin's tool.
  CoreHandler handler;

  const std::string& name() const { return declaration->name(); }
  bool offered_to(std::string_view audience) const;
};

// Checks a declaration's input schema against the Draft 2020-12 meta-schema
// and builds its validator; throws SchemaError.
std::shared_ptr<const SchemaValidator> validator_of(const ks_sdk::tools::ToolDeclaration& declaration);

// The installed plugins in installation order, read afresh at every use.
using PluginsSource = std::function<std::shared_ptr<const std::vector<plugins::InstalledPlugin>>()>;
// One plugin's answer to "tools" as its tool worker hands it over, under the
// pool's LIST_TIMEOUT; throws WorkerUnavailable for a worker that does not
// come up or was given up on.
using AskTools = std::function<boost::asio::awaitable<ks_sdk::Json>(const ks_sdk::Manifest& manifest)>;

// The pool's own way of asking: `workers.of(manifest)->tools()`.
AskTools ask_pool(std::shared_ptr<plugins::ToolWorkers> workers);

class ToolRegistry {
 public:
  // Checks nothing, starts nothing and asks nobody.
  ToolRegistry(std::vector<CoreTool> core_tools, PluginsSource plugins, AskTools workers);
  virtual ~ToolRegistry() = default;
  ToolRegistry(const ToolRegistry&) = delete;
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // What `audience` may call, in the server's order.
  virtual boost::asio::awaitable<std::vector<Registered>> tools(std::string audience);
  // The tool named exactly `name`, or none when it is not there for
  // `audience`. Without `plugin`, the first that bears the name in the
  // server's order, the core's own found without asking any plugin; with it,
  // only among the tools that plugin offered.
  virtual boost::asio::awaitable<std::optional<Registered>> find(std::string name, std::string audience,
                                                                 std::optional<std::string> plugin = std::nullopt);
  // The plugins' non-empty paragraphs for the server instructions, in
  // installation order.
  virtual boost::asio::awaitable<std::vector<std::string>> instructions();
  // Drops every plugin's tool list, so that the next listing asks afresh.
  virtual void forget();

 protected:
  // For stand-ins that answer by themselves.
  ToolRegistry() = default;

 private:
  boost::asio::awaitable<std::vector<Registered>> all();
  const std::vector<Registered>& core_registered();
  void warn_once(const std::string& plugin_id, const std::string& name, const std::string& text);
  boost::asio::awaitable<void> load();
  boost::asio::awaitable<void> ask(plugins::InstalledPlugin plugin);

  std::vector<CoreTool> core_tools_;
  std::optional<std::vector<Registered>> core_;
  PluginsSource plugins_;
  AskTools workers_;
  std::map<std::string, std::vector<Registered>> offered_;
  std::map<std::string, std::string> instructions_;
  background::AsyncLock loading_;
  std::set<std::pair<std::string, std::string>> warned_;
};

}  // namespace ks_core::mcp
