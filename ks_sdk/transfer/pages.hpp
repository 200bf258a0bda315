#pragma once
// The plugin-side page reader: one blocking GET of a page into memory, with
// the product's one User-Agent, through the gates of the run (a pump's, or
// private ones), with redirects followed hop by hop through each host's
// gates, the server's pauses honoured and transient refusals retried.

#include "ks_sdk/context.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/transfer/pacing.hpp"
#include "ks_sdk/transfer/settings.hpp"
#include "ks_sdk/transfer/wire.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ks_sdk::transfer {

inline constexpr std::size_t PAGE_LIMIT = 32 * 1024 * 1024;

struct Page {
  std::string url;
  std::string final_url;
  int status = 0;
  HeaderMap headers;
  std::string content;
};

// A page that could not be read: the last failure's key and parameters; the
// message is that failure in short.
class PageError : public std::runtime_error {
 public:
  PageError(std::string key, Json params, const std::string& message)
      : std::runtime_error(message), key_(std::move(key)), params_(std::move(params)) {}
  const std::string& key() const noexcept { return key_; }
  const Json& params() const noexcept { return params_; }

 private:
  std::string key_;
  Json params_;
};

class PageReader {
 public:
  // `pacing` null makes a private one; `ctx`, when given, ends a read
  // between hops and before retries with Stopped once it stops.
  explicit PageReader(std::shared_ptr<Pacing> pacing = nullptr, std::optional<DownloadSettings> settings = std::nullopt,
                      std::size_t max_bytes = PAGE_LIMIT, const ProbeContext* ctx = nullptr);

  // Blocking; any thread but the pacing's own. `transport` is a flattened
  // payload whose "headers" are sent (reserved names left out).
  Page get(const std::string& url, const Json& transport = Json::object());

 private:
  std::shared_ptr<Pacing> pacing_;
  DownloadSettings settings_;
  std::size_t max_bytes_;
  const ProbeContext* ctx_;
};

}  // namespace ks_sdk::transfer
