#pragma once
// Routes by method and path. Paths are matched segment by segment on the
// undecoded, case-sensitive text the guard judged; only a parameter's value is
// decoded, after the match.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ks_core/api/http/http.hpp"

namespace ks_core::api {

// The largest body any route takes; a route may take less.
inline constexpr std::size_t SERVER_BODY_LIMIT = 16 * 1024 * 1024;

class Router {
 public:
  // `pattern` like "/projects/{project_id}/run"; a {name} segment matches one
  // non-empty segment. `body_limit` bounds the body the server reads for it.
  void add(std::string method, std::string pattern, Handler handler, std::size_t body_limit = SERVER_BODY_LIMIT);

  struct Match {
    enum class Kind { found, no_route, wrong_method } kind = Kind::no_route;
    const Handler* handler = nullptr;
    std::map<std::string, std::string, std::less<>> params;
    std::vector<std::string> allowed;  // for wrong_method
    std::size_t body_limit = SERVER_BODY_LIMIT;
  };
  Match match(std::string_view method, std::string_view path) const;
  // The body limit of the route `match` would pick; SERVER_BODY_LIMIT when
  // none matches.
  std::size_t body_limit(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    std::size_t body_limit;
  };
  std::vector<Route> routes_;
};

}  // namespace ks_core::api
