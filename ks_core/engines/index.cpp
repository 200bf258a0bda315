#include "ks_core/engines/index.hpp"

#include <arpa/inet.h>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "ks_core/background/tasks.hpp"
#include "ks_core/isotime.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/packaging/requirements.hpp"
#include "ks_core/packaging/wheel.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/multi.hpp"

namespace ks_core::engines::index {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using ks_sdk::pytext::lower_ascii;
using ks_sdk::transfer::Multi;
using ks_sdk::transfer::Transfer;

constexpr std::size_t PIECE = 64 * 1024;

[[noreturn]] void raise_client(CURLcode, const std::string& url, const std::string& detail) {
  throw ClientError(url + ": " + detail);
}

// A stop during a request reaches the caller as the task layer's own
// cancellation, which no catch of std::exception swallows.
[[noreturn]] void rethrow_aborted(const boost::system::system_error& error) {
  if (error.code() == asio::error::operation_aborted) throw background::Cancelled{};
  throw;
}

bool is_loopback_host(std::string host) {
  host = lower_ascii(host);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner = host.substr(1, host.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> split(const std::string& url) {
  CURLU* handle = curl_url();
  if (handle == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK)
      out = UrlParts{lower_ascii(scheme), host};
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(handle);
  return out;
}

bool has_header(const RequestHeaders& headers, std::string_view name) {
  for (const auto& [given, value] : headers)
    if (ks_sdk::pytext::equals_lower_ascii(lower_ascii(given), name)) return true;
  return false;
}

}  // namespace

std::string service_address(std::optional<std::string_view> value, std::string_view fallback) {
  std::string out(value && !value->empty() ? *value : fallback);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::optional<std::string> refusal_of(const std::string& url) {
  const auto parts = split(url);
  if (!parts) return url + ": not an address the client can ask";
  if (parts->scheme == "https") return std::nullopt;
  if (parts->scheme == "http" && is_loopback_host(parts->host)) return std::nullopt;
  return url + ": the client asks https addresses, and http only on this machine's loopback";
}

Response::Response(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::~Response() { transfer_->release(); }
int Response::status() const { return transfer_->status(); }
const HeaderMap& Response::headers() const { return transfer_->headers(); }
const std::string& Response::url() const { return transfer_->url(); }
std::optional<std::string> Response::location() const { return transfer_->redirect_url(); }

awaitable<std::optional<std::string>> Response::next_chunk() {
  try {
    co_return co_await transfer_->next_chunk(PIECE);
  } catch (const boost::system::system_error& error) {
    rethrow_aborted(error);
  }
}

awaitable<std::string> Response::read(std::size_t cap) {
  std::string body;
  while (auto piece = co_await next_chunk()) {
    if (piece->size() > cap - body.size()) {
      transfer_->release();
      throw BodyTooLarge(url() + ": the answer is larger than " + std::to_string(cap) + " bytes");
    }
    body += *piece;
  }
  co_return body;
}

void Response::raise_for_status() const {
  if (status() >= 400) throw ClientError(url() + ": the server answered " + std::to_string(status()));
}

Client::Client(double timeout) : timeout_(timeout) {}
Client::~Client() = default;

awaitable<std::unique_ptr<Response>> Client::once(const Request& request) {
  if (auto refused = refusal_of(request.url)) throw ClientError(*refused);
  for (const auto& [name, value] : request.headers)
    if (name.empty() || name.find(':') != std::string::npos || ks_sdk::transfer::unfit_for_header(name) ||
        ks_sdk::transfer::unfit_for_header(value))
      throw ClientError(request.url + ": request header " + lower_ascii(name.substr(0, 40)) +
                        " holds a character a header cannot carry");
  if (!multi_) multi_ = std::make_shared<Multi>(co_await asio::this_coro::executor);
  auto transfer = std::make_shared<Transfer>(multi_, request.url, timeout_, &raise_client);
  transfer->configure(timeout_);
  CURL* easy = transfer->easy();
  // Every coding curl can undo is offered, and undone before a reader
  // counts the bytes.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_slist* list = nullptr;
  if (!has_header(request.headers, "user-agent"))
    list = curl_slist_append(list, ("User-Agent: " + USER_AGENT).c_str());
  if (request.json) {
    transfer->set_body(*request.json);
    if (!has_header(request.headers, "content-type")) list = curl_slist_append(list, "Content-Type: application/json");
    // No wait for a "100 Continue" that a small body does not need.
    list = curl_slist_append(list, "Expect:");
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  transfer->set_headers(list);
  transfer->start(timeout_);
  try {
    co_await transfer->until_headers();
  } catch (const boost::system::system_error& error) {
    transfer->release();
    rethrow_aborted(error);
  } catch (...) {
    transfer->release();
    throw;
  }
  co_return std::make_unique<Response>(std::move(transfer));
}

awaitable<std::unique_ptr<Response>> Client::send(Request request) {
  for (int hop = 0;; ++hop) {
    auto response = co_await once(request);
    const int status = response->status();
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) co_return response;
    auto next = response->location();
    if (!next) co_return response;
    if (hop >= MAX_REDIRECTS)
      throw ClientError(request.url + ": more than " + std::to_string(MAX_REDIRECTS) + " redirects");
    response.reset();
    if (status == 303 || ((status == 301 || status == 302) && request.json)) request.json.reset();
    request.url = std::move(*next);
  }
}

awaitable<std::unique_ptr<Response>> Client::get(std::string url, RequestHeaders headers) {
  return send(Request{std::move(url), std::move(headers), std::nullopt});
}

awaitable<std::unique_ptr<Response>> Client::post_json(std::string url, std::string json, RequestHeaders headers) {
  return send(Request{std::move(url), std::move(headers), std::move(json)});
}

std::unique_ptr<Client> new_client(double timeout) { return std::make_unique<Client>(timeout); }

// ---- the package index --------------------------------------------------------

std::string index_url(std::optional<std::string_view> value) { return service_address(value, DEFAULT_INDEX_URL); }

std::string index_url() {
  const char* value = std::getenv(INDEX_URL_ENV);
  return index_url(value ? std::optional<std::string_view>(value) : std::nullopt);
}

namespace {

// `reference` resolved against `base` as RFC 3986 says; none when either
// does not read.
std::optional<std::string> resolve(const std::string& base, const std::string& reference) {
  const auto base_url = boost::urls::parse_uri(base);
  const auto ref = boost::urls::parse_uri_reference(reference);
  if (!base_url || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*base_url, *ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

const ks_sdk::Json* member(const ks_sdk::Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

Instant _instant(const ks_sdk::Json& value) {
  if (!value.is_string()) throw std::invalid_argument("no upload time: " + ks_sdk::pytext::repr(value));
  const auto moment = isotime::parse_iso(value.get_ref<const std::string&>());
  if (!moment) throw std::invalid_argument("not an ISO 8601 time: " + value.get<std::string>());
  return *moment;
}

std::vector<WheelFile> _wheels(const ks_sdk::Json& entries, const std::string& package, const std::string& base) {
  std::vector<WheelFile> out;
  if (!entries.is_array()) return out;
  static const ks_sdk::Json null_value = nullptr;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    const ks_sdk::Json* filename = member(entry, "filename");
    const ks_sdk::Json* url = member(entry, "url");
    if (filename == nullptr || !filename->is_string() || url == nullptr || !url->is_string()) continue;
    const std::string& name = filename->get_ref<const std::string&>();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".whl") != 0) continue;
    auto wheel = packaging::parse_wheel_filename(name);
    if (!wheel) continue;
    Instant uploaded;
    try {
      const ks_sdk::Json* time = member(entry, "upload-time");
      uploaded = _instant(time ? *time : null_value);
    } catch (const std::invalid_argument&) {
      continue;
    }
    const ks_sdk::Json* hashes = member(entry, "hashes");
    const ks_sdk::Json* sha256 = hashes != nullptr && hashes->is_object() ? member(*hashes, "sha256") : nullptr;
    if (wheel->name != package || sha256 == nullptr || !sha256->is_string() || sha256->get_ref<const std::string&>().empty())
      continue;
    auto address = resolve(base, url->get<std::string>());
    if (!address) continue;
    const ks_sdk::Json* yanked = member(entry, "yanked");
    const ks_sdk::Json* requires_python = member(entry, "requires-python");
    const ks_sdk::Json* size = member(entry, "size");
    WheelFile file{name,
                   std::move(*address),
                   ks_sdk::pytext::lower_ascii(sha256->get<std::string>()),
                   std::move(wheel->version),
                   uploaded,
                   yanked != nullptr && ((yanked->is_boolean() && yanked->get<bool>()) ||
                                         (yanked->is_string() && !yanked->get_ref<const std::string&>().empty())),
                   std::nullopt,
                   wheel->tags.count(packaging::PURE_TAG) > 0,
                   std::nullopt};
    if (requires_python != nullptr && requires_python->is_string() &&
        !ks_sdk::pytext::is_blank(requires_python->get_ref<const std::string&>()))
      file.requires_python = requires_python->get<std::string>();
    if (size != nullptr && size->is_number_integer()) {
      if (size->is_number_unsigned()) {
        const auto value = size->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(INT64_MAX)) file.size = static_cast<std::int64_t>(value);
      } else {
        file.size = size->get<std::int64_t>();
      }
    }
    out.push_back(std::move(file));
  }
  return out;
}

awaitable<Listing> fetch_listing(Client& client, const std::string& index, const std::string& package) {
  const std::string name = ks_sdk::canonical_package(package);
  std::string page = index;
  while (!page.empty() && page.back() == '/') page.pop_back();
  page += "/" + name + "/";
  RequestHeaders accept;
  accept.emplace_back(std::string("Accept"), std::string(SIMPLE_JSON));
  std::unique_ptr<Response> response;
  std::string body;
  try {
    response = co_await client.get(page, std::move(accept));
    if (response->status() == 404) throw PackageNotListed(page + ": the index has no " + name);
    if (response->status() >= 400)
      throw IndexUnreachable(page + ": the index answered " + std::to_string(response->status()));
    body = co_await response->read(LISTING_CAP);
  } catch (const ClientError& error) {
    throw IndexUnreachable(page + ": " + error.what());
  }
  ks_sdk::Json parsed;
  try {
    parsed = ks_sdk::read_json(body);
  } catch (const ks_sdk::JsonError& error) {
    throw IndexUnreachable(page + ": not JSON (" + error.what() + ")");
  }
  const ks_sdk::Json* files = parsed.is_object() ? member(parsed, "files") : nullptr;
  if (files == nullptr || !files->is_array()) throw IndexUnreachable(page + ": no list of files in the answer");
  co_return Listing{name, _wheels(*files, name, response->url())};
}

// ---- the choice ---------------------------------------------------------------------

std::vector<packaging::Version> _versions(const std::vector<std::string>& values) {
  std::vector<packaging::Version> out;
  for (const auto& value : values)
    if (auto version = packaging::Version::parse(value)) out.push_back(std::move(*version));
  return out;
}

bool _fits(const std::optional<std::string>& requires_python, const packaging::Version& runtime) {
  if (!requires_python) return true;
  try {
    return packaging::parse_specifier_set(*requires_python).contains(runtime);
  } catch (const packaging::InvalidSpecifier&) {
    logs::logger(INDEX_LOGGER)->debug("an unreadable requires-python on the index: {}",
                                      ks_sdk::pytext::repr(*requires_python));
    return false;
  }
}

std::vector<WheelFile> candidates(const Listing& listing, const Choice& choice) {
  packaging::Version bar = packaging::parse_version(choice.floor);
  if (choice.active && !choice.active->empty()) bar = std::max(bar, packaging::parse_version(*choice.active));
  const auto refused = _versions(choice.rejected);
  const packaging::Version runtime = packaging::parse_version(choice.python);
  const Instant newest_allowed =
      std::chrono::time_point_cast<std::chrono::microseconds>(choice.now) - choice.hold;
  const bool stable = choice.channel == ks_sdk::EngineChannel::STABLE;
  std::map<packaging::Version, const WheelFile*, std::greater<>> chosen;
  for (const auto& file : listing.files) {
    if (chosen.count(file.version)) continue;
    if (!file.pure || file.yanked || file.uploaded_at > newest_allowed) continue;
    if (stable && file.version.is_prerelease()) continue;
    if (file.version <= bar) continue;
    if (std::find(refused.begin(), refused.end(), file.version) != refused.end()) continue;
    if (!_fits(file.requires_python, runtime)) continue;
    chosen.emplace(file.version, &file);
  }
  std::vector<WheelFile> out;
  for (const auto& [version, file] : chosen) out.push_back(*file);
  return out;
}

bool offered(const Listing& listing, const std::string& sha256) {
  for (const auto& file : listing.files)
    if (file.sha256 == sha256 && !file.yanked) return true;
  return false;
}

}  // namespace ks_core::engines::index
