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

// One value a plugin passed, as it passed it. A value with no JSON form (a
// Python bytes object, say) is carried by its type name alone, which is all
// a refusal needs; a name that is not text carries its printed form.
struct PluginValue {
  Json value;
  std::string foreign_type;  // set when `value` stands for no JSON value
  std::string literal;       // the printed form, when set by the binding
  PluginValue() = default;
  PluginValue(Json v) : value(std::move(v)) {}
  PluginValue(const char* text) : value(text) {}
  bool operator==(const PluginValue&) const = default;
};

class HttpTransport final : public Transport {
 public:
  using HeaderList = std::vector<std::pair<PluginValue, PluginValue>>;

  HttpTransport() = default;
  HttpTransport(std::optional<PluginValue> referer, std::optional<PluginValue> cookies,
                std::optional<HeaderList> headers)
      : referer_(std::move(referer)), cookies_(std::move(cookies)), headers_(std::move(headers)) {}

  const std::optional<PluginValue>& referer() const noexcept { return referer_; }
  const std::optional<PluginValue>& cookies() const noexcept { return cookies_; }
  const std::optional<HeaderList>& headers() const noexcept { return headers_; }

  // {"headers": {lower-case name: value}}. Throws RecordError for a blank,
  // reserved or non-text name, a non-text value, and for CR, LF or NUL in a
  // name or a value, which would split the request on the wire.
  Json to_transport() const override;
  bool equals(const Transport& other) const override {
    const auto* same = dynamic_cast<const HttpTransport*>(&other);
    return same && *same == *this;
  }

  bool operator==(const HttpTransport& other) const {
    return referer_ == other.referer_ && cookies_ == other.cookies_ && headers_ == other.headers_;
  }

 private:
  std::optional<PluginValue> referer_;
  std::optional<PluginValue> cookies_;
  std::optional<HeaderList> headers_;
};

// The request headers of any stored payload, never failing: texts, numbers
// and flags as text; other values, and entries whose name or value holds CR,
// LF or NUL, are dropped.
std::vector<std::pair<std::string, std::string>> headers_of(const Json& transport);

// The tests behind to_transport, offered for their own tests.
std::string transport_checked_name(const PluginValue& name);
std::string transport_checked_value(const PluginValue& name, const PluginValue& value);

}  // namespace ks_sdk
