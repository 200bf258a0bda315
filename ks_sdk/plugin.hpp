#pragma once
// The worker's side of serving: the command queue from the control reader to
// the command loop, the reader state (the command being served, a stop that
// found nobody, the last viewer count), the control reader itself and the
// board ticker of a run. The command loop and the plugin's code run on the
// main thread; the reader (`ks-reader`) and the ticker (`ks-board`) are plain
// C++ threads that never need the interpreter.

#include "ks_sdk/channel.hpp"
#include "ks_sdk/context.hpp"
#include "ks_sdk/json.hpp"
#include "ks_sdk/protocol.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ks_sdk {

inline constexpr std::string_view CRASH_KEY = "plugin.crashed";
// The largest serialised tool answer: room is left for the frame around it.
inline constexpr std::size_t TOOL_ANSWER_CEILING = MAX_MESSAGE_SIZE - 65536;

// Unbounded, first in first out; the end marker is an empty entry, put once
// by the reader when it ends.
class CommandQueue {
 public:
  void put(std::optional<Json> entry);
  // Waits as long as it takes.
  std::optional<Json> take();
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::optional<Json>> entries_;
};

class ReaderState {
 public:
  // Registers `context` (or clears with null). A stop that found nobody is
  // handed to the new context, and so is the last viewer count.
  void set(std::shared_ptr<ProbeContext> context);
  void saw_viewers(std::int64_t count);
  // A person's input relayed by the core: to the registered context, or
  // kept for the run about to begin (handed to it on `set`). False when
  // it was dropped: the context takes no input, or too many wait already.
  bool relayed(const Json& payload);
  // True when a registered context was stopped; false when only remembered.
  bool request_stop();
  std::shared_ptr<ProbeContext> get() const;

  bool stop_pending() const;
  std::optional<std::int64_t> viewers_seen() const;

 private:
  static void tell(const std::shared_ptr<ProbeContext>& context, std::int64_t count);

  mutable std::mutex lock_;
  std::shared_ptr<ProbeContext> context_;
  bool stop_pending_ = false;
  std::optional<std::int64_t> viewers_seen_;
  std::deque<Json> relays_kept_;
};

// The next frame from the core; nothing when the core closed its end between
// frames. Throws for a broken frame or a failed read.
using FrameSource = std::function<std::optional<Json>()>;
// Where the reader's warnings go (one line of text each).
using WarningSink = std::function<void(const std::string&)>;

// The body of `ks-reader`: applies stop, rpc_result, relay and viewers at
// once and queues everything else; at the end stops whatever is being served
// and queues the end marker.
void read_loop(const FrameSource& next, CommandQueue& commands, ReaderState& state, const WarningSink& warn);

// A "viewers" count as a whole number; throws std::invalid_argument for a
// value that cannot be read as one.
std::int64_t viewer_count(const Json& value);

// Pushes a run's progress frame into the buffer every interval, only when it
// changed; `stop` waits at most 2 s for the thread, then pushes once more.
class BoardTicker {
 public:
  BoardTicker(std::function<Json()> frame, std::shared_ptr<Outbox> buffer, double interval = DEFAULT_PROGRESS_INTERVAL);
  ~BoardTicker();
  BoardTicker(const BoardTicker&) = delete;
  BoardTicker& operator=(const BoardTicker&) = delete;

  void start();
  void stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace ks_sdk
