#include "ks_sdk/messages.hpp"

#include "ks_sdk/pytext.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace ks_sdk::messages {
namespace {

// A value as Python's str() (quote_text false) or repr() (true) would show
// it, for the texts of the two errors. Containers show as their JSON text.
std::string text_form(const Json& value, bool quote_text) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return pytext::repr(value.get<bool>());
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return pytext::repr(value.get<double>());
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return quote_text ? pytext::repr(text) : text;
    }
    default:
      try {
        return write_json_python(value, false);
      } catch (const JsonError&) {
        return "<unprintable>";
      }
  }
}

void merge(Json& frame, const Fields& fields) {
  // A field named like a fixed key replaces its value in place.
  for (const auto& [name, value] : fields) frame[name] = value;
}

Json object_or_empty(const Json& params) {
  if (params.is_object()) return params;
  return Json::object();
}

std::int64_t pid_of(const Json& value) {
  const auto refuse = [&]() -> std::int64_t {
    throw std::invalid_argument("handshake pid is not an integer: " + text_form(value, true));
  };
  switch (value.type()) {
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto pid = value.get<std::uint64_t>();
      if (pid > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return refuse();
      return static_cast<std::int64_t>(pid);
    }
    case Json::value_t::number_float: {
      const double pid = std::trunc(value.get<double>());
      if (!std::isfinite(pid) || std::fabs(pid) >= 9.2e18) return refuse();
      return static_cast<std::int64_t>(pid);
    }
    case Json::value_t::string: {
      // int()'s grammar: blanks around, a sign, digits with single underscores.
      std::string_view text = value.get_ref<const std::string&>();
      const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
      while (!text.empty() && blank(text.front())) text.remove_prefix(1);
      while (!text.empty() && blank(text.back())) text.remove_suffix(1);
      std::string digits;
      std::size_t i = 0;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) digits += text[i++];
      bool last_digit = false;
      for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
          digits += c;
          last_digit = true;
        } else if (c == '_' && last_digit && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
          last_digit = false;
        } else {
          return refuse();
        }
      }
      if (digits.empty() || digits == "+" || digits == "-") return refuse();
      if (digits[0] == '+') digits.erase(0, 1);
      std::int64_t pid = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
      if (error != std::errc() || end != digits.data() + digits.size()) return refuse();
      return pid;
    }
    default: return refuse();
  }
}

}  // namespace

Json envelope(std::string_view message_class, const Fields& fields, std::string_view to) {
  Json frame = {{CLASS_KEY, message_class}, {TO_KEY, to}};
  merge(frame, fields);
  return frame;
}

Json state(Json records) {
  Json frame = Json::object();
  frame[CLASS_KEY] = STATE;
  frame[TO_KEY] = CORE;
  frame["records"] = std::move(records);
  return frame;
}

Json progress(Json rows, const Json& transfers, const Json& waiting, bool finding, const Json& relays) {
  Json frame = Json::object();
  frame[CLASS_KEY] = PROGRESS;
  frame[TO_KEY] = CORE;
  frame["rows"] = std::move(rows);
  if (transfers.is_array() && !transfers.empty()) frame["transfers"] = transfers;
  if (waiting.is_array() && !waiting.empty()) frame["waiting"] = waiting;
  if (finding) frame["finding"] = true;
  if (relays.is_object() && !relays.empty()) frame["relays"] = relays;
  return frame;
}

Json log(std::string_view key, const Json& params, std::optional<std::string_view> category,
         std::optional<std::string_view> request_id) {
  Json frame = Json::object();
  frame[CLASS_KEY] = LOG;
  frame[TO_KEY] = CORE;
  frame["key"] = key;
  frame["params"] = object_or_empty(params);
  frame["category"] = category ? Json(*category) : Json(nullptr);
  frame["request_id"] = request_id ? Json(*request_id) : Json(nullptr);
  return frame;
}

Json relay(Json payload) {
  Json frame = Json::object();
  frame[CLASS_KEY] = RELAY;
  frame[TO_KEY] = CORE;
  frame["payload"] = std::move(payload);
  return frame;
}

Json rpc(std::string_view request_id, std::string_view method, const Json& params) {
  Json frame = Json::object();
  frame[CLASS_KEY] = RPC;
  frame[TO_KEY] = CORE;
  frame["request_id"] = request_id;
  frame["method"] = method;
  frame["params"] = object_or_empty(params);
  return frame;
}

Json control(std::string_view action, std::string_view to, const Fields& fields) {
  Json frame = Json::object();
  frame[CLASS_KEY] = CONTROL;
  frame[FROM_KEY] = CORE;
  frame[TO_KEY] = to;
  frame["action"] = action;
  merge(frame, fields);
  return frame;
}

Json handshake(std::string_view sdk_version, std::int64_t pid) {
  Json frame = Json::object();
  frame["handshake"] = PROTOCOL_VERSION;
  frame["sdk_version"] = sdk_version;
  frame["pid"] = pid;
  return frame;
}

std::string_view class_of(const Json& message) {
  const auto found = message.is_object() ? message.find(CLASS_KEY) : message.end();
  const Json value = found == message.end() ? Json(nullptr) : *found;
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    for (const auto known : MESSAGE_CLASSES)
      if (name == known) return known;
  }
  throw UnknownMessageClass("unknown message class: " + text_form(value, true));
}

bool is_durable(const Json& message) {
  if (!message.is_object()) return false;
  const auto found = message.find(CLASS_KEY);
  if (found == message.end() || !found->is_string()) return false;
  const auto& name = found->get_ref<const std::string&>();
  return std::find(DURABLE_CLASSES.begin(), DURABLE_CLASSES.end(), name) != DURABLE_CLASSES.end();
}

bool expects_reply(const Json& message) {
  if (!message.is_object()) return false;
  const auto found = message.find("request_id");
  return found != message.end() && truthy(*found);
}

Json stamp_sender(const Json& message, std::string_view sender) {
  Json stamped = message;
  stamped[FROM_KEY] = sender;
  return stamped;
}

Handshake parse_handshake(const Json& message) {
  const Json empty = Json::object();
  const Json& frame = message.is_object() ? message : empty;
  const auto found = frame.find("handshake");
  if (found == frame.end() || found->is_null()) {
    std::vector<std::string> keys;
    for (const auto& item : frame.items()) keys.push_back(item.key());
    // Code-point order is byte order for UTF-8.
    std::sort(keys.begin(), keys.end());
    std::string listed = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) listed += ", ";
      listed += pytext::repr(keys[i]);
    }
    listed += "]";
    throw HandshakeError("first frame is not a handshake: " + listed);
  }
  const Json& version = *found;
  const bool matches = (version.is_number_integer() && version.get<std::int64_t>() == PROTOCOL_VERSION) ||
                       (version.is_number_unsigned() && version.get<std::uint64_t>() == PROTOCOL_VERSION) ||
                       (version.is_number_float() && version.get<double>() == PROTOCOL_VERSION);
  if (!matches)
    throw HandshakeError("protocol mismatch: worker speaks " + text_form(version, false) + ", core speaks " +
                         std::to_string(PROTOCOL_VERSION));
  Handshake result{PROTOCOL_VERSION, "unknown", -1};
  if (const auto sdk = frame.find("sdk_version"); sdk != frame.end()) result.sdk_version = text_form(*sdk, false);
  if (const auto pid = frame.find("pid"); pid != frame.end()) result.pid = pid_of(*pid);
  return result;
}

std::string plugin_address(std::string_view plugin_id) { return "plugin:" + std::string(plugin_id); }
std::string run_address(std::string_view run_id) { return "run:" + std::string(run_id); }
std::string probe_address(std::string_view token) { return "probe:" + std::string(token); }
std::string handler_address(std::string_view scheme) { return "handler:" + std::string(scheme); }

std::string_view role_of(std::string_view address) {
  const auto colon = address.find(':');
  return colon == std::string_view::npos ? address : address.substr(0, colon);
}

}  // namespace ks_sdk::messages
