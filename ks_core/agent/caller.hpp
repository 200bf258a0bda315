#pragma once
// The door every tool call passes through, as the core's own questions see
// it: one call by name and arguments, answered by an outcome that says how it
// went. Refusals come back as outcomes, never as failures of the call.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include <vector>

#include "ks_sdk/json.hpp"
#include "ks_sdk/tools.hpp"

namespace ks_core::agent {

using ks_sdk::Json;

// A call's answer and how it went.
struct CallOutcome {
  Json structured = Json::object();  // the answer as a map
  bool is_error = false;             // true for any refusal
  // The answer as the model reads it, and the pictures that go with it.
  std::string text;
  std::vector<ks_sdk::tools::Image> images;
};

// Who asks, and where the tool is looked up.
struct CallOptions {
  std::string client;
  // "core" for the core's own calls.
  std::string audience = "agent";
  // Look the tool up among this plugin's tools.
  std::optional<std::string> plugin;
};

class ToolCaller {
 public:
  virtual ~ToolCaller() = default;
  virtual boost::asio::awaitable<CallOutcome> call(std::string name, Json arguments, CallOptions options = {}) = 0;
};

}  // namespace ks_core::agent
