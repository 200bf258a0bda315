#pragma once
// The product's one clock. Code that waits or measures intervals is handed a
// `Clock` (or falls back to `system_clock()`); one factor per process, read once
// from KS_TEST_CLOCK_SCALE, multiplies every wait made through it and divides
// every reading, so intervals read on the clock stay what the code reasons
// about and only the real seconds spent change.
//
// Two ways of waiting: `sleep` is an Asio coroutine that suspends only the
// calling task; `sleep_for` blocks the calling thread. The clock never tells
// the time of day.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks_sdk {

inline constexpr std::string_view SCALE_ENV = "KS_TEST_CLOCK_SCALE";
inline constexpr std::string_view CLOCK_LOGGER = "ks_sdk.clock";

// A measuring function: monotonic seconds with no defined zero.
using Monotonic = double (*)();

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic seconds; only differences of two readings of one clock mean anything.
  virtual double monotonic() const = 0;
  // Suspends the calling coroutine. A duration of zero or less gives up the
  // turn once. Cancelling the awaiting task ends the sleep at once with
  // operation_aborted; nothing is caught.
  virtual boost::asio::awaitable<void> sleep(double seconds) const = 0;
  // Blocks the calling thread for `seconds` of this clock's time.
  virtual void sleep_for(double seconds) const = 0;
};

// The operating system's monotonic clock, unscaled.
class SystemClock final : public Clock {
 public:
  double monotonic() const override;
  boost::asio::awaitable<void> sleep(double seconds) const override;
  void sleep_for(double seconds) const override;
};

// Real time compressed (factor below 1) or stretched (above 1).
class ScaledClock final : public Clock {
 public:
  // Throws std::invalid_argument "clock scale must be a positive finite number, got <x>".
  explicit ScaledClock(double scale);
  double scale() const noexcept { return scale_; }
  double monotonic() const override;
  boost::asio::awaitable<void> sleep(double seconds) const override;
  void sleep_for(double seconds) const override;

 private:
  double scale_;
};

// A clock that moves only when told, for tests of timed logic. Coroutine
// sleepers wake through their own executor once `advance` passes their
// deadline (run or poll the io_context afterwards); thread sleepers wake at
// once. The clock must outlive every sleeper.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(double start = 0.0);
  ~VirtualClock() override;
  double monotonic() const override;
  boost::asio::awaitable<void> sleep(double seconds) const override;
  void sleep_for(double seconds) const override;

  void advance(double seconds);
  void set(double now);
  // Moves to the earliest deadline of a sleeper; false when nobody sleeps.
  bool advance_to_next();
  std::optional<double> next_deadline() const;
  std::size_t sleepers() const;

 private:
  struct Sleeper;
  void wake_due_locked();
  void remove(const std::shared_ptr<Sleeper>& sleeper) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  double now_;
  mutable std::vector<std::shared_ptr<Sleeper>> sleepers_;
};

// A one-way thread event that any thread may set, like Python's threading.Event.
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits until set or `seconds` real seconds passed; true when set. A
  // duration of zero or less looks once without waiting.
  bool wait(double seconds) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

// The factor a text asks for, by Python's float grammar; never fails. Anything
// that is not a positive finite number gives 1.0 with one warning on the
// `ks_sdk.clock` logger. Unset (nullopt), empty and blank give 1.0 silently.
double parse_scale(std::optional<std::string_view> raw);

// The process-wide factor, read once from the environment (thread-safe).
double clock_scale();
// The real time `seconds` of the product clock take (none for a negative
// count), for a steady timer.
std::chrono::steady_clock::duration real_duration(double seconds);
// The process clock: a SystemClock at factor 1.0 exactly, else a ScaledClock.
const Clock& system_clock();
double system_monotonic();
// Blocks the calling thread for seconds × factor.
void system_sleep(double seconds);
// Waits until `flag` is set or seconds × factor have passed; true when set.
bool system_wait(const Event& flag, double seconds);

}  // namespace ks_sdk
