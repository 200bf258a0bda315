#pragma once
// The numbers one file transfer runs on, shared by the core (which sends
// them in every run's start command) and the worker's transfer engine, and
// the settings section that offers the two time-outs to a person.

#include "ks_sdk/json.hpp"
#include "ks_sdk/transfer/retry.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ks_sdk::transfer {

inline constexpr double DEFAULT_CONNECT_TIMEOUT = 15.0;
inline constexpr double DEFAULT_READ_TIMEOUT = 60.0;
inline constexpr long long DEFAULT_CHUNK_SIZE = 65536;
inline constexpr int DEFAULT_MAX_REDIRECTS = 5;

// The least time-out a client applies, whatever a record holds. The record
// accepts zero and negative time-outs (the person's floor is enforced where
// their value is stored), but for libcurl a zero time-out means "none" or
// its 300-second default, so a bad stored value or start command would hang
// a transfer instead of failing it.
inline constexpr double MIN_APPLIED_TIMEOUT = 1.0;

class DownloadSettings {
 public:
  // Throws std::invalid_argument for a chunk size below 1 or a negative
  // redirect budget.
  explicit DownloadSettings(double connect_timeout = DEFAULT_CONNECT_TIMEOUT,
                            double read_timeout = DEFAULT_READ_TIMEOUT,
                            long long chunk_size = DEFAULT_CHUNK_SIZE,
                            int max_redirects = DEFAULT_MAX_REDIRECTS,
                            RetryPolicy retry = RetryPolicy());

  double connect_timeout() const noexcept { return connect_timeout_; }
  double read_timeout() const noexcept { return read_timeout_; }
  long long chunk_size() const noexcept { return chunk_size_; }
  int max_redirects() const noexcept { return max_redirects_; }
  const RetryPolicy& retry() const noexcept { return retry_; }

  // The time-outs as a client must apply them: below MIN_APPLIED_TIMEOUT
  // (or not a number) they become MIN_APPLIED_TIMEOUT.
  double applied_connect_timeout() const noexcept;
  double applied_read_timeout() const noexcept;

  bool operator==(const DownloadSettings&) const = default;

 private:
  double connect_timeout_;
  double read_timeout_;
  long long chunk_size_;
  int max_redirects_;
  RetryPolicy retry_;
};

double applied_timeout(double seconds) noexcept;

// One field of the time-outs section, with the properties this module sets;
// every other property keeps the settings schema's default.
struct HttpSettingField {
  std::string id;
  std::string type;
  double default_value;
  std::optional<double> min;
  std::string label;
  std::string help;
  std::string level;
  std::string apply;
};

struct HttpSettingSection {
  std::string id;
  std::vector<HttpSettingField> fields;
};

// The one section "timeouts" with "connect_timeout" then "read_timeout".
const std::vector<HttpSettingSection>& http_settings();

// The section as the settings schema's JSON shape, every property the
// section sets, by name.
Json http_settings_json();

}  // namespace ks_sdk::transfer
