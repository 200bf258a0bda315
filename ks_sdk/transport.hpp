#pragma once
// What a plugin attaches to a file so it can be fetched over HTTP or HTTPS:
// a referring page, a cookie header and further request headers, flattened
// into {"headers": {...}} for the item record and the work order.

#include "ks_sdk/json.hpp"
#include "ks_sdk/records.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ks_sdk {

// Headers only the transfer sets, in ascending order.
inline constexpr std::array<const char*, 10> RESERVED_HEADERS = {
    "accept-encoding", "connection", "content-length", "host",    "if-range",
    "keep-alive",      "range",      "te",             "transfer-encoding", "upgrade"};

bool is_reserved_header(const std::string& lower_name);

class HttpTransport {
 public:
  // Names and values as the plugin gave them; a name or value that is not
  // text is kept as such so its refusal can name it.
  using HeaderList = std::vector<std::pair<Json, Json>>;

  HttpTransport() = default;
  HttpTransport(std::optional<Json> referer, std::optional<Json> cookies,
                std::optional<HeaderList> headers)
      : referer_(std::move(referer)), cookies_(std::move(cookies)), headers_(std::move(headers)) {}

  const std::optional<Json>& referer() const noexcept { return referer_; }
  const std::optional<Json>& cookies() const noexcept { return cookies_; }
  const std::optional<HeaderList>& headers() const noexcept { return headers_; }

  // {"headers": {lower-case name: value}}. Throws RecordError for a blank,
  // reserved or non-text name, a non-text value, and for CR, LF or NUL in a
  // name or a value, which would split the request on the wire.
  Json to_transport() const;

  bool operator==(const HttpTransport&) const = default;

 private:
  std::optional<Json> referer_;
  std::optional<Json> cookies_;
  std::optional<HeaderList> headers_;
};

// The request headers of any stored payload, never failing: texts, numbers
// and flags as text; other values, and entries whose name or value holds CR,
// LF or NUL, are dropped.
std::vector<std::pair<std::string, std::string>> headers_of(const Json& transport);

// The tests behind to_transport, offered for their own tests.
std::string transport_checked_name(const Json& name);
std::string transport_checked_value(const Json& name, const Json& value);

}  // namespace ks_sdk
