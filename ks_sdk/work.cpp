#include "ks_sdk/work.hpp"

#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/text.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace ks_sdk {
namespace {

// Parameter names whose values are credentials: their values never reach
// the developer text.
bool names_a_secret(const std::string& name) {
  const std::string lowered = pytext::lower_ascii(name);
  for (const char* word : {"cookie", "token", "secret", "password", "passwd", "authorization",
                           "credential", "auth", "session", "apikey", "api_key"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

bool ends_token(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '\'' || c == '"' || c == '<' ||
         c == '>' || c == ')' || c == '(' || c == ',' || c == '`';
}

// What ends an address's authority: its path, query or fragment, and
// nothing else. A client sends a password holding "|", "{" or a quote as it
// stands, and one holding a blank reaches the log in the client's refusal:
// ending the authority at such a character would leave the user part in view.
bool ends_authority(char c) { return c == '/' || c == '?' || c == '#'; }

bool closes_sentence(char c) { return c == ':' || c == '.' || c == ';' || c == '!'; }

Json scrubbed(const std::string& name, const Json& value) {
  if (names_a_secret(name) && !value.is_null()) return Json("***");
  if (value.is_string()) return Json(scrub_addresses(value.get<std::string>()));
  return value;
}

std::string short_type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  const std::size_t template_at = name.find('<');
  const std::size_t colon =
      name.rfind("::", template_at == std::string::npos ? std::string::npos : template_at);
  if (colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

double wire_float(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = transfer_text::strip(value.get<std::string>());
    if (!text.empty()) {
      char* end = nullptr;
      const double parsed = std::strtod(text.c_str(), &end);
      if (end == text.c_str() + text.size() && std::isfinite(parsed)) return parsed;
    }
    throw std::invalid_argument("could not convert string to float: " +
                                pytext::repr(value.get<std::string>()));
  }
  throw std::invalid_argument("float() argument must be a string or a real number, not " +
                              pytext::repr(std::string(value.type_name())));
}

std::int64_t wire_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
      throw std::invalid_argument("cannot convert float " + pytext::repr(d) + " to integer");
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    std::string text = transfer_text::strip(value.get<std::string>());
    std::string digits;
    for (char c : text)
      if (c != '_') digits.push_back(c);
    std::int64_t parsed = 0;
    const char* first = digits.data();
    if (!digits.empty() && digits[0] == '+') ++first;
    const auto [ptr, ec] = std::from_chars(first, digits.data() + digits.size(), parsed);
    if (!text.empty() && text.front() != '_' && text.back() != '_' &&
        text.find("__") == std::string::npos && ec == std::errc() &&
        ptr == digits.data() + digits.size() && first != digits.data() + digits.size())
      return parsed;
    throw std::invalid_argument("invalid literal for int() with base 10: " +
                                pytext::repr(value.get<std::string>()));
  }
  throw std::invalid_argument(
      "int() argument must be a string, a bytes-like object or a real number, not " +
      pytext::repr(std::string(value.type_name())));
}

const Json* find(const Json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

const Json& required(const Json& payload, const char* key) {
  const Json* value = find(payload, key);
  if (!value) throw WireKeyError(key);
  return *value;
}

bool truth_of(const Json& payload, const char* key) {
  const Json* value = find(payload, key);
  return value && wire_truth(*value);
}

Json copy_or_null(const std::optional<Json>& value) { return value ? *value : Json(nullptr); }

}  // namespace

std::string developer_notation(const Json& value) { return pytext::repr(value); }

bool wire_truth(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return false;
  }
}

std::string wire_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return developer_notation(value);
}

Json wire_mapping(const Json& value) {
  if (value.is_object()) return value;
  if (value.is_array()) {
    Json out = Json::object();
    std::size_t index = 0;
    for (const auto& pair : value) {
      if (!pair.is_array() || pair.size() != 2) {
        throw std::invalid_argument("dictionary update sequence element #" +
                                    std::to_string(index) + " has length " +
                                    std::to_string(pair.is_array() || pair.is_string()
                                                       ? pair.size()
                                                       : 1) +
                                    "; 2 is required");
      }
      out[wire_text(pair[0])] = pair[1];
      ++index;
    }
    return out;
  }
  throw std::invalid_argument("cannot convert dictionary update sequence element #0 to a sequence");
}

std::optional<std::string> wire_optional_str(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return wire_text(value);
}

std::optional<Json> wire_optional_mapping(const Json& value) {
  if (value.is_object()) return value;
  return std::nullopt;
}

std::string failure_developer_text(const std::string& key, const Json& params) {
  if (!params.is_object() || params.empty()) return key;
  std::string out = key + "(";
  bool first = true;
  for (const auto& [name, value] : params.items()) {
    if (!first) out += ", ";
    first = false;
    out += name + "=" + developer_notation(scrubbed(name, value));
  }
  return out + ")";
}

FailureHeaders normalise_failure_headers(const Json& headers) {
  Json out = Json::object();
  if (!headers.is_object()) return out;
  for (const auto& [name, value] : headers.items())
    out[transfer_text::lower(name)] = wire_text(value);
  return out;
}

TransferError::TransferError(std::string key, Json params)
    : std::runtime_error(failure_developer_text(key, params)),
      key_(std::move(key)),
      params_(params.is_object() ? std::move(params) : Json::object()) {}

TransferError::~TransferError() = default;

void TransferError::raise() const { throw *this; }
std::unique_ptr<TransferError> TransferError::clone() const {
  return std::make_unique<TransferError>(*this);
}

TransientError::TransientError(std::string key, Json params, std::optional<double> retry_after,
                               const Json& headers)
    : TransferError(std::move(key), std::move(params)),
      retry_after_(retry_after),
      headers_(normalise_failure_headers(headers)) {}

void TransientError::raise() const { throw *this; }
std::unique_ptr<TransferError> TransientError::clone() const {
  return std::make_unique<TransientError>(*this);
}

PermanentError::PermanentError(std::string key, Json params, const Json& headers)
    : TransferError(std::move(key), std::move(params)),
      headers_(normalise_failure_headers(headers)) {}

void PermanentError::raise() const { throw *this; }
std::unique_ptr<TransferError> PermanentError::clone() const {
  return std::make_unique<PermanentError>(*this);
}

std::string scrub_addresses(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t mark = text.find("://", pos);
    if (mark == std::string::npos) {
      out.append(text, pos, std::string::npos);
      break;
    }
    const std::size_t start = mark + 3;
    out.append(text, pos, start - pos);
    // The user part ends at the authority's last "@": a password may hold
    // any character unencoded, so only the authority's own bounds end it.
    std::size_t authority = start;
    while (authority < text.size() && !ends_authority(text[authority])) ++authority;
    const std::size_t at = text.rfind('@', authority - 1);
    const std::size_t host = at != std::string::npos && at >= start && at < authority ? at + 1 : start;
    std::size_t end = host;
    while (end < text.size() && !ends_token(text[end])) ++end;
    std::string rest = text.substr(host, end - host);
    const std::size_t cut = rest.find_first_of("?#");
    if (cut != std::string::npos) {
      // Punctuation that closes the sentence around the address stays.
      std::size_t kept = rest.size();
      while (kept > cut + 1 && closes_sentence(rest[kept - 1])) --kept;
      rest.replace(cut, kept - cut, "");
    }
    out += rest;
    pos = end;
  }
  return out;
}

std::string in_short(const std::exception& error) {
  if (const auto* failure = dynamic_cast<const TransferError*>(&error)) {
    const Json* detail = find(failure->params(), "detail");
    if (detail && detail->is_string() && !detail->get<std::string>().empty())
      return detail->get<std::string>();
    return failure->key();
  }
  const std::string message = error.what() ? error.what() : "";
  if (!message.empty()) return message;
  return short_type_name(error);
}

Json failure_to_wire(const TransferError& failure) {
  Json out = Json::object();
  out["key"] = failure.key();
  out["params"] = failure.params();
  const auto* transient = dynamic_cast<const TransientError*>(&failure);
  out["transient"] = transient != nullptr;
  out["retry_after"] =
      transient && transient->retry_after() ? Json(*transient->retry_after()) : Json(nullptr);
  return out;
}

std::unique_ptr<TransferError> failure_from_wire(const Json& payload) {
  const Json* key_entry = find(payload, "key");
  const std::string key =
      key_entry && wire_truth(*key_entry) ? wire_text(*key_entry) : "download.failed";
  const Json* params_entry = find(payload, "params");
  Json params =
      params_entry && wire_truth(*params_entry) ? wire_mapping(*params_entry) : Json::object();
  if (truth_of(payload, "transient")) {
    const Json* delay_entry = find(payload, "retry_after");
    std::optional<double> delay;
    if (delay_entry && !delay_entry->is_null()) delay = wire_float(*delay_entry);
    return std::make_unique<TransientError>(key, std::move(params), delay);
  }
  return std::make_unique<PermanentError>(key, std::move(params));
}

// ---------------------------------------------------------------------------

Json WorkOrder::to_wire() const {
  Json out = Json::object();
  out["key"] = key;
  out["url"] = url;
  out["destination_root"] = destination_root.string();
  out["relative_path"] = relative_path;
  out["transport"] = transport.is_object() ? transport : Json::object();
  out["known"] = known.is_object() ? known : Json::object();
  out["part_path"] = part_path ? Json(*part_path) : Json(nullptr);
  out["resume"] = copy_or_null(resume);
  return out;
}

WorkOrder WorkOrder::from_wire(const Json& payload) {
  WorkOrder order;
  order.key = wire_text(required(payload, "key"));
  order.url = wire_text(required(payload, "url"));
  order.destination_root = std::filesystem::path(wire_text(required(payload, "destination_root")));
  order.relative_path = wire_text(required(payload, "relative_path"));
  for (auto [name, field] : {std::pair{"transport", &order.transport}, {"known", &order.known}}) {
    const Json* value = find(payload, name);
    *field = value && wire_truth(*value) ? wire_mapping(*value) : Json::object();
  }
  if (const Json* value = find(payload, "part_path")) order.part_path = wire_optional_str(*value);
  if (const Json* value = find(payload, "resume")) order.resume = wire_optional_mapping(*value);
  return order;
}

Json outcome_to_wire(const AttemptOutcome& outcome) {
  Json out = Json::object();
  if (const auto* done = std::get_if<Completed>(&outcome)) {
    out[OUTCOME_TAG] = "completed";
    out["key"] = done->key;
    out["path"] = done->path.string();
    out["size"] = done->size;
    out["resumed"] = done->resumed;
    out["resume"] = copy_or_null(done->resume);
    out["recognised"] = done->recognised;
  } else if (const auto* filtered = std::get_if<Filtered>(&outcome)) {
    out[OUTCOME_TAG] = "filtered";
    out["key"] = filtered->key;
    out["reason"] = filtered->reason ? Json(*filtered->reason) : Json(nullptr);
  } else {
    const auto& moved = std::get<Redirected>(outcome);
    out[OUTCOME_TAG] = "redirected";
    out["key"] = moved.key;
    out["url"] = moved.url;
    out["drop_cookies"] = moved.drop_cookies;
  }
  return out;
}

AttemptOutcome outcome_from_wire(const Json& payload) {
  const Json* tag = find(payload, OUTCOME_TAG);
  const Json tag_value = tag ? *tag : Json(nullptr);
  if (tag_value == Json("completed")) {
    Completed done;
    done.key = wire_text(required(payload, "key"));
    done.path = std::filesystem::path(wire_text(required(payload, "path")));
    done.size = wire_int(required(payload, "size"));
    done.resumed = truth_of(payload, "resumed");
    if (const Json* value = find(payload, "resume")) done.resume = wire_optional_mapping(*value);
    done.recognised = truth_of(payload, "recognised");
    return done;
  }
  if (tag_value == Json("filtered")) {
    Filtered filtered;
    filtered.key = wire_text(required(payload, "key"));
    if (const Json* value = find(payload, "reason")) filtered.reason = wire_optional_str(*value);
    return filtered;
  }
  if (tag_value == Json("redirected")) {
    Redirected moved;
    moved.key = wire_text(required(payload, "key"));
    moved.url = wire_text(required(payload, "url"));
    moved.drop_cookies = truth_of(payload, "drop_cookies");
    return moved;
  }
  throw std::invalid_argument("unknown outcome tag: " + developer_notation(tag_value));
}

}  // namespace ks_sdk
