#pragma once
// The request guard in front of every path: the Origin check, the exchange of
// a `token` query parameter for the cookie, and the token on /api paths.

#include <optional>
#include <string>
#include <string_view>

#include "ks_core/api/http/http.hpp"

namespace ks_core::api::security {

inline constexpr std::string_view TOKEN_COOKIE = "ks_access_token";
inline constexpr std::string_view TOKEN_QUERY_PARAM = "token";
inline constexpr std::string_view TOKEN_HEADER = "authorization";
inline constexpr std::string_view BEARER_PREFIX = "bearer ";
inline constexpr std::string_view API_PREFIX = "/api";
inline constexpr std::string_view PUBLIC_API_PATH = "/api/health";
inline constexpr std::string_view TOKEN_HINT = "the access token is in the 'access-token' file in the install directory";

// Judged on the undecoded path exactly as the router matches it.
bool needs_token(std::string_view path);
// The bearer token of the authorization header, else the cookie's, else none.
std::optional<std::string> presented_token(const Request& request);
// No Origin, or exactly http://<loopback name>:<port> (no port means 80).
bool allowed_origin(const Request& request, int port);

using CallNext = std::function<boost::asio::awaitable<Response>(Request&)>;

class Guard {
 public:
  Guard(std::string token, int port) : token_(std::move(token)), port_(port) {}

  // The guard's own answer for the request, or none to let it through.
  std::optional<Response> check(const Request& request) const;
  boost::asio::awaitable<Response> operator()(Request& request, const CallNext& call_next) const;

  int port() const { return port_; }
  // Asked for port 0, the server tells the guard which port it got before it
  // answers anybody, so the core's own pages pass the Origin check.
  void bound_to(int port) { port_ = port; }

 private:
  std::string token_;
  int port_;
};

Guard build_security_middleware(std::string token, int port);

}  // namespace ks_core::api::security
