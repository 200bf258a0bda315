#pragma once
// The web application the server host serves: the guard in front of every
// path, the API router under /api, and the interface's files at /, mounted
// last so no file can shadow a route.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ks_core/api/http/http.hpp"
#include "ks_core/api/http/router.hpp"
#include "ks_core/api/host/security.hpp"
#include "ks_core/api/host/spa.hpp"
#include "ks_core/paths.hpp"
#include "ks_core/api/composition.hpp"

namespace ks_core::api {

inline constexpr std::string_view API_PREFIX = "/api";
inline constexpr std::string_view APP_TITLE = "Kestrin";
inline constexpr std::string_view APP_DESCRIPTION = "Local API of the Kestrin core.";

// What the HTTP layer is given, built once per process and never changed.
struct CoreContext {
  paths::CorePaths paths;
  std::string token;
  int port;
  std::optional<std::filesystem::path> spa_dir;
  std::string health_tag;
  bool new_secret_key = false;
};

class App {
 public:
  // Only builds: opens no database, starts no task; the one disk access is
  // the interface-folder test (SpaDirectoryNotFound when it is missing).
  explicit App(CoreContext context);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const CoreContext& context() const { return context_; }
  security::Guard& guard() { return guard_; }
  Router& router() { return router_; }
  bool serves_interface() const { return spa_.has_value(); }
  // What the start-up hook built for the handlers; none before it ran and
  // after the shutdown hook.
  CoreServices* services() { return services_.get(); }

  // How many body bytes the server reads for a request, from its request line.
  std::size_t body_limit(std::string_view method, std::string_view target) const;

  // Every request: guard, then the API, then the interface files.
  boost::asio::awaitable<Response> handle(Request& request);

  // The start-up and shutdown halves of the application's hook: the server
  // runs the first once its port is bound and before it accepts, the second
  // after its connections end.
  boost::asio::awaitable<void> startup();
  boost::asio::awaitable<void> shutdown();

 private:
  boost::asio::awaitable<Response> call_next(Request& request);

  CoreContext context_;
  std::unique_ptr<CoreServices> services_;
  security::Guard guard_;
  Router router_;
  std::optional<SpaFiles> spa_;
};

std::unique_ptr<App> build_app(CoreContext context);

struct DefaultAppOptions {
  std::optional<std::filesystem::path> spa_dir;
  // Already resolved directories; when given, install_dir and portable_root are not read.
  std::optional<paths::CorePaths> paths;
  std::optional<std::filesystem::path> portable_root;
  std::string health_tag;
  bool new_secret_key = false;
};

// The real process's wiring: directories resolved, token read or created.
std::unique_ptr<App> build_default_app(const std::filesystem::path& install_dir, int port,
                                       const DefaultAppOptions& options = {});

}  // namespace ks_core::api
