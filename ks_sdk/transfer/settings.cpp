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

const std::vector<HttpSettingSection>& http_settings() {
  static const std::vector<HttpSettingSection> sections = {HttpSettingSection{
      "timeouts",
      {HttpSettingField{"connect_timeout", "number", DEFAULT_CONNECT_TIMEOUT, 1.0,
                        "settings.connect_timeout.label", "settings.connect_timeout.help",
                        "advanced", "live"},
       HttpSettingField{"read_timeout", "number", DEFAULT_READ_TIMEOUT, 1.0,
                        "settings.read_timeout.label", "settings.read_timeout.help", "advanced",
                        "live"}}}};
  return sections;
}

Json http_settings_json() {
  Json out = Json::array();
  for (const auto& section : http_settings()) {
    Json fields = Json::array();
    for (const auto& field : section.fields) {
      Json f = Json::object();
      f["id"] = field.id;
      f["type"] = field.type;
      f["default"] = field.default_value;
      f["min"] = field.min ? Json(*field.min) : Json(nullptr);
      f["label"] = field.label;
      f["help"] = field.help;
      f["level"] = field.level;
      f["apply"] = field.apply;
      fields.push_back(std::move(f));
    }
    Json s = Json::object();
    s["id"] = section.id;
    s["fields"] = std::move(fields);
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace ks_sdk::transfer
