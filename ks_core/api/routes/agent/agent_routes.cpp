/*
 * Serves the agent window and the MCP endpoint. add_agent_routes fills the handler table with
 * coroutines that ask for the core's services on each request, then call the agent service or one
 * of the helpers above. An MCP post passes a size check, JSON parsing and the naming of its caller
 * before the protocol object handles each message in turn. Registering the core with an AI app
 * edits that app's settings file on the thread pool, so the event loop stays free.
 */
#include "ks_core/api/routes/agent/agent_routes.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "ks_core/agent/service.hpp"
#include "ks_core/api/routes/conventions.hpp"
#include "ks_core/api/http/frames.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/background/json_aside.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/frozen.hpp"
#include "ks_core/mcp/client_config.hpp"
#include "ks_core/mcp/connect.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::api {
namespace {

namespace asio = boost::asio;
namespace client_config = mcp::client_config;
using table::Call;
using table::HttpError;
using table::Reply;

// Takes the shared pointer by value: the coroutine's frame then keeps the service alive while it
// is suspended. The state is read after the stop has finished, so the answer shows its effect.
asio::awaitable<Json> stop_agent(std::shared_ptr<agent::AgentService> agent) {
  co_await agent->stop();
  co_return agent->state->to_dict();
}

// What an AI app starts to reach this core; never the token, which the
// shim reads for itself.
mcp::ShimCommand connection_of(CoreServices& core) {
  // "agent_connect" shows this command and "add_to_agent_client" writes it, so both have to get it
  // from here to agree.
  return mcp::shim_command(core.paths.install_dir(), frozen::is_frozen(), frozen::executable());
}

// Answers 404 for a client outside the known list and 409 with a code and a message when the
// settings file cannot be changed. On success it reports the file, whether it changed, and the
// backup's path or null.
asio::awaitable<Json> add_to_agent_client(CoreServices& core, std::string client) {
  if (std::find(client_config::CLIENTS.begin(), client_config::CLIENTS.end(), client) == client_config::CLIENTS.end())
    throw HttpError(404, "no settings file is known for " + ks_sdk::pytext::repr(client));
  // Only the app's word comes from the request: what another app will start
  // is the core's choice alone.
  const mcp::ShimCommand command = connection_of(core);
  const client_config::Folders folders = client_config::Folders::here();
  const std::string platform = mcp::os_name();
  // Capturing by reference works because the locals live in the coroutine's frame, which stays in
  // place until the awaited write is done. Awaiting it later, or not at all, would leave the
  // references dangling.
  auto write = [&] { return client_config::add_server(client, command.command, command.args, folders, platform); };
  client_config::Added added;
  try {
    added = co_await background::run_blocking(*core.pool, std::move(write));
  } catch (const client_config::ClientConfigError& error) {
    // The detail is an object rather than plain text, so the window can act on the code and still
    // show the message.
    Json detail = Json::object();
    detail["code"] = std::string(error.code());
    detail["message"] = error.what();
    throw HttpError(409, std::move(detail));
  }
  Json answer = Json::object();
  answer["file"] = added.file.string();
  answer["changed"] = added.changed;
  answer["backup"] = added.backup ? Json(added.backup->string()) : Json(nullptr);
  co_return answer;
}

// The two answers of the binding itself; neither answers one request.
Response binding_error(int code, const char* message) {
  // JSON-RPC asks for a null id when the request's own id could not be determined, as with text
  // that does not parse.
  Json error = Json::object();
  error["jsonrpc"] = "2.0";
  error["id"] = nullptr;
  error["error"] = Json{{"code", code}, {"message", message}};
  return json_rpc(error, 400);
}

bool over_limit(const Request& request) {
  // A length that is not all digits frames nothing here: the body is measured.
  const auto declared = request.header("Content-Length");
  // Digits alone are accepted, so a sign or a space sends the check on to the body's real size, as
  // an empty or absent header does.
  if (declared && !declared->empty() && declared->find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    // On overflow from_chars leaves length at 0, so the error has to be tested too:
    // "99999999999999999999" does not fit 64 bits and would otherwise pass as zero. A length equal
    // to the limit is accepted.
    if (error == std::errc::result_out_of_range || length > MCP_BODY_LIMIT) return true;
  }
  return request.body.size() > MCP_BODY_LIMIT;
}

// Stateless MCP over HTTP: one message or a batch in, handled strictly in
// order; answers for requests, nothing for notifications.
asio::awaitable<Response> mcp_post(std::shared_ptr<agent::AgentService> agent, const Request& request) {
  // The size is checked before parsing, so an oversized body costs no JSON work. The request is
  // held by reference and must outlive this coroutine; the handler awaits it at once.
  if (over_limit(request)) co_return Response::empty(413);
  ks_sdk::JsonReadOptions reading;
  // Kept as they came, so the tool-call wrapper can refuse them by name.
  reading.lone_surrogates = ks_sdk::LoneSurrogates::keep;
  // Read as the apps' own readers write them: a later duplicate wins, and an
  // id beyond 64 bits goes back exactly as it came.
  reading.allow_duplicate_keys = true;
  reading.keep_big_integers = true;
  Json body;
  try {
    body = co_await background::read_json_aside(request.body, reading);
  } catch (const ks_sdk::JsonError&) {
    co_return binding_error(mcp::PARSE_ERROR, "not JSON");
  }
  const auto header = request.header(MCP_CLIENT_HEADER);
  const std::string named = header ? mcp::client_from_header(*header) : std::string();
  // A name from the header holds for the whole post. Without one, each message is asked
  // separately, so messages of one batch may get different names.
  auto client = [&](const Json& message) { return named.empty() ? initialize_client(message, request) : named; };
  if (body.is_array()) {
    if (body.empty()) co_return binding_error(mcp::INVALID_REQUEST, "empty batch");
    Json answers = Json::array();
    for (Json& message : body) {
      // Worked out in its own statement, because the next one moves the message away and it could
      // no longer be read.
      std::string caller = client(message);
      auto handling = agent->protocol->handle(std::move(message), std::move(caller));
      // Awaited inside the loop, so a message starts only after the previous one is finished.
      // Notifications add no entry: a batch of two requests and one notification gives two
      // answers.
      std::optional<Json> answer = co_await std::move(handling);
      if (answer) answers.push_back(std::move(*answer));
    }
    // A batch of notifications alone gets 202 with no body, not an empty array.
    if (answers.empty()) co_return Response::empty(202);
    co_return json_rpc(answers);
  }
  std::string caller = client(body);
  auto handling = agent->protocol->handle(std::move(body), std::move(caller));
  std::optional<Json> answer = co_await std::move(handling);
  if (!answer) co_return Response::empty(202);
  co_return json_rpc(*answer);
}

}  // namespace

void add_agent_routes(table::Handlers& handlers, ServicesOf services) {
  handlers["mcp"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto answering = mcp_post(services().agent, call.request);
    co_return co_await std::move(answering);
  };
  handlers["agent_state"] = [services](Call&) -> asio::awaitable<Reply> {
    co_return services().agent->state->to_dict();
  };
  handlers["stop_agent"] = [services](Call&) -> asio::awaitable<Reply> {
    auto stopping = stop_agent(services().agent);
    co_return co_await std::move(stopping);
  };
  handlers["resume_agent"] = [services](Call&) -> asio::awaitable<Reply> {
    // The local copy keeps the service alive across the wait and lets the state be read from the
    // same object afterwards.
    auto agent = services().agent;
    auto resuming = agent->resume();
    co_await std::move(resuming);
    co_return agent->state->to_dict();
  };
  handlers["agent_activity"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto agent = services().agent;
    Json page = Json::object();
    page["rows"] = agent->rows(call.optional_integer("since"), call.text("locale"), call.integer("limit"));
    page["up_to"] = agent->activity->up_to();
    co_return page;
  };
  handlers["agent_connect"] = [services](Call&) -> asio::awaitable<Reply> {
    Json answer = connection_of(services()).to_dict();
    answer["platform"] = mcp::os_name();
    co_return answer;
  };
  handlers["add_to_agent_client"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto adding = add_to_agent_client(services(), call.text("client"));
    co_return co_await std::move(adding);
  };
  handlers["clear_agent_activity"] = [services](Call&) -> asio::awaitable<Reply> {
    auto agent = services().agent;
    Json answer = Json::object();
    auto clearing = agent->activity->cleared();
    answer["cleared"] = co_await std::move(clearing);
    // Read after the clearing has finished, so the mark belongs to the emptied journal.
    answer["up_to"] = agent->activity->up_to();
    co_return answer;
  };
}

}  // namespace ks_core::api
