#pragma once
// The agent's side of the core, as the core's own questions and the plugin
// screen reach it: the tool registry, the one caller every tool call passes,
// and what the agent does when the plugins folder was read again.

#include <memory>
#include <utility>

#include "ks_core/agent/caller.hpp"
#include "ks_core/mcp/registry.hpp"

namespace ks_core::agent {

class AgentService {
 public:
  explicit AgentService(std::shared_ptr<ToolCaller> caller, std::shared_ptr<mcp::ToolRegistry> registry = nullptr)
      : registry(std::move(registry)), caller(std::move(caller)) {}
  virtual ~AgentService() = default;

  std::shared_ptr<mcp::ToolRegistry> registry;
  // The tool caller every tool call passes through.
  std::shared_ptr<ToolCaller> caller;

  // The plugins were read again: every plugin's tool list is asked afresh at
  // the next listing. The agent with tool workers also retires those whose
  // plugin changed or went away.
  virtual void plugins_reloaded() {
    if (registry) registry->forget();
  }
};

}  // namespace ks_core::agent
