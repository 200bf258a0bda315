#pragma once
// The tools the MCP server offers, as the routes that call a plugin's tool
// see them: one lookup by name and audience.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "ks_sdk/manifest.hpp"

namespace ks_core::mcp {

// A tool found in the registry.
struct Registered {
  // The plugin whose tool it is; none for one of the core's own tools.
  std::shared_ptr<const ks_sdk::Manifest> plugin;
};

class ToolRegistry {
 public:
  virtual ~ToolRegistry() = default;
  // The first tool named exactly `name` whose declaration lists `audience`:
  // the core's own tools first, then each usable plugin's, whose lists may
  // have to be asked of its tool worker first.
  virtual boost::asio::awaitable<std::optional<Registered>> find(std::string name, std::string audience) = 0;
  // Drops every plugin's tool list, so that the next lookup asks afresh.
  virtual void forget() = 0;
};

}  // namespace ks_core::mcp
