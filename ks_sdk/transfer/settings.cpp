#include "ks_sdk/transfer/settings.hpp"

#include <cmath>
#include <stdexcept>

namespace ks_sdk::transfer {

DownloadSettings::DownloadSettings(double connect_timeout, double read_timeout,
                                   long long chunk_size, int max_redirects, RetryPolicy retry)
    : connect_timeout_(connect_timeout),
      read_timeout_(read_timeout),
      chunk_size_(chunk_size),
      max_redirects_(max_redirects),
      retry_(std::move(retry)) {
  if (chunk_size < 1)
    throw std::invalid_argument("chunk size must be positive, got " + std::to_string(chunk_size));
  if (max_redirects < 0)
    throw std::invalid_argument("redirect budget must not be negative, got " +
                                std::to_string(max_redirects));
}

double applied_timeout(double seconds) noexcept {
  if (!(seconds >= MIN_APPLIED_TIMEOUT)) return MIN_APPLIED_TIMEOUT;
  return seconds;
}

double DownloadSettings::applied_connect_timeout() const noexcept {
  return applied_timeout(connect_timeout_);
}
double DownloadSettings::applied_read_timeout() const noexcept {
  return applied_timeout(read_timeout_);
}

namespace {

SettingField timeout_field(const char* id, double default_value) {
  SettingField field;
  field.id = id;
  field.type = SettingType::NUMBER;
  field.default_ = default_value;
  field.min = 1.0;
  field.label = std::string("settings.") + id + ".label";
  field.help = std::string("settings.") + id + ".help";
  field.level = SettingLevel::ADVANCED;
  field.apply = SettingApply::LIVE;
  return field;
}

}  // namespace

const std::vector<SettingSection>& http_settings() {
  static const std::vector<SettingSection> sections = [] {
    SettingSection section;
    section.id = "timeouts";
    section.fields = {timeout_field("connect_timeout", DEFAULT_CONNECT_TIMEOUT),
                      timeout_field("read_timeout", DEFAULT_READ_TIMEOUT)};
    return std::vector<SettingSection>{section};
  }();
  return sections;
}

Json http_settings_json() {
  Json out = Json::array();
  for (const auto& section : http_settings()) {
    Json fields = Json::array();
    for (const auto& field : section.fields) {
      Json f = Json::object();
      f["id"] = field.id;
      f["type"] = "number";
      f["default"] = field.default_;
      f["min"] = field.min ? Json(*field.min) : Json(nullptr);
      f["label"] = field.label.value_or("");
      f["help"] = field.help.value_or("");
      f["level"] = "advanced";
      f["apply"] = "live";
      fields.push_back(std::move(f));
    }
    Json entry = Json::object();
    entry["id"] = section.id;
    entry["fields"] = std::move(fields);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace ks_sdk::transfer
