#pragma once
// The agent's side of the core in one place: its stored state, its activity
// journal, the plugins' long-lived tool workers, the tool registry and the one
// caller every tool call passes. The HTTP layer reaches the agent only here.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ks_core/agent/activity.hpp"
#include "ks_core/agent/caller.hpp"
#include "ks_core/agent/state.hpp"
#include "ks_core/mcp/core_tools.hpp"
#include "ks_core/mcp/journal.hpp"
#include "ks_core/mcp/protocol.hpp"
#include "ks_core/mcp/registry.hpp"
#include "ks_core/plugins/harness.hpp"
#include "ks_core/plugins/tool_workers.hpp"

namespace ks_core::paths {
class CorePaths;
}
namespace ks_core::plugins {
class PluginRegistry;
}

namespace ks_core::agent {

// A message key in a locale, with a plugin's own words first when there is
// a manifest.
using Words = mcp::Words;

struct AgentSetup {
  storage::Connection* core_db = nullptr;
  events::Broadcaster* events = nullptr;
  const paths::CorePaths* paths = nullptr;
  std::shared_ptr<plugins::PluginRegistry> plugins;
  // The handler of the calls one plugin's tool worker makes.
  std::function<plugins::RpcHandler(const ks_sdk::Manifest&)> rpc_for;
  Words words;
  // Asks every plugin whose masks claim an address for its verdict
  // (identify).
  mcp::Ask ask;
  // The person's interface language; may be empty.
  std::function<std::string()> language;
  // The development journal of tool calls; none in an installed core.
  std::shared_ptr<mcp::DevJournal> journal;
  // The environment window and browser are read from; none: the process's,
  // read afresh at each question.
  std::optional<std::map<std::string, std::string>> environ;
  // Where the core's own tools run their blocking calls.
  std::optional<boost::asio::thread_pool::executor_type> pool;
  plugins::Leases* engines = nullptr;  // none: no_engines()
  // The program that runs worker scripts; none: this executable.
  std::optional<std::filesystem::path> program;
  // Told that a plugin's destructive tool changed what it says about
  // addresses.
  std::function<void(const std::string& plugin_id)> changed;
  // The loop the working window's timer runs on.
  std::optional<boost::asio::any_io_executor> loop;
  // The lane the core's changes are written on; none: on core_db.
  storage::ConnectionAside* lane = nullptr;
  // What refuses a plugin's tool whose stored settings cannot be opened.
  UnopenableSettings unopenable;
};

class AgentService {
 public:
  // A service with only a caller and a registry, for the core's questions.
  explicit AgentService(std::shared_ptr<ToolCaller> caller, std::shared_ptr<mcp::ToolRegistry> registry = nullptr)
      : registry(std::move(registry)), caller(std::move(caller)) {}
  virtual ~AgentService() = default;

  // Assembles state, journal and the tool-worker pool; starts nothing and
  // registers the state's snapshot with the event channel.
  static std::shared_ptr<AgentService> build(AgentSetup setup);

  std::shared_ptr<mcp::ToolRegistry> registry;
  // The tool caller every tool call passes through.
  std::shared_ptr<ToolCaller> caller;
  std::shared_ptr<AgentState> state;
  std::shared_ptr<AgentActivity> activity;
  std::shared_ptr<plugins::ToolWorkers> workers;
  // The MCP endpoint: the registry's tools for "agent", the server's
  // instructions at every initialize, each call through `caller`.
  std::shared_ptr<mcp::McpProtocol> protocol;

  // The plugins were read again: every plugin's tool list is asked afresh at
  // the next listing, and the tool workers whose plugin changed or went away
  // are retired. Call on the loop.
  virtual void plugins_reloaded();

  // The switch first, so that what comes is refused; then every tool worker
  // is stopped, and a call running in one ends with it.
  boost::asio::awaitable<void> stop();
  // No worker is started: each starts again at its next call.
  boost::asio::awaitable<void> resume();
  // Ends every tool worker; the switch and the journal stay as they are.
  boost::asio::awaitable<void> close();

  // The journal's rows after `since` (the latest page without), each with
  // its sentence rendered in `locale`.
  std::vector<Json> rows(std::optional<std::int64_t> since, const std::string& locale, std::int64_t limit = PAGE);

 private:
  // The plugin's manifest now; none for none and for a plugin not installed.
  std::optional<ks_sdk::Manifest> manifest_of(const std::optional<std::string>& plugin_id) const;

  std::shared_ptr<plugins::PluginRegistry> plugins_;
  Words words_;
};

}  // namespace ks_core::agent
