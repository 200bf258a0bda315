#pragma once
// The door every tool call passes through, as its callers see it: one call by
// name and arguments, answered by an outcome that says how it went. Refusals
// come back as outcomes, never as failures of the call.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ks_sdk/json.hpp"

namespace ks_core::agent {

using ks_sdk::Json;

// A picture beside an answer, its bytes as the base64 text the plugin wrote:
// passed on, never decoded.
struct ImageItem {
  std::string mime;
  std::string data;
  bool operator==(const ImageItem&) const = default;
};

// A call's answer and how it went; the same whoever called.
struct CallOutcome {
  // The tool's result object, or {"error": {...}} for a refusal.
  Json structured = Json::object();
  // What a model reads: the result as compact JSON, or the refusal's text.
  std::string text;
  std::vector<ImageItem> images;
  bool is_error = false;
  // "ok", "error", "timeout", "crash" or "stopped".
  std::string outcome = "ok";
  // The refusal's code; none when it went well.
  std::optional<std::string> code;
};

// Who asks, and where the tool is looked up.
struct CallOptions {
  std::string client;
  // "agent", "ui" (the person) or "core" (the core's own questions).
  std::string audience = "agent";
  // Look the tool up among this plugin's tools only.
  std::optional<std::string> plugin;
  // The id of the project the call is about, whose stored settings then
  // count as the plugin's own do.
  std::optional<std::string> project;
};

// The refusal's text when stored settings a plugin's tool would be handed
// cannot be opened: the plugin's own, or those of the project the call is
// about; none when they open.
using UnopenableSettings =
    std::function<std::optional<std::string>(const std::string& plugin_id, const std::optional<std::string>& project_id)>;

class ToolCaller {
 public:
  virtual ~ToolCaller() = default;
  virtual boost::asio::awaitable<CallOutcome> call(std::string name, Json arguments, CallOptions options = {}) = 0;
};

}  // namespace ks_core::agent
