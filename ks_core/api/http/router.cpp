/*
 * Finds the handler for a method and path by comparing segments one by one. add stores each
 * pattern already split, and match splits the incoming path the same way, so both sides follow the
 * same rules for slashes. Routes are tried in the order they were added and the first that fits
 * path and method wins.
 */
#include "ks_core/api/http/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace ks_core::api {
namespace {

// "/a/b" -> {"a", "b"}; "/" -> {""}; empty segments are kept, so "//a" and
// "/a/" are paths of their own and match no route written without them.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool is_param(const std::string& segment) {
  // A name is required between the braces, so "{}" is an ordinary literal segment.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, std::size_t body_limit) {
  auto segments = split(pattern);
  if (segments.empty()) throw std::invalid_argument("a route pattern begins with /: " + pattern);
  routes_.push_back({std::move(method), std::move(segments), std::move(handler), body_limit});
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  const auto segments = split(path);
  if (segments.empty()) return result;
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    // Fresh for each route, so values from one that fitted only in part do not leak into the next.
    std::map<std::string, std::string, std::less<>> params;
    bool fits = true;
    for (std::size_t i = 0; i < segments.size() && fits; ++i) {
      const auto& expected = route.segments[i];
      if (is_param(expected)) {
        // Decoding comes after splitting, so "a%2Fb" stays one segment and yields "a/b". Literal
        // segments are compared undecoded.
        const auto decoded = percent_decode(segments[i]);
        fits = !segments[i].empty() && decoded.has_value();
        if (fits) params[expected.substr(1, expected.size() - 2)] = *decoded;
      } else {
        fits = expected == segments[i];
      }
    }
    if (!fits) continue;
    // A GET route also answers HEAD, and one added earlier wins over a later HEAD route.
    if (route.method == method || (method == "HEAD" && route.method == "GET")) {
      result.kind = Match::Kind::found;
      // Points at the handler stored in the route, not at a copy, so it holds only while that
      // route stays in place.
      result.handler = &route.handler;
      result.params = std::move(params);
      result.body_limit = route.body_limit;
      return result;
    }
    // The search goes on, since a later route may fit the same path with the right method.
    result.kind = Match::Kind::wrong_method;
    if (std::find(result.allowed.begin(), result.allowed.end(), route.method) == result.allowed.end()) {
      result.allowed.push_back(route.method);
    }
  }
  return result;
}

std::size_t Router::body_limit(std::string_view method, std::string_view path) const {
  return match(method, path).body_limit;
}

}  // namespace ks_core::api
