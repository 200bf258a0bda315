#pragma once
// Routes by method and path. Paths are matched segment by segment on the
// undecoded, case-sensitive text the guard judged; only a parameter's value is
// decoded, after the match.

#include <string>
#include <string_view>
#include <vector>

#include "ks_core/api/http.hpp"

namespace ks_core::api {

class Router {
 public:
  // `pattern` like "/projects/{project_id}/run"; a {name} segment matches one
  // non-empty segment.
  void add(std::string method, std::string pattern, Handler handler);

  struct Match {
    enum class Kind { found, no_route, wrong_method } kind = Kind::no_route;
    const Handler* handler = nullptr;
    std::map<std::string, std::string, std::less<>> params;
    std::vector<std::string> allowed;  // for wrong_method
  };
  Match match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace ks_core::api
