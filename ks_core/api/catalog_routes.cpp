/*
 * Turns two project requests into calls on the core and its exceptions into HTTP refusals. Each
 * handler put in the table takes the id from the call and awaits a coroutine that checks its shape
 * before asking the core.
 */
#include "ks_core/api/catalog_routes.hpp"

#include "ks_core/api/services.hpp"
#include "ks_core/catalog/submit.hpp"
#include "ks_core/paths.hpp"
#include "ks_core/projects/project.hpp"

namespace ks_core::api {
namespace {

namespace asio = boost::asio;
using table::Call;
using table::HttpError;
using table::Reply;

// An id that cannot name a project is refused before anything looks for it.
void known_shape(const std::string& project_id) {
  if (!paths::is_project_id(project_id)) throw HttpError(404, projects::UnknownProject(project_id).what());
}

// The id is taken by value, so the coroutine's frame keeps it alive across the await.
asio::awaitable<Json> project_catalog(CoreServices& core, std::string project_id) {
  known_shape(project_id);
  std::optional<std::string> refused;
  Json answer;
  try {
    auto asking = core.project_catalog(project_id);
    answer = co_await std::move(asking);
  } catch (const projects::UnknownProject& error) {
    refused = error.what();
  }
  if (refused) throw HttpError(404, *refused);
  co_return answer;
}

asio::awaitable<Json> signal_catalog(CoreServices& core, std::string project_id) {
  known_shape(project_id);
  // A 404 carries plain text; 409 and 502 carry an object, so a SubmitFailed reaches the client as
  // 502 with code "failed".
  std::optional<HttpError> refused;
  try {
    auto signalling = core.signal_catalog(project_id);
    co_await std::move(signalling);
  } catch (const projects::UnknownProject& error) {
    refused.emplace(404, error.what());
  } catch (const catalog::NotCatalogRecipe& error) {
    refused.emplace(409, Json{{"code", "not_catalog"}, {"message", error.what()}});
  } catch (const catalog::SubmitFailed& error) {
    refused.emplace(502, Json{{"code", "failed"}, {"message", error.what()}});
  }
  // Exceptions of other types never get here; they leave through the await.
  if (refused) throw *refused;
  co_return Json::object();
}

}  // namespace

void add_catalog_routes(table::Handlers& handlers, ServicesOf services) {
  // The capture lives in the lambda, not the coroutine's frame, so the lambda must still exist
  // when the body first runs.
  handlers["project_catalog"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto asking = project_catalog(services(), call.text("project_id"));
    co_return co_await std::move(asking);
  };
  handlers["signal_catalog"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto signalling = signal_catalog(services(), call.text("project_id"));
    co_return co_await std::move(signalling);
  };
}

}  // namespace ks_core::api
