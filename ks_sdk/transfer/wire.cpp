#include "ks_sdk/transfer/wire.hpp"

#include "ks_sdk/manners.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/multi.hpp"
#include "ks_sdk/work.hpp"

#include <algorithm>
#include <cmath>

namespace ks_sdk::transfer {
namespace {

using asio::awaitable;
using asio::use_awaitable;

using pytext::lower_ascii;

double sane(double seconds, double fallback) { return std::isfinite(seconds) && seconds > 0 ? seconds : fallback; }

[[noreturn]] void throw_for(CURLcode code, const std::string& url, const std::string& detail) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      throw TransientError("download.timeout", failure_params(url, detail));
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      // Nothing reached the server or nothing ever will: another attempt cannot help.
      throw PermanentError("download.bad_request", failure_params(url, detail));
    default:
      throw TransientError("download.connection", failure_params(url, detail));
  }
}

// Exactly the headers given, plus a user-agent unless one is given; never
// curl's own "accept: */*".
curl_slist* header_list(const RequestHeaders& headers) {
  curl_slist* list = nullptr;
  bool has_agent = false;
  bool has_accept = false;
  for (const auto& [name, value] : headers) {
    const std::string lowered = lower_ascii(name);
    has_agent = has_agent || lowered == "user-agent";
    has_accept = has_accept || lowered == "accept";
    // "name;" is curl's way of sending a header with an empty value.
    const std::string line = value.empty() ? lowered + ";" : lowered + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!has_agent) list = curl_slist_append(list, ("user-agent: " + std::string(manners::USER_AGENT)).c_str());
  if (!has_accept) list = curl_slist_append(list, "accept:");
  return list;
}

class PlainAnswer : public Answer {
 public:
  explicit PlainAnswer(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
  ~PlainAnswer() override { transfer_->release(); }
  int status() const override { return transfer_->status(); }
  const HeaderMap& headers() const override { return transfer_->headers(); }
  const std::string& url() const override { return transfer_->url(); }
  awaitable<std::optional<std::string>> next_chunk(std::size_t size) override {
    return transfer_->next_chunk(size);
  }
  bool complete() const override { return transfer_->complete(); }
  void recycle(std::string&& piece) override { transfer_->recycle(std::move(piece)); }
  awaitable<std::optional<std::size_t>> pour(int fd, std::size_t size) override {
    return transfer_->pour(fd, size);
  }
  awaitable<void> release() override {
    transfer_->release();
    co_return;
  }

 private:
  std::shared_ptr<Transfer> transfer_;
};

class PlainWire : public Wire {
 public:
  explicit PlainWire(asio::any_io_executor executor) : multi_(std::make_shared<Multi>(std::move(executor))) {}

  awaitable<std::unique_ptr<Answer>> open(std::string url, RequestHeaders headers, double connect,
                                          double read) override {
    for (const auto& [name, value] : headers) {
      if (unfit_for_header(name) || unfit_for_header(value) || name.find(':') != std::string::npos || name.empty())
        throw PermanentError("download.bad_request",
                             failure_params(url, "request header " + lower_ascii(name.substr(0, 40)) +
                                                     " holds a character a header cannot carry"));
    }
    const double connect_timeout = sane(connect, FALLBACK_CONNECT_TIMEOUT);
    auto transfer = std::make_shared<Transfer>(multi_, url, sane(read, FALLBACK_READ_TIMEOUT), &throw_for);
    transfer->configure(connect_timeout);
    curl_easy_setopt(transfer->easy(), CURLOPT_HTTPGET, 1L);
    transfer->set_headers(header_list(headers));
    transfer->start(connect_timeout);
    try {
      co_await transfer->until_headers();
    } catch (...) {
      transfer->release();
      throw;
    }
    co_return std::make_unique<PlainAnswer>(std::move(transfer));
  }

 private:
  std::shared_ptr<Multi> multi_;
};

}  // namespace

Json failure_params(const std::string& url, const std::string& detail) {
  Json params = Json::object();
  params["url"] = url;
  params["detail"] = detail;
  return params;
}

awaitable<std::optional<std::size_t>> Answer::pour(int fd, std::size_t size) {
  auto piece = co_await next_chunk(size);
  if (!piece) co_return std::nullopt;
  const std::size_t length = piece->size();
  if (const int error = write_fully(fd, piece->data(), length); error != 0) write_failed(error);
  recycle(std::move(*piece));
  co_return length;
}

// Names are held lowered; a name asked for or added is compared without a
// lowered copy of its own, since every file's headers pass here.
void HeaderMap::add(std::string_view name, std::string_view value) {
  for (auto& [existing, text] : items_) {
    if (pytext::equals_lower_ascii(existing, name)) {
      text += ", ";
      text += value;
      return;
    }
  }
  // An answer carries about a dozen headers: one allocation holds them.
  if (items_.empty()) items_.reserve(16);
  items_.emplace_back(lower_ascii(name), std::string(value));
}

std::optional<std::string> HeaderMap::get(std::string_view name) const {
  for (const auto& [existing, text] : items_)
    if (pytext::equals_lower_ascii(existing, name)) return text;
  return std::nullopt;
}

Json HeaderMap::to_json() const {
  Json out = Json::object();
  for (const auto& [name, value] : items_) out[name] = value;
  return out;
}

std::unique_ptr<Wire> make_plain_wire(asio::any_io_executor executor) {
  return std::make_unique<PlainWire>(std::move(executor));
}

}  // namespace ks_sdk::transfer
