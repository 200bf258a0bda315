#pragma once
// The one way every tool call goes, whoever makes it (the agent over MCP, the
// person's interface, the core asking one plugin), always in the same order:
// stopped? known? empty optionals dropped, schema, requires, the plugin's
// stored settings open, then the core's handler or the plugin's tool worker
// under the tool's deadline, the answer read into one outcome, a row of
// activity, the journal entry. What goes wrong reaches the caller as a
// refusal with a code an agent can branch on, never as a failure of the call.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/agent/activity.hpp"
#include "ks_core/agent/caller.hpp"
#include "ks_core/agent/state.hpp"
#include "ks_core/mcp/registry.hpp"
#include "ks_core/plugins/tool_workers.hpp"
#include "ks_sdk/json.hpp"

namespace ks_core::mcp {

using agent::CallOutcome;
using ks_sdk::Json;

inline constexpr std::string_view AGENT_STOPPED = "AGENT_STOPPED";
inline constexpr std::string_view UNKNOWN_TOOL = "UNKNOWN_TOOL";
inline constexpr std::string_view INVALID_ARGUMENTS = "INVALID_ARGUMENTS";
inline constexpr std::string_view BROWSER_UNAVAILABLE = "BROWSER_UNAVAILABLE";
inline constexpr std::string_view PLUGIN_UNAVAILABLE = "PLUGIN_UNAVAILABLE";
inline constexpr std::string_view TIMEOUT = "TIMEOUT";
inline constexpr std::string_view INTERNAL = "INTERNAL";
inline constexpr std::string_view STOPPED_TEXT =
    "The person stopped the agent in Kestrin. Wait until they resume it; do not retry.";
// The activity line of a call whose answer names none.
inline constexpr std::string_view FALLBACK_LINE = "agent.tool";
inline constexpr std::size_t MAX_ERRORS = 5;
// Code points kept of one schema error's message.
inline constexpr std::size_t MAX_ERROR_TEXT = 300;

// A refusal on its way through the caller's steps; it never leaves the caller.
class Refused : public std::runtime_error {
 public:
  Refused(std::string code, std::string message, std::optional<std::string> hint = std::nullopt,
          std::optional<Json> details = std::nullopt, std::optional<Json> activity = std::nullopt);

  std::string code;
  std::string message;
  std::optional<std::string> hint;
  std::optional<Json> details;
  // The plugin's activity line that came with a refusing answer.
  std::optional<Json> activity;
};

// The refusal as the caller's outcome: {"error": {...}} and its text, the
// details on a line of their own so that clients showing only the text still
// show them.
CallOutcome refusal(const Refused& refused);

// A tool name as a message shows it: Python's literal form of the text.
std::string quoted_name(std::string_view name);
// "The tool '<name>' failed; the details are in Kestrin's log."
std::string internal_text(std::string_view name);
// A number of seconds with at most six significant digits, no trailing zeros.
std::string short_number(double value);

// The tolerant readers of a plugin's answer: anything of the wrong shape is
// absent, never a failure.
std::vector<agent::ImageItem> images_of(const Json& value);
std::vector<std::string> pointers_of(const Json& value);
std::optional<std::string> text_or_none(const Json* line, std::string_view key);

// A core tool's handler, answered in the shape a plugin's tool worker sends.
boost::asio::awaitable<Json> core_answer(const CoreHandler& handler, Json arguments);

// The arguments the caller really gave: optional ones sent as "" or null are
// dropped unless the property's schema names that value as its own.
Json sent(const Registered& tool, const Json& arguments);
// Whether the property schema names "" or null as a value of its own.
bool takes(const Json& property, const Json& value);
// The path of the first text, key or value, that UTF-8 cannot hold.
std::optional<std::string> unencodable(const Json& value, const std::string& path = "");
// Throws Refused (INVALID_ARGUMENTS) for a lone surrogate, then for arguments
// the tool's input schema refuses, listing up to MAX_ERRORS of them.
void check_arguments(const Registered& tool, const Json& arguments);

// A plugin's answer (or a core tool's in the same shape) as the outcome, or
// the refusal it holds. `agent`: wrap what the plugin marked as page-derived.
CallOutcome answered(const Registered& tool, const Json& answer, bool agent);

// The row of activity of an agent's call: the plugin's line when it names a
// key, else the fallback line naming the tool.
agent::ActivityRow activity_row(const std::string& name, std::optional<std::string> plugin, const CallOutcome& outcome,
                                const std::optional<Json>& line, const std::string& client);

struct ToolCallerParts {
  std::shared_ptr<ToolRegistry> registry;
  std::shared_ptr<plugins::ToolWorkers> workers;
  std::shared_ptr<agent::AgentState> state;
  std::shared_ptr<agent::AgentActivity> activity;
  // The database the state and the activity keep: an agent call's
  // bookkeeping is one commit there. None: each write commits alone.
  storage::Connection* db = nullptr;
  // The lane the state and the activity write on, when they do: a call
  // answers once its bookkeeping is written, so what it noted reads back.
  storage::ConnectionAside* lane = nullptr;
  // Whether this installation has the shell's browser right now.
  std::function<bool()> browser_available;
  // The locale handed to a plugin's tool.
  std::function<std::string()> locale;
  // Takes one entry per call; none in an installed core.
  std::function<void(Json)> journal;
  // Told that a plugin changed what it says about addresses.
  std::function<void(const std::string& plugin_id)> changed;
  // A run refuses stored settings it cannot open, and so does a call of a
  // plugin's tool, before its worker is asked: it would read them as unset.
  agent::UnopenableSettings unopenable;
};

class ToolCaller final : public agent::ToolCaller {
 public:
  explicit ToolCaller(ToolCallerParts parts);

  // Refusals are outcomes. Only a failure to read the stop switch and a
  // cancellation of the call reach the caller.
  boost::asio::awaitable<CallOutcome> call(std::string name, Json arguments, agent::CallOptions options = {}) override;

 private:
  boost::asio::awaitable<CallOutcome> through(const std::string& name, const Json& arguments,
                                         const agent::CallOptions& options);
  boost::asio::awaitable<Json> run(const Registered& tool, Json arguments, const std::string& client, bool agent);
  boost::asio::awaitable<Refused> no_browser(const Registered& tool, const std::string& audience);
  void forget(const std::string& plugin_id);
  void note(const std::string& name, const std::optional<Registered>& tool, const CallOutcome& outcome,
            const std::optional<Json>& line, const std::string& client);

  ToolCallerParts parts_;
};

}  // namespace ks_core::mcp
