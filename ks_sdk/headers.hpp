#pragma once
// What a plugin's decision on a response's headers sees (HeadersView) and
// the two answers it may give: fetch the file, possibly under another name
// (Download), or leave it (Abort). The decision is taken while the body is
// still unread, so a refused file costs no bytes.

#include "ks_sdk/json.hpp"
#include "ks_sdk/transfer/wire.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ks_sdk {

struct HeadersView {
  std::string key;
  std::string url;
  std::string relative_path;
  int status = 0;
  // The answer's own headers: lower-case names, lookups ignore letter case.
  transfer::HeaderMap headers;
  // None when the server declared no length; never 0 in its place.
  std::optional<std::int64_t> content_length;
  std::optional<std::string> content_type;
  Json known = Json::object();
};

struct Download {
  // A name relative to the destination folder to write under instead of
  // the work order's.
  std::optional<std::string> relative_path;
  bool operator==(const Download&) const = default;
};

struct Abort {
  std::optional<std::string> reason_key;
  bool operator==(const Abort&) const = default;
};

using HeadersVerdict = std::variant<Download, Abort>;

}  // namespace ks_sdk
