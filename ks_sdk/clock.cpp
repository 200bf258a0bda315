/*
 * Supplies the time that waits run on: a real monotonic clock, a scaled one, a virtual one that
 * moves only when told to, and an event flag with a timed wait. The process-wide functions share
 * one clock, chosen on first use from the environment variable named by SCALE_ENV, so changing
 * that variable later has no effect. Virtual sleepers register a deadline under the mutex; advance
 * and set move the time and wake those that are due, coroutines through their timers and threads
 * through a condition variable.
 */
#include "ks_sdk/clock.hpp"

#include "ks_sdk/log.hpp"
#include "ks_sdk/pytext.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>

namespace ks_sdk {
namespace asio = boost::asio;

namespace {

using std::chrono::steady_clock;

double real_monotonic() {
  return std::chrono::duration<double>(steady_clock::now().time_since_epoch()).count();
}

steady_clock::duration to_duration(double seconds) {
  // Clamp so that a huge wait cannot overflow the clock's representation.
  constexpr double longest = 1e9;
  seconds = std::clamp(seconds, 0.0, longest);
  return std::chrono::duration_cast<steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// Posting to the coroutine's own executor suspends it, so handlers already queued get a turn even
// when the sleep is for zero seconds.
asio::awaitable<void> yield_once() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

asio::awaitable<void> real_sleep(double seconds) {
  // The negated comparison sends NaN down this path too, along with zero and negative waits.
  if (!(seconds > 0.0)) {
    co_await yield_once();
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, to_duration(seconds));
  co_await timer.async_wait(asio::use_awaitable);
}

void real_sleep_for(double seconds) {
  if (seconds > 0.0) std::this_thread::sleep_for(to_duration(seconds));
}

// White space Python's float() strips around a number (the ASCII part).
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= '\x1c' && c <= '\x1f');
}

// Only `text` is lowered, so `word` must be given in lower case.
bool equals_lower(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

// Digits with single underscores between them, as Python's float() reads them;
// appends the digits to `out` and moves `i` past them.
bool digit_part(std::string_view s, std::size_t& i, std::string& out) {
  // On failure neither `i` nor `out` has changed, so the caller can go on from the same place.
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  out += s[i++];
  while (i < s.size()) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      out += s[i++];
    } else if (s[i] == '_' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      // The underscore is skipped only when a digit follows: "1_000" yields "1000", while "1__0"
      // stops at the first underscore and the caller then refuses the rest.
      ++i;
    } else {
      break;
    }
  }
  return true;
}

// Python's float() grammar for a stripped text; nullopt when it is no number.
std::optional<double> read_python_float(std::string_view s) {
  std::string text;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) text += s[i++];
  const std::string_view word = s.substr(i);
  const bool negative = !text.empty() && text[0] == '-';
  if (equals_lower(word, "inf") || equals_lower(word, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equals_lower(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
  const bool whole = digit_part(s, i, text);
  bool fraction = false;
  if (i < s.size() && s[i] == '.') {
    text += s[i++];
    fraction = digit_part(s, i, text);
  }
  // One side of the point is enough: "5." and ".5" pass, a lone "." does not.
  if (!whole && !fraction) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    text += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) text += s[i++];
    if (!digit_part(s, i, text)) return std::nullopt;
  }
  // The whole text must be used up, so "1.5x" is refused and not read as 1.5.
  if (i != s.size()) return std::nullopt;
  // strtod turns overflow into infinity and underflow into zero, as Python does.
  return std::strtod(text.c_str(), nullptr);
}

// The factor is kept beside the clock because the functions that work in real durations multiply
// by it themselves.
struct ProcessClock {
  double scale;
  std::unique_ptr<Clock> clock;
};

const ProcessClock& process_clock() {
  // The static is initialised once, even with several threads calling, so the warning about
  // scaling is logged at most once.
  static const ProcessClock instance = [] {
    const char* raw = std::getenv(std::string(SCALE_ENV).c_str());
    const double scale = parse_scale(raw ? std::optional<std::string_view>(raw) : std::nullopt);
    ProcessClock made{scale, nullptr};
    if (scale == 1.0) {
      made.clock = std::make_unique<SystemClock>();
    } else {
      made.clock = std::make_unique<ScaledClock>(scale);
      log::warn(CLOCK_LOGGER, "clock scaled by " + pytext::repr(scale) + " via " + std::string(SCALE_ENV) +
                                  "; waits are not real seconds");
    }
    return made;
  }();
  return instance;
}

}  // namespace

// ---- SystemClock, ScaledClock -------------------------------------------

double SystemClock::monotonic() const { return real_monotonic(); }
asio::awaitable<void> SystemClock::sleep(double seconds) const { return real_sleep(seconds); }
void SystemClock::sleep_for(double seconds) const { real_sleep_for(seconds); }

ScaledClock::ScaledClock(double scale) : scale_(scale) {
  // Written as a negation so that NaN is refused as well; the scale is a divisor in monotonic and
  // must not be zero.
  if (!(scale > 0.0) || std::isinf(scale))
    throw std::invalid_argument("clock scale must be a positive finite number, got " + pytext::repr(scale));
}
// Dividing here and multiplying in the sleeps keeps the two in step: at scale 0.1, sleep(10) takes
// about 1 real second, in which monotonic moves on by about 10.
double ScaledClock::monotonic() const { return real_monotonic() / scale_; }
asio::awaitable<void> ScaledClock::sleep(double seconds) const { return real_sleep(seconds * scale_); }
void ScaledClock::sleep_for(double seconds) const { real_sleep_for(seconds * scale_); }

// ---- VirtualClock ---------------------------------------------------------

struct VirtualClock::Sleeper {
  double deadline;
  // Set for a coroutine sleeper; a thread sleeper waits on the condition variable.
  std::shared_ptr<asio::steady_timer> timer;
};

VirtualClock::VirtualClock(double start) : now_(start) {}
VirtualClock::~VirtualClock() = default;

double VirtualClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return now_;
}

// Takes the mutex itself, so it must not be called with the mutex held.
void VirtualClock::remove(const std::shared_ptr<Sleeper>& sleeper) const {
  std::lock_guard lock(mutex_);
  std::erase(sleepers_, sleeper);
}

asio::awaitable<void> VirtualClock::sleep(double seconds) const {
  auto executor = co_await asio::this_coro::executor;
  auto sleeper = std::make_shared<Sleeper>();
  // This expiry is never reached in practice; the wait ends when wake_due_locked moves it or the
  // task is cancelled.
  sleeper->timer = std::make_shared<asio::steady_timer>(executor, steady_clock::time_point::max());
  {
    std::lock_guard lock(mutex_);
    // The deadline is computed and registered under one lock, so an advance cannot slip in between
    // and leave this sleeper unwoken.
    sleeper->deadline = now_ + std::max(seconds, 0.0);
    if (!(seconds > 0.0)) sleeper.reset();
    else sleepers_.push_back(sleeper);
  }
  // The yield happens outside the block above, because the mutex must not stay held while the
  // coroutine is suspended.
  if (!sleeper) {
    co_await yield_once();
    co_return;
  }
  try {
    co_await sleeper->timer->async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error& error) {
    // A wake-up from `advance` also arrives as an aborted wait; only one
    // before the deadline is a cancellation of the sleeping task.
    remove(sleeper);
    // With a deadline of 5, an aborted wait at virtual time 3 is rethrown, while at 5 or later it
    // counts as a normal wake-up.
    if (error.code() != asio::error::operation_aborted || monotonic() < sleeper->deadline) throw;
    co_return;
  }
  // Reached when the expiry was already in the past as the wait began, which completes it without
  // an error.
  remove(sleeper);
}

void VirtualClock::sleep_for(double seconds) const {
  std::unique_lock lock(mutex_);
  auto sleeper = std::make_shared<Sleeper>(Sleeper{now_ + std::max(seconds, 0.0), nullptr});
  if (!(seconds > 0.0)) return;
  sleepers_.push_back(sleeper);
  // Waiting releases the mutex so that another thread can advance the clock; the predicate sends
  // the thread back to sleep after an advance that stops short of its deadline.
  changed_.wait(lock, [&] { return now_ >= sleeper->deadline; });
  std::erase(sleepers_, sleeper);
}

// The caller holds the mutex. Sleepers take themselves off the list after waking, so the list does
// not change during this loop.
void VirtualClock::wake_due_locked() {
  for (const auto& sleeper : sleepers_) {
    if (sleeper->timer && sleeper->deadline <= now_) {
      // The timer belongs to its executor's thread: wake it there. Moving
      // its expiry into the past completes a wait in progress (aborted) and
      // one not yet begun (at once) alike.
      auto timer = sleeper->timer;
      // The handler holds its own reference, which keeps the timer alive even if the sleeper has
      // gone by the time it runs.
      asio::post(timer->get_executor(), [timer] { timer->expires_at(steady_clock::time_point::min()); });
    }
  }
  changed_.notify_all();
}

void VirtualClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  now_ += std::max(seconds, 0.0);
  wake_due_locked();
}

void VirtualClock::set(double now) {
  std::lock_guard lock(mutex_);
  // Time does not run backwards: set(3) at time 10 leaves it at 10, though due sleepers are still
  // notified.
  now_ = std::max(now_, now);
  wake_due_locked();
}

std::optional<double> VirtualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  // Deadlines already reached are passed over, since a woken sleeper may still be listed until it
  // runs.
  std::optional<double> next;
  for (const auto& sleeper : sleepers_)
    if (sleeper->deadline > now_ && (!next || sleeper->deadline < *next)) next = sleeper->deadline;
  return next;
}

bool VirtualClock::advance_to_next() {
  // The mutex is released between this look-up and the call to set; if another thread moves the
  // time further meanwhile, set keeps the later time. With deadlines 3 and 7 at time 1, one call
  // moves to 3.
  const auto next = next_deadline();
  if (!next) return false;
  set(*next);
  return true;
}

// Includes sleepers that are due but have not yet run to remove themselves.
std::size_t VirtualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

// ---- Event ---------------------------------------------------------------

void Event::set() {
  std::lock_guard lock(mutex_);
  // The flag stays up until clear, so a wait that starts after this returns at once.
  set_ = true;
  changed_.notify_all();
}

void Event::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool Event::wait(double seconds) const {
  std::unique_lock lock(mutex_);
  // A wait of zero or less is a plain poll of the flag.
  if (set_ || !(seconds > 0.0)) return set_;
  // Returns the flag as it stands when the wait ends, so false means the time ran out with it
  // unset.
  return changed_.wait_for(lock, to_duration(seconds), [&] { return set_; });
}

// ---- the process-wide factor ------------------------------------------------

double parse_scale(std::optional<std::string_view> raw) {
  if (!raw) return 1.0;
  std::string_view text = *raw;
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // Unset and blank both mean real speed, without a warning; unusable text falls back to 1.0 with
  // one.
  if (text.empty()) return 1.0;
  const auto number = read_python_float(text);
  const std::string quoted = std::string(SCALE_ENV) + "=" + pytext::repr(*raw);
  if (!number) {
    log::warn(CLOCK_LOGGER, quoted + " is not a number; running at real speed");
    return 1.0;
  }
  if (!(*number > 0.0) || std::isinf(*number)) {
    log::warn(CLOCK_LOGGER, quoted + " is not a positive finite factor; running at real speed");
    return 1.0;
  }
  return *number;
}

double clock_scale() { return process_clock().scale; }

// Turns clock seconds into real ones: at scale 0.5, 4 becomes 2 real seconds, and a negative wait
// becomes zero.
std::chrono::steady_clock::duration real_duration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, seconds) * clock_scale()));
}
const Clock& system_clock() { return *process_clock().clock; }
double system_monotonic() { return system_clock().monotonic(); }
void system_sleep(double seconds) { real_sleep_for(seconds * clock_scale()); }
// Event::wait counts real seconds, so the factor has to be applied before the call.
bool system_wait(const Event& flag, double seconds) { return flag.wait(seconds * clock_scale()); }

}  // namespace ks_sdk
