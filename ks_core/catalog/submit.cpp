/*
 * Turns a signal or a recipe request into a JSON body and posts it to the configured service. Both
 * public coroutines of the sender end in post, which makes one client, sends once and turns a
 * failure to send or a status other than 204 into SubmitFailed. A request first passes through
 * site_address, so a bad address is refused before a client exists.
 */
#include "ks_core/catalog/submit.hpp"

#include <cstdlib>

#include "ks_core/logs.hpp"
#include "ks_sdk/domains.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/hosts.hpp"
#include "ks_sdk/work.hpp"

namespace ks_core::catalog {
namespace {

using boost::asio::awaitable;
using ks_sdk::Json;

auto log() { return logs::logger("ks_core.catalog.submit"); }

[[noreturn]] void not_web(std::string_view url) {
  throw std::invalid_argument("not a web address: " + ks_sdk::pytext::repr(url));
}

}  // namespace

std::string submit_url(std::optional<std::string_view> value) {
  return engines::index::service_address(value, DEFAULT_SUBMIT_URL);
}

std::string submit_url() {
  // The temporary string supplies the terminating zero getenv needs and lives until that call has
  // returned.
  const char* value = std::getenv(std::string(SUBMIT_URL_ENV).c_str());
  return submit_url(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::string site_address(std::string_view url) {
  ks_sdk::transfer::AddressParts parts;
  try {
    parts = ks_sdk::transfer::split_address(url);
  } catch (const std::invalid_argument&) {
    not_web(url);
  }
  if ((parts.scheme != "http" && parts.scheme != "https") || !parts.authority) not_web(url);
  std::string authority = *parts.authority;
  // The last "@" ends the user information, so "u:p@host:81" becomes "host:81" and "a@b@host"
  // becomes "host".
  if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    // For "[::1]:80" this gives "::1". Without a closing bracket it takes all that follows the
    // opening one.
    const std::string inside = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    // An IPv4 address in brackets names no host a browser would go to.
    if (inside.empty() || inside.find(':') == std::string::npos) {
      if (inside.empty() || (inside[0] != 'v' && inside[0] != 'V')) not_web(url);
    }
  } else if (const auto colon = host.find(':'); colon != std::string::npos) {
    // The port is cut from `host` alone, which serves just for the checks. ":80" leaves an empty
    // host and is refused, while `authority` keeps its port for the result.
    host.erase(colon);
  }
  if (host.empty()) not_web(url);
  return parts.scheme + "://" + authority + parts.path;
}

ServiceSubmitter::ServiceSubmitter(std::string base_url, engines::index::ClientFactory client)
    : base_(engines::index::service_address(base_url, "")),
      client_(client ? std::move(client) : [] { return engines::index::new_client(); }) {}

awaitable<void> ServiceSubmitter::signal(std::string plugin, std::string entry, std::int64_t version,
                                         std::optional<std::int64_t> landed) {
  Json body = Json::object();
  body["plugin"] = plugin;
  body["entry"] = entry;
  body["version"] = version;
  body["landed"] = landed ? Json(*landed) : Json(nullptr);
  co_await post("/api/signal", ks_sdk::write_json(body),
                "signal: " + plugin + " entry " + entry + " v" + std::to_string(version));
}

awaitable<void> ServiceSubmitter::request(std::string url, std::optional<std::string> description) {
  // As a coroutine this runs when awaited, so std::invalid_argument reaches the caller at
  // co_await, not at the call.
  const std::string address = site_address(url);
  const auto site = ks_sdk::domains::domain_of(address);
  if (!site) not_web(url);
  if (description && ks_sdk::pytext::length(*description) > MAX_DESCRIPTION)
    throw std::invalid_argument("the description is longer than " + std::to_string(MAX_DESCRIPTION) + " characters");
  Json body = Json::object();
  body["url"] = address;
  body["site"] = *site;
  // An empty description is left out of the body, just like an absent one.
  if (description && !description->empty()) body["description"] = *description;
  co_await post("/api/request", ks_sdk::write_json(body), "request: a recipe for " + *site);
}

awaitable<void> ServiceSubmitter::post(std::string path, std::string body, std::string what) {
  int status = 0;
  try {
    // Thrown inside the try, so a missing address is logged and reported as SubmitFailed in the
    // same way as a failed connection.
    if (base_.empty()) throw engines::index::ClientError("no submission address is set");
    auto client = client_();
    auto answer = co_await client->post_json(engines::index::service_url(base_, path), std::move(body));
    status = answer->status();
  } catch (const engines::index::ClientError& error) {
    log()->warn("catalogue {} not sent: {}", what, ks_sdk::scrub_addresses(error.what()));
    std::throw_with_nested(SubmitFailed(what + ": " + error.what()));
  }
  // Other success codes count as refusals too: a 200 raises SubmitFailed.
  if (status != 204) {
    log()->warn("catalogue {} refused: HTTP {}", what, status);
    throw SubmitFailed(what + ": HTTP " + std::to_string(status));
  }
  log()->info("catalogue {} sent", what);
}

}  // namespace ks_core::catalog
