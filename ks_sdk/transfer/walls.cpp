#include "ks_sdk/transfer/walls.hpp"

#include "ks_sdk/log.hpp"
#include "ks_sdk/transfer/client.hpp"

#include <cctype>
#include <ctime>
#include <fstream>
#include <sstream>

namespace ks_sdk::transfer {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string header(const Json& headers, const char* name) {
  if (!headers.is_object()) return {};
  const auto it = headers.find(name);
  return it != headers.end() && it->is_string() ? lower(it->get<std::string>()) : std::string();
}

std::string now_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

bool is_walled(const TransferError& failure) {
  const auto it = failure.params().find("status");
  if (it == failure.params().end() || !it->is_number_integer()) return false;
  const int status = it->get<int>();
  Json headers = Json::object();
  if (const auto* t = dynamic_cast<const TransientError*>(&failure)) headers = t->headers();
  if (const auto* p = dynamic_cast<const PermanentError*>(&failure)) headers = p->headers();
  const std::string server = header(headers, "server");
  const bool challenge = headers.contains("cf-mitigated") || headers.contains("cf-chl-bypass") ||
                         server.find("cloudflare") != std::string::npos ||
                         server.find("ddos-guard") != std::string::npos ||
                         server.find("akamaighost") != std::string::npos;
  const bool html = header(headers, "content-type").starts_with("text/html");
  if (status == 429) return challenge;
  return (status == 403 || status == 503) && (challenge || html);
}

WireMemory::WireMemory(boost::asio::any_io_executor executor, std::optional<fs::path> file)
    : executor_(std::move(executor)), file_(std::move(file)) {
  if (!file_) return;
  std::ifstream in(*file_, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  try {
    const Json whole = read_json(text.str());
    if (!whole.is_object() || !whole.contains("hosts") || !whole["hosts"].is_object()) return;
    for (const auto& [host, entry] : whole["hosts"].items())
      if (entry.is_object() && entry.value("wire", Json(nullptr)) == Json(WIRE_SECOND)) hosts_[host] = entry;
  } catch (const std::exception& unreadable) {
    log::warn(CLIENT_LOGGER, "the memory of clients cannot be read and starts afresh: " + std::string(unreadable.what()));
  }
}

std::string WireMemory::kind_of(const std::string& host) const {
  std::lock_guard lock(lock_);
  const auto it = hosts_.find(host);
  return it == hosts_.end() ? WIRE_PLAIN : it->value("wire", std::string(WIRE_PLAIN));
}

Wire& WireMemory::wire_for(const std::string& host) {
  if (kind_of(host) == WIRE_SECOND) {
    if (!second_) second_ = make_second_wire(executor_);
    if (second_) return *second_;
  }
  if (!plain_) plain_ = make_plain_wire(executor_);
  return *plain_;
}

bool WireMemory::escalate(const std::string& host, int status) {
  if (kind_of(host) != WIRE_PLAIN || !walled_hosts()) return false;
  std::lock_guard lock(lock_);
  hosts_[host] = Json{{"wire", WIRE_SECOND}, {"since", now_utc()}, {"status", status}};
  changed_ = true;
  return true;
}

void WireMemory::save() {
  std::lock_guard lock(lock_);
  if (!file_ || !changed_) return;
  changed_ = false;
  try {
    fs::create_directories(file_->parent_path());
    const fs::path beside = file_->string() + ".part";
    {
      std::ofstream out(beside, std::ios::binary | std::ios::trunc);
      out << write_json(Json{{"version", 1}, {"hosts", hosts_}});
      if (!out.flush()) throw std::runtime_error("cannot write " + beside.string());
    }
    fs::rename(beside, *file_);
  } catch (const std::exception& failure) {
    log::warn(CLIENT_LOGGER, "the memory of clients cannot be written: " + std::string(failure.what()));
  }
}

}  // namespace ks_sdk::transfer
