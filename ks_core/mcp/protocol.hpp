#pragma once
// The core's MCP server without a transport: one decoded JSON-RPC message in,
// at most one response out. It answers initialize, ping, tools/list and
// tools/call, keeps nothing between messages, and never sends a request of
// its own. Whoever carries the bytes (the HTTP route, the stdio shim) feeds it.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/agent/caller.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::mcp {

using ks_sdk::Json;

// Oldest first; the last is the one offered to a client that asks another.
inline constexpr std::array<std::string_view, 4> HANDSHAKE_VERSIONS = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                       "2025-11-25"};
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;
inline constexpr std::string_view SERVER_NAME = "kestrin";
inline constexpr std::string_view SERVER_TITLE = "Kestrin";

// The list of tools/list entries, already in wire form and in order.
using ListTools = std::function<boost::asio::awaitable<std::vector<Json>>()>;
// Tool name, arguments, client name.
using CallTool = std::function<boost::asio::awaitable<agent::CallOutcome>(std::string, Json, std::string)>;
using Instructions = std::function<boost::asio::awaitable<std::string>()>;

struct McpProtocolParts {
  std::string version;
  ListTools list_tools;
  CallTool call_tool;
  Instructions instructions;
  // Called, not awaited, for every initialize before its answer is built.
  // Awaited before the greeting is answered.
  std::function<boost::asio::awaitable<void>()> on_hello;
};

class McpProtocol {
 public:
  explicit McpProtocol(McpProtocolParts parts);

  // The response to `message`, or none for a notification. Answers every
  // other input, malformed ones included; only a cancellation passes.
  boost::asio::awaitable<std::optional<Json>> handle(Json message, std::string client) const;

 private:
  boost::asio::awaitable<Json> initialize(const Json& params) const;
  boost::asio::awaitable<Json> dispatch(const std::string& method, const Json& id, const Json& params,
                                        const std::string& client) const;

  McpProtocolParts parts_;
};

// A declaration's wire form (ToolDeclaration::to_dict) as a tools/list entry.
Json wire_tool(const Json& declaration);
// A call's outcome as MCP's CallToolResult.
Json wire_result(const agent::CallOutcome& outcome);
// The client's name and version from an initialize message's params, or the
// empty text; throws std::invalid_argument when `params` is not an object.
std::string client_of(const Json& params);

}  // namespace ks_core::mcp
