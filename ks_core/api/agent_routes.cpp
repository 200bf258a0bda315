/*
 * Answers the HTTP requests about the agent: its state and switch, its activity journal, and how
 * an AI app is connected to this core. Handlers for state and journal go through agent_of(), which
 * refuses when there is no complete agent; the two about connecting need just the core's own paths
 * and pool. Each handler calls services() at its request, so an agent replaced since the routes
 * were added is the one that answers.
 */
#include "ks_core/api/agent_routes.hpp"

#include <algorithm>

#include "ks_core/agent/service.hpp"
#include "ks_core/api/services.hpp"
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

// The agent, held for the whole request: the record's handle may change.
std::shared_ptr<agent::AgentService> agent_of(CoreServices& core) {
  std::shared_ptr<agent::AgentService> agent = core.agent;
  // A service built with just a caller and a registry has neither state nor journal, and is
  // refused like a missing one.
  if (!agent || !agent->state || !agent->activity) throw HttpError(501, "not in this build");
  return agent;
}

// The pointer is taken by value, so the coroutine itself keeps the agent alive while the workers
// stop. The state is read after that, and so already shows the switch.
asio::awaitable<Json> stop_agent(std::shared_ptr<agent::AgentService> agent) {
  co_await agent->stop();
  co_return agent->state->to_dict();
}

// What an AI app starts to reach this core; never the token, which the
// shim reads for itself.
mcp::ShimCommand connection_of(CoreServices& core) {
  return mcp::shim_command(core.paths.install_dir(), frozen::is_frozen(), frozen::executable());
}

asio::awaitable<Json> add_to_agent_client(CoreServices& core, std::string client) {
  // The name has to match an entry of CLIENTS exactly, and this is checked before any folder or
  // file is looked at.
  if (std::find(client_config::CLIENTS.begin(), client_config::CLIENTS.end(), client) == client_config::CLIENTS.end())
    throw HttpError(404, "no settings file is known for " + ks_sdk::pytext::repr(client));
  // Only the app's word comes from the request: what another app will start
  // is the core's choice alone.
  const mcp::ShimCommand command = connection_of(core);
  const client_config::Folders folders = client_config::Folders::here();
  const std::string platform = mcp::os_name();
  // Captures by reference are good here because this coroutine waits for the write to end, and its
  // locals stay in place meanwhile. The write goes to the pool so that file work does not hold up
  // the loop.
  auto write = [&] { return client_config::add_server(client, command.command, command.args, folders, platform); };
  client_config::Added added;
  try {
    added = co_await background::run_blocking(*core.pool, std::move(write));
  } catch (const client_config::ClientConfigError& error) {
    // A settings file that cannot be changed is answered as a conflict, with a code for the
    // interface and a message to show. Other exceptions are not caught here.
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

}  // namespace

// The handlers are coroutines that read `services` from their closure, so the table must stay in
// place while a request is under way.
void add_agent_routes(table::Handlers& handlers, ServicesOf services) {
  handlers["agent_state"] = [services](Call&) -> asio::awaitable<Reply> {
    co_return agent_of(services())->state->to_dict();
  };
  handlers["stop_agent"] = [services](Call&) -> asio::awaitable<Reply> {
    auto stopping = stop_agent(agent_of(services()));
    co_return co_await std::move(stopping);
  };
  handlers["resume_agent"] = [services](Call&) -> asio::awaitable<Reply> {
    auto agent = agent_of(services());
    agent->resume();
    co_return agent->state->to_dict();
  };
  handlers["agent_activity"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto agent = agent_of(services());
    Json page = Json::object();
    page["rows"] = agent->rows(call.optional_integer("since"), call.text("locale"), call.integer("limit"));
    // Read after the rows, and independent of the limit: with since 10, limit 2 and rows up to 15,
    // the answer holds 11 and 12 and an up_to of 15, so the listener asks again after 12.
    page["up_to"] = agent->activity->up_to();
    co_return page;
  };
  // Does not ask for the agent, so it answers even where the state and journal routes give 501.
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
    auto agent = agent_of(services());
    Json answer = Json::object();
    answer["cleared"] = agent->activity->clear();
    answer["up_to"] = agent->activity->up_to();
    co_return answer;
  };
}

}  // namespace ks_core::api
