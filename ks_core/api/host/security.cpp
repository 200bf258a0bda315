#include "ks_core/api/host/security.hpp"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cctype>

#include "ks_core/token.hpp"

namespace ks_core::api::security {
namespace {

constexpr std::array<std::string_view, 3> LOOPBACK_NAMES = {"127.0.0.1", "localhost", "::1"};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view strip(std::string_view text) {
  const auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The port written in an Origin, 80 when none is written; none when unreadable.
std::optional<int> origin_port(std::string_view written) {
  if (written.empty()) return 80;
  if (written.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : written) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

// A cookie carries only RFC 6265's cookie octets: a hand-written token may
// hold any other byte (";" or a blank would end the value where the browser
// reads it), so each such byte, and "%" itself, travels as a percent-escape.
bool cookie_octet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B && c != '%') || (c >= 0x2D && c <= 0x3A) ||
         (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
}

std::string cookie_value(std::string_view token) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : token) {
    if (cookie_octet(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

}  // namespace

bool needs_token(std::string_view path) { return path.starts_with(API_PREFIX) && path != PUBLIC_API_PATH; }

std::optional<std::string> presented_token(const Request& request) {
  const std::string_view header = request.header(TOKEN_HEADER).value_or("");
  if (header.size() >= BEARER_PREFIX.size() && lower(header.substr(0, BEARER_PREFIX.size())) == BEARER_PREFIX) {
    return std::string(strip(header.substr(BEARER_PREFIX.size())));
  }
  const auto cookie = request.cookie(TOKEN_COOKIE);
  if (!cookie) return std::nullopt;
  // Its escapes undone; a cookie written before they were is taken as it is.
  if (auto decoded = percent_decode(*cookie)) return decoded;
  return cookie;
}

bool allowed_origin(const Request& request, int port) {
  const auto origin = request.header("origin");
  if (!origin) return true;
  const auto parsed = boost::urls::parse_uri(*origin);
  if (!parsed) return false;
  // Only the core's own page: a page served over another scheme or port of
  // the same host shares the cookie but is somebody else's.
  if (lower(parsed->scheme()) != "http" || !parsed->has_authority()) return false;
  // The reader ends the port at its last digit and takes what follows as a
  // path, so "localhost:8765.evil.example" would read as the core's own port:
  // anything after the authority but a path is part of a port that is no number.
  if (const auto path = parsed->encoded_path(); !path.empty() && path.front() != '/') return false;
  const std::string host = lower(parsed->host_address());
  if (std::find(LOOPBACK_NAMES.begin(), LOOPBACK_NAMES.end(), host) == LOOPBACK_NAMES.end()) return false;
  const auto written = origin_port(parsed->has_port() ? std::string_view(parsed->port()) : std::string_view{});
  return written && *written == port;
}

std::optional<Response> Guard::check(const Request& request) const {
  if (!allowed_origin(request, port_)) return Response::json(403, {{"error", "origin_not_allowed"}});

  if (const auto offered = request.query_param(TOKEN_QUERY_PARAM); offered && token_is_valid(*offered, token_)) {
    std::string location = "http://";
    location += request.header("host").value_or("127.0.0.1:" + std::to_string(port_));
    location += request.path;
    if (const std::string rest = request.query_without(TOKEN_QUERY_PARAM); !rest.empty()) location += "?" + rest;
    Response redirect = Response::empty(303);
    redirect.set("Location", std::move(location));
    redirect.set("Set-Cookie", std::string(TOKEN_COOKIE) + "=" + cookie_value(token_) + "; Path=/; SameSite=strict");
    return redirect;
  }

  if (needs_token(request.path)) {
    const auto presented = presented_token(request);
    if (!token_is_valid(presented ? std::optional<std::string_view>(*presented) : std::nullopt, token_)) {
      return Response::json(401, {{"error", "missing_or_invalid_token"}, {"hint", TOKEN_HINT}});
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<Response> Guard::operator()(Request& request, const CallNext& call_next) const {
  if (auto answer = check(request)) co_return std::move(*answer);
  co_return co_await call_next(request);
}

Guard build_security_middleware(std::string token, int port) { return Guard(std::move(token), port); }

}  // namespace ks_core::api::security
