#include "ks_core/api/routes.hpp"

#include "ks_core/api/app.hpp"

namespace ks_core::api {

void build_router(Router& router, const CoreContext& context) {
  // Liveness, outside the token: the tag lets whoever started the core tell
  // this core's answer from another's on the same port.
  router.add("GET", "/health", [&context](Request&) -> boost::asio::awaitable<Response> {
    ks_sdk::Json body{{"status", "ok"}};
    if (!context.health_tag.empty()) body["tag"] = context.health_tag;
    co_return Response::json(200, body);
  });
}

}  // namespace ks_core::api
