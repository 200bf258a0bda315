#include "ks_core/api/http/frames.hpp"

#include "ks_core/mcp/protocol.hpp"
#include "ks_sdk/i18n.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::api {
namespace {

using ks_sdk::Json;

constexpr std::size_t USER_AGENT_LIMIT = 200;

// Text as a person would print the value: a text unchanged, a number in
// decimal, anything else in its printed form.
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : ks_sdk::i18n::str_form(value);
}

}  // namespace

std::string sse(std::string_view event, const ks_sdk::Json& payload) {
  std::string frame = "event: ";
  frame.append(event).append("\ndata: ");
  frame.append(ks_sdk::write_json_python(payload, false));
  frame.append("\n\n");
  return frame;
}

Response event_stream_response(StreamBody body) {
  Response response;
  response.set("Content-Type", "text/event-stream");
  response.set("cache-control", "no-cache");
  response.set("x-accel-buffering", "no");
  response.body = std::move(body);
  return response;
}

Response json_rpc(const ks_sdk::Json& answer, int status) {
  Response response;
  response.status = status;
  response.set("Content-Type", "application/json");
  response.body = ks_sdk::write_json_python(answer, false);
  return response;
}

std::string asked_by(const ks_sdk::Json& payload) {
  if (!payload.is_object()) return {};
  const auto found = payload.find("asked_by");
  if (found == payload.end() || !ks_sdk::truthy(*found)) return {};
  // Bounded, not trusted: nothing is trimmed or checked, only cut.
  return ks_sdk::pytext::first_code_points(text_of(*found), ASKED_BY_LIMIT);
}

std::string initialize_client(const ks_sdk::Json& message, const Request& request) {
  if (message.is_object()) {
    const auto method = message.find("method");
    if (method != message.end() && method->is_string() && method->get_ref<const std::string&>() == "initialize") {
      const auto params = message.find("params");
      const bool none = params == message.end() || !ks_sdk::truthy(*params);
      if (none || params->is_object()) {
        const std::string named = mcp::client_of(none ? Json::object() : *params);
        if (!named.empty()) return named;
      }
    }
  }
  const auto agent = request.header("User-Agent");
  // Any bytes may come: what is not UTF-8 is replaced, so the name can be
  // stored and shown as the header's own name is.
  return agent ? ks_sdk::pytext::first_code_points(ks_sdk::pytext::to_valid_utf8(*agent), USER_AGENT_LIMIT) : std::string();
}

}  // namespace ks_core::api
