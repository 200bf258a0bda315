/*
 * Sorts the core's frames as they arrive and reports a run's progress back to it. `read_loop`
 * pulls frames on its own thread, applies urgent controls to the context held by ReaderState, and
 * passes the rest through CommandQueue to whoever calls `take`. ReaderState remembers what arrives
 * while no context is set, and `set` hands it over under the same mutex, so a control racing with
 * `set` is either kept or applied. BoardTicker stands apart: its thread and its owner share one
 * block of state, which lives until both have let go of it.
 */
#include "ks_sdk/plugin.hpp"

#include "ks_sdk/messages.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/unwind.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include <pthread.h>

namespace ks_sdk {
namespace {

// Returns a copy, with null for an absent key, so callers treat a missing field and an explicit
// null alike.
Json member(const Json& frame, const char* key) {
  const auto found = frame.find(key);
  return found == frame.end() ? Json(nullptr) : *found;
}

// The type is tested first because `get_ref` would throw on a null or a number; such a value
// simply matches no name.
bool is_action(const Json& action, std::string_view name) {
  return action.is_string() && action.get_ref<const std::string&>() == name;
}

// The failure's kind and message, as one line.
std::string describe_current_exception() {
  // Needs an exception in flight: the bare `throw` further down ends the process when there is
  // none, so call this from a catch block.
  std::string kind = "error";
  if (const std::type_info* type = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    kind = (status == 0 && name != nullptr) ? name : type->name();
    // `__cxa_demangle` allocates the name with malloc and leaves it to the caller. `kind` holds
    // its own copy by now, and freeing null after a failed demangle does nothing.
    std::free(name);
  }
  try {
    // Rethrown to sort by type: a std::exception adds its message, as in "std::invalid_argument:
    // bad count", and anything else gives its type name alone.
    throw;
  } catch (const std::exception& error) {
    return kind + ": " + error.what();
  } catch (...) {
    return kind;
  }
}

// Linux takes at most 15 characters here; a longer name is refused and, as the result is not
// looked at, the thread keeps its old one.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// ---- CommandQueue ----------------------------------------------------------

void CommandQueue::put(std::optional<Json> entry) {
  {
    std::lock_guard lock(lock_);
    entries_.push_back(std::move(entry));
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  changed_.notify_one();
}

std::optional<Json> CommandQueue::take() {
  std::unique_lock lock(lock_);
  // The predicate covers both a spurious wake-up and an entry put before the wait began, whose
  // notification nobody heard.
  changed_.wait(lock, [this] { return !entries_.empty(); });
  std::optional<Json> entry = std::move(entries_.front());
  entries_.pop_front();
  return entry;
}

// Counts the end marker too, once it is queued.
std::size_t CommandQueue::size() const {
  std::lock_guard lock(lock_);
  return entries_.size();
}

// ---- ReaderState -----------------------------------------------------------

void ReaderState::tell(const std::shared_ptr<ProbeContext>& context, std::int64_t count) {
  // Called with `lock_` held by both callers, so `viewers_changed` must not come back into this
  // ReaderState: the mutex is not recursive.
  if (context && context->has_viewers_hook()) context->viewers_changed(count);
}

void ReaderState::set(std::shared_ptr<ProbeContext> context) {
  // Declared before the lock so that it is destroyed after the unlock. If this was the last
  // reference, the old context's destructor runs without `lock_` held.
  std::shared_ptr<ProbeContext> previous;
  std::lock_guard lock(lock_);
  previous = std::move(context_);
  context_ = std::move(context);
  // The cast gives null for a context that is not a RunContext, and for no context at all, so
  // `serve` is told of those cases as well.
  RunContext::serve(std::dynamic_pointer_cast<RunContext>(context_));
  // Clearing keeps the pending stop, the viewer count and the kept inputs for the next context.
  if (!context_) return;
  if (stop_pending_) {
    // A remembered stop is spent on one context. The viewer count below is not reset, so each
    // later context is told it again.
    stop_pending_ = false;
    context_->request_stop();
  }
  if (viewers_seen_) tell(context_, *viewers_seen_);
  // Under the lock, so that none of the later inputs overtakes them. The
  // lane keeps them quietly for a handler not set yet; the caller is the
  // thread that holds the interpreter, should a warning want it.
  if (context_->has_relay_hook())
    for (const auto& payload : relays_kept_) context_->relayed(payload);
  // Emptied even when the context has no relay hook; inputs kept for it are not carried over to a
  // later one.
  relays_kept_.clear();
}

bool ReaderState::relayed(const Json& payload) {
  std::shared_ptr<ProbeContext> context;
  {
    std::lock_guard lock(lock_);
    if (!context_) {
      // As many as the core may send before the worker says it took some.
      if (relays_kept_.size() >= RELAY_INPUT_LIMIT) return false;
      relays_kept_.push_back(payload);
      return true;
    }
    // The copied pointer keeps the context alive if `set` replaces it once the lock is released.
    context = context_;
  }
  // Outside the lock: the context may warn, and a warning may want the
  // interpreter that a thread waiting for this lock holds.
  if (!context->has_relay_hook()) return false;
  context->relayed(payload);
  return true;
}

void ReaderState::saw_viewers(std::int64_t count) {
  std::lock_guard lock(lock_);
  // Stored and told under one lock: a context being registered at this moment learns the count
  // either from `set` or from here.
  viewers_seen_ = count;
  tell(context_, count);
}

bool ReaderState::request_stop() {
  std::lock_guard lock(lock_);
  // With nobody to stop, the request is remembered for `set`, and false tells `read_loop` to queue
  // the control as well.
  if (!context_) {
    stop_pending_ = true;
    return false;
  }
  context_->request_stop();
  return true;
}

std::shared_ptr<ProbeContext> ReaderState::get() const {
  std::lock_guard lock(lock_);
  return context_;
}

bool ReaderState::stop_pending() const {
  std::lock_guard lock(lock_);
  return stop_pending_;
}

std::optional<std::int64_t> ReaderState::viewers_seen() const {
  std::lock_guard lock(lock_);
  return viewers_seen_;
}

// ---- control reader --------------------------------------------------------

std::int64_t viewer_count(const Json& value) {
  if (!truthy(value)) return 0;
  if (value.is_boolean()) return 1;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto raw = value.get<std::uint64_t>();
    return raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(raw);
  }
  if (value.is_number_float()) {
    const double raw = value.get<double>();
    if (!std::isfinite(raw)) throw std::invalid_argument("viewer count is not a finite number");
    const double cut = std::trunc(raw);
    // The limit lies just below 2^63 (about 9.22e18), since casting a double outside the int64
    // range is undefined. Smaller values drop their fraction: 2.9 gives 2 and -2.9 gives -2.
    if (cut >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (cut <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(cut);
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t begin = text.find_first_not_of(" \t\r\n\f\v");
    std::size_t end = text.find_last_not_of(" \t\r\n\f\v");
    if (begin != std::string::npos) {
      std::string digits = text.substr(begin, end - begin + 1);
      bool negative = false;
      std::size_t i = 0;
      // One sign is allowed and at least one digit must follow: " +12 " gives 12, while "-", "1.5"
      // and "1 2" fall through to the throw.
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        i = 1;
      }
      if (i < digits.size() && digits.find_first_not_of("0123456789", i) == std::string::npos) {
        std::int64_t number = 0;
        for (; i < digits.size(); ++i) {
          // Tested before multiplying, so that neither the product nor the added digit can
          // overflow; a longer number settles at the maximum.
          if (number > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
            number = std::numeric_limits<std::int64_t>::max();
            break;
          }
          number = number * 10 + (digits[i] - '0');
        }
        // Negating cannot overflow, as `number` is at most the int64 maximum.
        return negative ? -number : number;
      }
    }
    throw std::invalid_argument("viewer count is not a whole number: " + text);
  }
  throw std::invalid_argument("viewer count is not a number");
}

KS_PASSES_FORCED_UNWIND void read_loop(const FrameSource& next, CommandQueue& commands, ReaderState& state,
                                       const WarningSink& warn) {
  name_this_thread("ks-reader");
  // Where the reader is, for the trace of a failure: the frame it reads or
  // the control it handles.
  std::size_t frames = 0;
  std::string where;
  bool relay_dropped = false;
  try {
    for (;;) {
      where = "reading frame " + std::to_string(frames + 1) + " from the core";
      std::optional<Json> frame = next();
      if (!frame) break;
      ++frames;
      const Json klass = member(*frame, "class");
      bool known = false;
      // A class outside the list is called unreadable; a listed one other than "control" gets its
      // own warning below. Neither ends the loop.
      for (const auto name : messages::MESSAGE_CLASSES) known = known || is_action(klass, name);
      if (!known) {
        warn("ignoring an unreadable frame from the core");
        continue;
      }
      if (!is_action(klass, "control")) {
        warn("ignoring a non-control frame from the core");
        continue;
      }
      const Json action = member(*frame, "action");
      where = "handling frame " + std::to_string(frames) + ", the control " + pytext::repr(action);
      // Holding the pointer keeps the context alive through `resolve`, even if the main thread
      // replaces it meanwhile.
      const std::shared_ptr<ProbeContext> snapshot = state.get();
      if (is_action(action, "stop")) {
        // A stop that reached a context is finished. One that found nobody falls through to the
        // queue, so the command loop sees it in its turn too.
        if (state.request_stop()) continue;
      } else if (is_action(action, "rpc_result")) {
        // With no context registered there is nobody waiting for the answer, and the frame is
        // dropped.
        if (snapshot) {
          snapshot->resolve(text_of(member(*frame, "request_id")), member(*frame, "result"),
                            member(*frame, "error"));
        }
        continue;
      } else if (is_action(action, "relay")) {
        Json payload = member(*frame, "payload");
        // The order of the tests matters: `relayed` must run for each input, and the flag merely
        // silences warnings after the first drop.
        if (!state.relayed(truthy(payload) ? payload : Json::object()) && !relay_dropped) {
          relay_dropped = true;
          warn("a relayed input was dropped: nothing in this worker takes it (further drops are not told)");
        }
        continue;
      } else if (is_action(action, "viewers")) {
        // A count that cannot be read throws, which ends the loop through the handler below.
        state.saw_viewers(viewer_count(member(*frame, "count")));
        continue;
      }
      commands.put(std::move(*frame));
    }
  } catch (abi::__forced_unwind&) {
    // The interpreter ending a thread that waited for it: not ours to stop.
    throw;
  } catch (...) {
    warn("reader stopped: " + describe_current_exception() + "\n  while " + where);
  }
  // Reached after a normal end and after a failure alike. The context is stopped before the marker
  // is queued, because the command loop cannot take the marker while it is still serving that
  // context.
  if (auto context = state.get()) context->request_stop();
  commands.put(std::nullopt);
}

// ---- BoardTicker -----------------------------------------------------------

struct BoardTicker::Shared {
  // Called on the ticker's thread and, for the final push, on the thread calling `stop`. A
  // detached thread may still call it after the BoardTicker is gone, so whatever it captures must
  // live as long.
  std::function<Json()> frame;
  std::shared_ptr<Outbox> buffer;
  double interval;
  Event stop;
  Event done;
  // One push at a time: the last tick of a thread given up on and the final
  // push of `stop` never overlap, and `last` has one writer at a time.
  std::mutex push_lock;
  std::optional<Json> last;
  std::thread thread;

  void push() {
    std::lock_guard lock(push_lock);
    Json current = frame();
    // `last` is empty at first, so the first frame goes out whatever it holds.
    if (last && *last == current) return;
    last = current;
    buffer->set_progress(std::move(current));
  }
};

BoardTicker::BoardTicker(std::function<Json()> frame, std::shared_ptr<Outbox> buffer, double interval)
    : shared_(std::make_shared<Shared>()) {
  shared_->frame = std::move(frame);
  shared_->buffer = std::move(buffer);
  shared_->interval = interval;
}

BoardTicker::~BoardTicker() {
  // A ticker dropped without `stop` is told to end and left to do so: its
  // thread may be waiting for the interpreter that the dropping thread holds.
  shared_->stop.set();
  // Destroying a joinable std::thread ends the process. Once detached, the thread keeps Shared
  // alive through its own pointer.
  if (shared_->thread.joinable()) shared_->thread.detach();
}

void BoardTicker::start() {
  if (started_) return;
  started_ = true;
  // The lambda captures the shared pointer, not `this`, so the thread never touches the
  // BoardTicker itself.
  shared_->thread = std::thread([shared = shared_]() KS_PASSES_FORCED_UNWIND {
    name_this_thread("ks-board");
    try {
      while (!shared->stop.wait(shared->interval)) shared->push();
    } catch (abi::__forced_unwind&) {
      // Must go on: glibc aborts the process when a forced unwind is caught and not rethrown.
      throw;
    } catch (...) {
      std::fprintf(stderr, "board ticker stopped: %s\n", describe_current_exception().c_str());
      std::fflush(stderr);
    }
    // Set after a failed push too, so `stop` can join at once instead of waiting out its limit.
    shared->done.set();
  });
}

void BoardTicker::stop() {
  if (stopped_) return;
  stopped_ = true;
  shared_->stop.set();
  if (shared_->thread.joinable()) {
    if (shared_->done.wait(2.0)) {
      shared_->thread.join();
    } else {
      shared_->thread.detach();
    }
  }
  // Sends what changed since the last tick, and also serves a ticker that was never started. It
  // runs on the caller's thread, so an exception from `frame` reaches the caller.
  shared_->push();
}

}  // namespace ks_sdk
