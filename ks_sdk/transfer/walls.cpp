#include "ks_sdk/transfer/walls.hpp"

#include "ks_sdk/files.hpp"
#include "ks_sdk/log.hpp"
#include "ks_sdk/transfer/hosts.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

namespace ks_sdk::transfer {

namespace {

namespace fs = std::filesystem;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string header_text(const Json& headers, const char* name) {
  if (!headers.is_object()) return {};
  for (const auto& [key, value] : headers.items())
    if (lower(key) == name) return value.is_string() ? lower(value.get<std::string>()) : lower(value.dump());
  return {};
}

bool shows_challenge(const Json& headers) {
  if (!header_text(headers, "cf-mitigated").empty()) return true;
  const std::string server = header_text(headers, "server");
  for (const char* front : {"cloudflare", "ddos-guard", "akamaighost", "sucuri", "imperva"})
    if (server.find(front) != std::string::npos) return true;
  return false;
}

double seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string_view wire_name(WireKind kind) noexcept {
  switch (kind) {
    case WireKind::plain: return "plain";
    case WireKind::second: return "second";
    case WireKind::browser: return "browser";
  }
  return "plain";
}

std::optional<WireKind> wire_from_name(std::string_view name) noexcept {
  if (name == "plain") return WireKind::plain;
  if (name == "second") return WireKind::second;
  if (name == "browser") return WireKind::browser;
  return std::nullopt;
}

bool is_walled(int status, const Json& headers) {
  if (status == 429) return shows_challenge(headers);
  if (status != 403 && status != 503) return false;
  return shows_challenge(headers) || header_text(headers, "content-type").rfind("text/html", 0) == 0;
}

bool is_walled(const TransferError& failure) {
  const auto status = failure.params().find("status");
  if (status == failure.params().end() || !status->is_number_integer()) return false;
  const Json* headers = nullptr;
  if (const auto* transient = dynamic_cast<const TransientError*>(&failure)) headers = &transient->headers();
  if (const auto* permanent = dynamic_cast<const PermanentError*>(&failure)) headers = &permanent->headers();
  if (headers == nullptr) return false;
  return is_walled(status->get<int>(), *headers);
}

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &parts);
  return text;
}

std::optional<double> utc_text_seconds(std::string_view text) {
  int year, month, day, hour, minute, second;
  char sign = '+';
  int off_h = 0, off_m = 0;
  const std::string copy(text);
  int used = 0;
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) != 6)
    return std::nullopt;
  std::string_view rest = std::string_view(copy).substr(static_cast<std::size_t>(used));
  if (rest == "Z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
             std::sscanf(copy.c_str() + used + 1, "%2d:%2d", &off_h, &off_m) == 2) {
    sign = rest[0];
  } else {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  const double offset = (off_h * 3600.0 + off_m * 60.0) * (sign == '-' ? -1.0 : 1.0);
  return static_cast<double>(::timegm(&parts)) - offset;
}

WireMemory::WireMemory(bool second_available, bool browser_available)
    : second_available_(second_available), browser_available_(browser_available) {}

bool WireMemory::usable(WireKind kind) const noexcept {
  switch (kind) {
    case WireKind::plain: return true;
    case WireKind::second: return second_available_;
    case WireKind::browser: return browser_available_;
  }
  return false;
}

WireKind WireMemory::wire_for(std::string_view url) const { return wire_for_host(host_of(url)); }

WireKind WireMemory::wire_for_host(const std::string& host) const {
  std::lock_guard guard(lock_);
  const auto it = hosts_.find(host);
  if (it == hosts_.end() || !usable(it->second.wire)) return WireKind::plain;
  return it->second.wire;
}

std::optional<WireKind> WireMemory::above(WireKind from) const {
  for (WireKind next : {WireKind::second, WireKind::browser})
    if (static_cast<int>(next) > static_cast<int>(from) && usable(next)) return next;
  return std::nullopt;
}

bool WireMemory::remember(std::string_view url, WireKind wire, std::optional<int> status,
                          std::optional<std::string> since) {
  const std::string host = host_of(url);
  std::lock_guard guard(lock_);
  const auto it = hosts_.find(host);
  if (wire == WireKind::plain) {
    if (it == hosts_.end()) return false;
    hosts_.erase(it);
    return true;
  }
  if (it != hosts_.end() && it->second.wire == wire) return false;
  hosts_[host] = WireChoice{wire, since ? *since : utc_now_text(), status};
  return true;
}

std::optional<WireChoice> WireMemory::entry(const std::string& host) const {
  std::lock_guard guard(lock_);
  const auto it = hosts_.find(host);
  if (it == hosts_.end()) return std::nullopt;
  return it->second;
}

Json WireMemory::to_json() const {
  Json hosts = Json::object();
  {
    std::lock_guard guard(lock_);
    for (const auto& [host, choice] : hosts_) {
      Json entry = {{"wire", wire_name(choice.wire)}, {"since", choice.since}};
      if (choice.status) entry["status"] = *choice.status;
      hosts[host] = std::move(entry);
    }
  }
  return Json{{"version", WIRES_VERSION}, {"hosts", std::move(hosts)}};
}

void WireMemory::merge_json(const Json& document, std::optional<double> now) {
  if (!document.is_object() || !document.contains("hosts") || !document["hosts"].is_object()) {
    log::warn(WALLS_LOGGER, "the memory of clients per host is not an object with \"hosts\"; starting empty");
    return;
  }
  const double at = now.value_or(seconds_now());
  std::map<std::string, WireChoice> read;
  for (const auto& [key, value] : document["hosts"].items()) {
    std::string host;
    try {
      host = normalise_host(key);
    } catch (const std::exception&) {
    }
    std::string wire_text, since_text;
    if (value.is_object()) {
      if (const auto w = value.find("wire"); w != value.end() && w->is_string()) wire_text = w->get<std::string>();
      if (const auto t = value.find("since"); t != value.end() && t->is_string()) since_text = t->get<std::string>();
    }
    const WireKind kind = wire_from_name(wire_text).value_or(WireKind::plain);
    const auto when = utc_text_seconds(since_text);
    if (host.empty() || !wire_from_name(wire_text) || !when) {
      log::warn(WALLS_LOGGER, "ignoring an unreadable entry in the memory of clients per host: " + key);
      continue;
    }
    if (at - *when > WIRE_MEMORY_DAYS * 86400.0 || kind == WireKind::plain) continue;
    std::optional<int> status;
    if (value.contains("status") && value["status"].is_number_integer()) status = value["status"].get<int>();
    read[host] = WireChoice{kind, since_text, status};
  }
  std::lock_guard guard(lock_);
  for (auto& [host, choice] : read) hosts_[host] = std::move(choice);
}

void WireMemory::load(const fs::path& state_dir, std::optional<double> now) {
  const fs::path path = state_dir / std::string(WIRES_FILE);
  std::error_code error;
  if (!fs::exists(path, error)) return;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) {
    log::warn(WALLS_LOGGER, "cannot read " + path.string() + "; starting with an empty memory of clients per host");
    return;
  }
  Json document;
  try {
    JsonReadOptions options;
    options.max_depth = 8;
    document = read_json(text.str(), options);
  } catch (const std::exception& failure) {
    log::warn(WALLS_LOGGER, "ignoring " + path.string() + ": " + failure.what());
    return;
  }
  merge_json(document, now);
}

void WireMemory::save(const fs::path& state_dir) const {
  replace_file(state_dir / std::string(WIRES_FILE), write_json(to_json()));
}

}  // namespace ks_sdk::transfer
