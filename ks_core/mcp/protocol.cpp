/*
 * Turns one decoded JSON-RPC message into its response. handle() checks the envelope step by step
 * and refuses unknown methods, then dispatch() runs the method through the callables in parts_ and
 * wraps the outcome with result_of() or error_of(). An exception on that path, other than a
 * cancellation, is logged by its kind and answered with a fixed internal error. Nothing is stored
 * per message, so one object can serve several calls whose coroutines overlap, as far as the
 * callables allow it.
 */
#include "ks_core/mcp/protocol.hpp"

#include <stdexcept>

#include "ks_core/background/tasks.hpp"
#include "ks_core/logs.hpp"
#include "ks_sdk/i18n.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/tools.hpp"

namespace ks_core::mcp {

namespace {

// Sent in place of the exception's own text, which therefore does not reach the client.
constexpr std::string_view INTERNAL_MESSAGE = "Internal error; the details are in Kestrin's log.";

Json result_of(const Json& id, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["result"] = std::move(result);
  return out;
}

Json error_of(const Json& id, int code, std::string message) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = id;
  out["error"] = Json{{"code", code}, {"message", std::move(message)}};
  return out;
}

// Absent, null, false, zero, "" and [] stand for an empty object.
const Json* object_or_empty(const Json& container, const char* key, const Json& empty) {
  const auto found = container.find(key);
  // The result points into the container or at the caller's empty object, so both must outlive its
  // use. As params, [] gives the empty object, while [1] or "x" gives null, which the callers
  // answer with INVALID_PARAMS.
  if (found == container.end() || (!ks_sdk::truthy(*found) && !found->is_object())) return &empty;
  if (found->is_object()) return &*found;
  // An empty object is truthy-false too, but is an object already.
  return nullptr;
}

bool hint(const Json& hints, const char* name) {
  const auto found = hints.find(name);
  // A strict reading: a missing hint, 1 or "true" counts as false.
  return found != hints.end() && found->is_boolean() && found->get<bool>();
}

// A clientInfo part as text: a text as it is, a number in its decimal form
// (one beyond 64 bits too), anything else as it would be printed.
std::string part_text(const Json& part) { return ks_sdk::i18n::str_form(part); }

// A member read as a text: a kept integer beyond 64 bits is held as one, and
// is none.
bool is_text(const Json& value) { return value.is_string() && !ks_sdk::is_big_integer(value); }

}  // namespace

McpProtocol::McpProtocol(McpProtocolParts parts) : parts_(std::move(parts)) {}

boost::asio::awaitable<std::optional<Json>> McpProtocol::handle(Json message, std::string client) const {
  // The message is taken by value, so it lives in this coroutine's frame and the iterators,
  // references and pointers into it stay valid across the awaits below.
  const auto jsonrpc = message.is_object() ? message.find("jsonrpc") : message.end();
  // An array, and so a batch, is refused here too. The id in this answer is null because none has
  // been read yet.
  if (!message.is_object() || jsonrpc == message.end() || !jsonrpc->is_string() ||
      jsonrpc->get_ref<const std::string&>() != "2.0")
    co_return error_of(nullptr, INVALID_REQUEST, "not a JSON-RPC 2.0 message");
  const auto id_member = message.find("id");
  // A message without an id is a notification: it gets no answer and runs nothing, whatever its
  // method. An id that is present but null still makes it a request.
  if (id_member == message.end()) co_return std::nullopt;
  const Json id = *id_member;
  const auto method = message.find("method");
  if (method == message.end() || !is_text(*method)) co_return error_of(id, INVALID_REQUEST, "a request needs a method");
  static const Json EMPTY = Json::object();
  const Json* params = object_or_empty(message, "params", EMPTY);
  if (!params) co_return error_of(id, INVALID_PARAMS, "params must be an object");
  const std::string& name = method->get_ref<const std::string&>();
  // dispatch() treats whatever is not one of the first three as tools/call, so a new method needs
  // an entry here and a branch there.
  if (name != "initialize" && name != "ping" && name != "tools/list" && name != "tools/call")
    co_return error_of(id, METHOD_NOT_FOUND, "method not found: " + name);
  std::exception_ptr failure;
  try {
    co_return co_await dispatch(name, id, *params, client);
  } catch (...) {
    // A cancelled call has to end as cancelled; caught here, it would go on and produce an error
    // response.
    if (background::is_cancellation(std::current_exception())) throw;
    failure = std::current_exception();
  }
  // The method name may carry a line break: quoted, it cannot forge a line.
  logs::logger("ks_core.mcp.protocol")
      ->error("MCP {} failed ({})", ks_sdk::tools::quoted(Json(name)), background::describe_kind(failure));
  co_return error_of(id, INTERNAL_ERROR, std::string(INTERNAL_MESSAGE));
}

boost::asio::awaitable<Json> McpProtocol::dispatch(const std::string& method, const Json& id, const Json& params,
                                                   const std::string& client) const {
  if (method == "initialize") co_return result_of(id, co_await initialize(params));
  if (method == "ping") co_return result_of(id, Json::object());
  if (method == "tools/list") {
    std::vector<Json> tools = co_await parts_.list_tools();
    co_return result_of(id, Json{{"tools", Json(std::move(tools))}});
  }
  const auto name = params.find("name");
  if (name == params.end() || !is_text(*name) || name->get_ref<const std::string&>().empty())
    co_return error_of(id, INVALID_PARAMS, "tools/call needs the tool's name");
  static const Json EMPTY = Json::object();
  // The pointer leads into params, which handle() keeps alive until the call is over.
  const Json* arguments = object_or_empty(params, "arguments", EMPTY);
  if (!arguments) co_return error_of(id, INVALID_PARAMS, "arguments must be an object");
  // A tool's schema and its worker read the arguments as numbers go: one
  // beyond 64 bits, kept only as its digits, is refused before either sees it.
  if (ks_sdk::holds_big_integer(*arguments))
    co_return error_of(id, INVALID_PARAMS, "a number in the params is beyond 64 bits");
  // A tool that fails with an outcome still gives a JSON-RPC result, marked by isError; a call
  // that throws becomes the internal error in handle().
  const agent::CallOutcome outcome = co_await parts_.call_tool(name->get<std::string>(), *arguments, client);
  co_return result_of(id, wire_result(outcome));
}

boost::asio::awaitable<Json> McpProtocol::initialize(const Json& params) const {
  const auto asked = params.find("protocolVersion");
  // Runs to its end before the rest of the answer is built. If it throws, the client gets the
  // internal error and no greeting. The awaitable is move-only, hence the std::move.
  auto greeted = parts_.on_hello();
  co_await std::move(greeted);
  // The newest version is the fallback for a missing, non-text or unknown request: "2025-03-26" is
  // echoed back, while "2023-01-01" gets "2025-11-25". The view points at the constants, not at
  // the client's text.
  std::string_view version = HANDSHAKE_VERSIONS.back();
  if (asked != params.end() && asked->is_string())
    for (std::string_view known : HANDSHAKE_VERSIONS)
      if (asked->get_ref<const std::string&>() == known) version = known;
  Json result = Json::object();
  result["protocolVersion"] = std::string(version);
  // Clients are told not to expect a notice when the list changes; they have to ask for it again.
  result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
  result["serverInfo"] = Json{{"name", std::string(SERVER_NAME)}, {"title", std::string(SERVER_TITLE)},
                              {"version", parts_.version}};
  result["instructions"] = co_await parts_.instructions();
  co_return result;
}

Json wire_tool(const Json& declaration) {
  static const Json EMPTY = Json::object();
  const auto hints_member = declaration.find("hints");
  // Both arms are const lvalues, so the reference binds without a copy, and the static EMPTY
  // outlives it.
  const Json& hints =
      hints_member != declaration.end() && hints_member->is_object() ? *hints_member : EMPTY;
  Json out = Json::object();
  // at() throws for a missing member: a failure of the listing, as it should be.
  out["name"] = declaration.at("name");
  out["description"] = declaration.at("description");
  out["inputSchema"] = declaration.at("input_schema");
  // All four are written out, so a hint the declaration leaves open reaches the client as false
  // and not as the client's own default.
  out["annotations"] = Json{{"readOnlyHint", hint(hints, "read_only")},
                            {"destructiveHint", hint(hints, "destructive")},
                            {"idempotentHint", hint(hints, "idempotent")},
                            {"openWorldHint", hint(hints, "open_world")}};
  return out;
}

Json wire_result(const agent::CallOutcome& outcome) {
  Json content = Json::array();
  // The text first: some clients read only the first item.
  content.push_back(Json{{"type", "text"}, {"text", outcome.text}});
  for (const agent::ImageItem& image : outcome.images)
    content.push_back(Json{{"type", "image"}, {"data", image.data}, {"mimeType", image.mime}});
  Json out = Json::object();
  out["content"] = std::move(content);
  out["structuredContent"] = outcome.structured;
  out["isError"] = outcome.is_error;
  return out;
}

std::string client_of(const Json& params) {
  // Throws, unlike handle(), which answers bad params with an error and takes the client's text as
  // an argument.
  if (!params.is_object()) throw std::invalid_argument("initialize params must be an object");
  const auto info = params.find("clientInfo");
  if (info == params.end() || !info->is_object()) return {};
  std::string joined;
  for (const char* key : {"name", "version"}) {
    const auto part = info->find(key);
    // Name "shim" and version "1.2" give "shim 1.2"; with the name missing or empty the result is
    // "1.2". A falsy part such as 0 is skipped as well.
    if (part == info->end() || !ks_sdk::truthy(*part)) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined += part_text(*part);
  }
  // A part made of spaces is truthy and gets this far, so the ends are trimmed once more.
  return ks_sdk::pytext::strip(joined);
}

}  // namespace ks_core::mcp
