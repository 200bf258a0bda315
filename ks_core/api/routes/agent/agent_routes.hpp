#pragma once
// The handlers of the agent window: the agent's state, the «Stop agent» and
// «Resume» buttons, a page of its activity and the emptying of that journal;
// and the MCP endpoint AI apps reach the core's tools by.

#include "ks_core/api/routes/route_table.hpp"

namespace ks_core::api {

// Adds "agent_state", "stop_agent", "resume_agent", "agent_activity",
// "clear_agent_activity", "agent_connect", "add_to_agent_client" and "mcp".
void add_agent_routes(table::Handlers& handlers, ServicesOf services);

}  // namespace ks_core::api
