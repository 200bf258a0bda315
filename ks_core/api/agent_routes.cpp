#include "ks_core/api/agent_routes.hpp"

#include "ks_core/agent/service.hpp"
#include "ks_core/api/services.hpp"

namespace ks_core::api {
namespace {

namespace asio = boost::asio;
using table::Call;
using table::HttpError;
using table::Reply;

// The agent, held for the whole request: the record's handle may change.
std::shared_ptr<agent::AgentService> agent_of(CoreServices& core) {
  std::shared_ptr<agent::AgentService> agent = core.agent;
  if (!agent || !agent->state || !agent->activity) throw HttpError(501, "not in this build");
  return agent;
}

asio::awaitable<Json> stop_agent(std::shared_ptr<agent::AgentService> agent) {
  co_await agent->stop();
  co_return agent->state->to_dict();
}

}  // namespace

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
    page["up_to"] = agent->activity->up_to();
    co_return page;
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
