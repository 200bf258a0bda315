/*
 * Sends every request through the guard, then to the router for paths under /api and to the
 * interface files for the rest. The constructor only wires these together; startup() fills
 * services_, which the handlers reach through the App, and shutdown() empties it once the loose
 * tasks have been stopped.
 */
#include "ks_core/api/host/app.hpp"

#include <algorithm>

#include "ks_core/api/routes/conventions.hpp"
#include "ks_core/api/host/routes.hpp"
#include "ks_core/token.hpp"

namespace ks_core::api {

namespace {

// The prefix must be the whole path or be followed by a slash: "/api" and "/api/x" match, "/apix"
// does not.
bool under_api(std::string_view path) {
  return path == API_PREFIX || (path.starts_with(API_PREFIX) && path.size() > API_PREFIX.size() &&
                                path[API_PREFIX.size()] == '/');
}

}  // namespace

App::App(CoreContext context)
    : context_(std::move(context)), guard_(security::build_security_middleware(context_.token, context_.port)) {
  // The handlers keep a reference to this App and look the services up per request, since
  // services_ is still null here.
  build_router(router_, *this);
  if (context_.spa_dir) spa_.emplace(*context_.spa_dir);
}

std::size_t App::body_limit(std::string_view method, std::string_view target) const {
  // With no "?" the find gives npos and the whole target is kept; "/api/x?a=1" reaches the router
  // as "/x".
  const std::string_view path = target.substr(0, target.find('?'));
  if (!under_api(path)) return SERVER_BODY_LIMIT;
  return router_.body_limit(method, path.substr(API_PREFIX.size()));
}

boost::asio::awaitable<Response> App::handle(Request& request) {
  // The guard takes the callback by reference; awaiting it in this same expression keeps the
  // temporary alive until the answer is ready.
  co_return co_await guard_(request, [this](Request& passed) { return call_next(passed); });
}

boost::asio::awaitable<Response> App::call_next(Request& request) {
  if (under_api(request.path)) {
    // The router sees the very string the guard judged: no decoding, folding
    // or dot-segment removal in between.
    auto match = router_.match(request.method, std::string_view(request.path).substr(API_PREFIX.size()));
    switch (match.kind) {
      case Router::Match::Kind::found:
        request.params = std::move(match.params);
        co_return co_await (*match.handler)(request);
      case Router::Match::Kind::wrong_method: {
        Response refused = Response::json(405, {{"detail", "Method Not Allowed"}});
        std::string allowed;
        for (const auto& method : match.allowed) allowed += (allowed.empty() ? "" : ", ") + method;
        refused.set("Allow", allowed);
        co_return refused;
      }
      case Router::Match::Kind::no_route:
        // An API mistake is an API answer, never the interface's page.
        co_return Response::json(404, {{"detail", "Not Found"}});
    }
  }
  if (spa_) co_return spa_->get_response(request);
  co_return Response::json(404, {{"detail", "Not Found"}});
}

boost::asio::awaitable<void> App::startup() {
  const auto loop = co_await boost::asio::this_coro::executor;
  BuildOptions options{.token = context_.token,
                       .port = context_.port,
                       .spa_dir = context_.spa_dir,
                       .new_secret_key = context_.new_secret_key};
  // Stored before the later steps, so that if one of them throws, shutdown() still finds the
  // services and closes them.
  services_ = build_services(loop, context_.paths, std::move(options));
  start_services(*services_);
  serve_from_lane(*services_);
  co_await start_updaters(*services_);
}

boost::asio::awaitable<void> App::shutdown() {
  // Work a handler left running goes before the services it uses.
  co_await LOOSE().stop_all();
  // Null when building failed or start-up never ran; the loose tasks have been stopped all the
  // same.
  if (!services_) co_return;
  co_await close_services(*services_);
  services_.reset();
}

std::unique_ptr<App> build_app(CoreContext context) { return std::make_unique<App>(std::move(context)); }

std::unique_ptr<App> build_default_app(const std::filesystem::path& install_dir, int port,
                                       const DefaultAppOptions& options) {
  paths::CorePaths resolved = options.paths ? *options.paths
                                            : paths::CorePaths::resolve(install_dir, {.portable_root = options.portable_root});
  // Must come before the next statement, which moves the resolved paths into the context.
  std::string token = ensure_token(resolved.install_dir());
  return build_app(CoreContext{std::move(resolved), std::move(token), port, options.spa_dir, options.health_tag,
                               options.new_secret_key});
}

}  // namespace ks_core::api
