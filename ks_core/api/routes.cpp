#include "ks_core/api/routes.hpp"

#include "ks_core/about.hpp"
#include "ks_core/api/app.hpp"
#include "ks_core/api/capabilities.hpp"
#include "ks_core/lifetime.hpp"

namespace ks_core::api {
namespace {

using ks_sdk::Json;
using table::Call;
using table::Reply;

// The database the start-up hook opened; it exists while requests are served.
storage::Connection& core_db(App& app) {
  if (!app.state().core_db) throw std::logic_error("the core services are not built");
  return *app.state().core_db;
}

}  // namespace

table::Handlers route_handlers(App& app) {
  table::Handlers handlers;

  // Liveness, outside the token: the tag lets whoever started the core tell
  // this core's answer from another's on the same port.
  handlers["health"] = [&app](Call&) -> boost::asio::awaitable<Reply> {
    Json body{{"status", "ok"}};
    if (!app.context().health_tag.empty()) body["tag"] = app.context().health_tag;
    co_return body;
  };

  handlers["about_this_build"] = [&app](Call&) -> boost::asio::awaitable<Reply> {
    lifetime::Lifetime lifetime(core_db(app));
    co_return about::about(lifetime.read());
  };

  // The thumbnail queue is not part of this build yet, so no video thumbnails.
  handlers["capabilities"] = [](Call&) -> boost::asio::awaitable<Reply> {
    co_return co_await capabilities(nullptr);
  };

  // Nothing on this path but POST: the answer says so and carries nothing.
  handlers["mcp_elsewhere"] = [](Call&) -> boost::asio::awaitable<Reply> {
    Response refused = Response::empty(405);
    refused.set("Allow", "POST");
    co_return refused;
  };

  return handlers;
}

void build_router(Router& router, App& app) { table::mount(router, route_handlers(app)); }

}  // namespace ks_core::api
