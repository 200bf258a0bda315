#include "ks_core/api/routes/plugins/catalog_routes.hpp"

#include "ks_core/api/services/services.hpp"
#include "ks_core/catalog/submit.hpp"
#include "ks_core/catalog/updater.hpp"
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
  if (refused) throw *refused;
  co_return Json::object();
}

int install_status(const std::string& kind) {
  if (kind == "unknown") return 404;
  if (kind == "too_new") return 409;
  return 502;
}

asio::awaitable<Json> catalog_install(CoreServices& core, Json body) {
  catalog::CatalogUpdater& updater = *core.catalog;
  const auto plugin = body.find("plugin");
  const auto entry = body.find("entry");
  // A type test only: empty texts are the updater's to refuse.
  if (plugin == body.end() || !plugin->is_string() || entry == body.end() || !entry->is_string())
    throw HttpError(422, "plugin and entry are required, as text");
  std::string plugin_id = plugin->get<std::string>();
  std::string number = entry->get<std::string>();
  std::optional<HttpError> refused;
  try {
    auto installing = updater.install(plugin_id, number);
    co_await std::move(installing);
  } catch (const catalog::InstallRefused& error) {
    refused.emplace(install_status(error.kind), Json{{"code", error.kind}, {"message", error.what()}});
  }
  if (refused) throw *refused;
  co_return Json{{"plugin", plugin_id}, {"entry", number}};
}

asio::awaitable<Json> request_recipe(CoreServices& core, Json body) {
  catalog::Submitter& submitter = *core.submit;
  const auto url = body.find("url");
  const auto description = body.find("description");
  const bool described = description != body.end() && !description->is_null();
  if (url == body.end() || !url->is_string() || (described && !description->is_string()))
    throw HttpError(422, "url is required, and description is text when given");
  std::optional<std::string> words;
  if (described && !description->get_ref<const std::string&>().empty()) words = description->get<std::string>();
  std::optional<HttpError> refused;
  try {
    auto requesting = submitter.request(url->get<std::string>(), std::move(words));
    co_await std::move(requesting);
  } catch (const std::invalid_argument& error) {
    refused.emplace(422, error.what());
  } catch (const catalog::SubmitFailed& error) {
    refused.emplace(502, Json{{"code", "failed"}, {"message", error.what()}});
  }
  if (refused) throw *refused;
  co_return Json::object();
}

}  // namespace

void add_catalog_routes(table::Handlers& handlers, ServicesOf services) {
  // Nothing is fetched: the status is what the updater last saw.
  handlers["catalog_status"] = [services](Call&) -> asio::awaitable<Reply> {
    co_return services().catalog->status().as_dict();
  };
  handlers["catalog_install"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto installing = catalog_install(services(), std::move(*call.body));
    co_return co_await std::move(installing);
  };
  handlers["request_recipe"] = [services](Call& call) -> asio::awaitable<Reply> {
    auto requesting = request_recipe(services(), std::move(*call.body));
    co_return co_await std::move(requesting);
  };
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
