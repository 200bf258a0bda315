#include "ks_sdk/transport.hpp"

#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/text.hpp"
#include "ks_sdk/work.hpp"

#include <algorithm>

namespace ks_sdk {
namespace {

const char* python_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    default:
      return "object";
  }
}

bool breaks_a_line(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

std::string reserved_list() {
  std::string out;
  for (const char* name : RESERVED_HEADERS) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

void store(Json& result, const std::string& name, const std::string& value) {
  result[name] = value;  // an existing name keeps its place
}

}  // namespace

bool is_reserved_header(const std::string& lower_name) {
  return std::any_of(RESERVED_HEADERS.begin(), RESERVED_HEADERS.end(),
                     [&](const char* n) { return lower_name == n; });
}

std::string transport_checked_name(const Json& name) {
  if (!name.is_string() || transfer_text::strip(name.get<std::string>()).empty())
    throw RecordError("header name must be a non-empty string, got " + developer_notation(name));
  const std::string raw = name.get<std::string>();
  if (breaks_a_line(raw))
    throw RecordError("header " + developer_notation(name) +
                      " must not hold a carriage return, line feed or NUL");
  const std::string lowered = transfer_text::lower(transfer_text::strip(raw));
  if (is_reserved_header(lowered))
    throw RecordError("header " + developer_notation(name) +
                      " is set by the handler and cannot be supplied by a plugin (reserved: " +
                      reserved_list() + ")");
  return lowered;
}

std::string transport_checked_value(const Json& name, const Json& value) {
  if (!value.is_string())
    throw RecordError("header " + developer_notation(name) + ": value must be a string, got " +
                      python_type_name(value));
  const std::string text = value.get<std::string>();
  if (breaks_a_line(text))
    throw RecordError("header " + developer_notation(name) +
                      ": value must not hold a carriage return, line feed or NUL");
  return text;
}

Json HttpTransport::to_transport() const {
  Json result = Json::object();
  if (headers_) {
    for (const auto& [name, value] : *headers_) {
      const std::string text = transport_checked_value(name, value);
      store(result, transport_checked_name(name), text);
    }
  }
  if (referer_) store(result, "referer", transport_checked_value(Json("referer"), *referer_));
  if (cookies_) store(result, "cookie", transport_checked_value(Json("cookies"), *cookies_));
  Json out = Json::object();
  out["headers"] = std::move(result);
  return out;
}

std::vector<std::pair<std::string, std::string>> headers_of(const Json& transport) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!transport.is_object()) return out;
  const auto it = transport.find("headers");
  if (it == transport.end() || !it->is_object()) return out;
  for (const auto& [name, value] : it->items()) {
    if (!(value.is_string() || value.is_number() || value.is_boolean())) continue;
    std::string text = wire_text(value);
    if (breaks_a_line(name) || breaks_a_line(text)) continue;
    out.emplace_back(name, std::move(text));
  }
  return out;
}

}  // namespace ks_sdk
