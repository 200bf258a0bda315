#pragma once
// Whether a file whose attempt failed is tried again and how long to wait
// first: exponential back-off spread by jitter, giving way to a delay the
// server named.

#include <array>
#include <functional>
#include <optional>
#include <string_view>

namespace ks_sdk::transfer {

inline constexpr int DEFAULT_ATTEMPTS = 5;
inline constexpr double DEFAULT_BASE_DELAY = 1.0;
inline constexpr double DEFAULT_FACTOR = 2.0;
inline constexpr double DEFAULT_MAX_DELAY = 60.0;
inline constexpr double DEFAULT_JITTER = 0.25;
inline constexpr std::array<int, 8> TRANSIENT_STATUSES = {408, 429, 500, 502, 503, 504, 507, 509};

// The pause assumed after a rate-limit refusal that named no delay.
inline constexpr double DEFAULT_RATE_LIMIT_PAUSE = 60.0;
// The HTTP status of a rate-limit refusal.
inline constexpr int RATE_LIMITED = 429;

// The longest pause any server may name, in seconds. A server's delay wins
// over the own back-off, and a pause holds the whole bucket at one
// connection, so a broken or hostile "Retry-After: 1e12" would otherwise park
// a run (and every file of its host) for ever; a day is beyond any honest
// maintenance window while still keeping the file alive.
inline constexpr double MAX_SERVER_DELAY = 86400.0;

// A server-named delay made safe: negative gives 0.0, longer than
// MAX_SERVER_DELAY (infinity included) gives the ceiling. Throws
// std::invalid_argument for NaN.
double bounded_server_delay(double seconds);

// Picks a delay within [low, high].
using Jitter = std::function<double(double low, double high)>;

class RetryPolicy {
 public:
  // Throws std::invalid_argument with the message of the first failing check.
  explicit RetryPolicy(int attempts = DEFAULT_ATTEMPTS, double base_delay = DEFAULT_BASE_DELAY,
                       double factor = DEFAULT_FACTOR, double max_delay = DEFAULT_MAX_DELAY,
                       double jitter = DEFAULT_JITTER,
                       std::optional<double> max_retry_after = std::nullopt);

  int attempts() const noexcept { return attempts_; }
  double base_delay() const noexcept { return base_delay_; }
  double factor() const noexcept { return factor_; }
  double max_delay() const noexcept { return max_delay_; }
  double jitter() const noexcept { return jitter_; }
  const std::optional<double>& max_retry_after() const noexcept { return max_retry_after_; }

  // Seconds to wait before `attempt` (2 or more). A server's delay wins
  // outright, bounded by MAX_SERVER_DELAY. Throws std::invalid_argument for
  // an attempt below 2 and for a NaN server delay.
  double delay_before(long long attempt, std::optional<double> retry_after = std::nullopt,
                      const Jitter& jitter = {}) const;
  bool exhausted(long long attempt) const noexcept { return attempt >= attempts_; }
  bool worth_waiting(std::optional<double> retry_after) const noexcept;

  bool operator==(const RetryPolicy&) const = default;

 private:
  int attempts_;
  double base_delay_;
  double factor_;
  double max_delay_;
  double jitter_;
  std::optional<double> max_retry_after_;
};

bool is_transient_status(long long status) noexcept;

// Seconds a Retry-After value asks for, never below 0.0 and never above
// MAX_SERVER_DELAY, or nothing for a value that is neither a finite number
// nor an HTTP date. `now` is the current time in seconds since the Unix
// epoch (UTC); the system's when not given. Never throws.
std::optional<double> parse_retry_after(std::optional<std::string_view> value,
                                        std::optional<double> now = std::nullopt);

}  // namespace ks_sdk::transfer
