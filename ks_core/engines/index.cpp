#include "ks_core/engines/index.hpp"

#include <arpa/inet.h>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <curl/curl.h>

#include "ks_core/background/tasks.hpp"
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

}  // namespace ks_core::engines::index
