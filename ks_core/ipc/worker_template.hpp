#pragma once
// A worker started ahead: one process of this executable that has started
// the embedded interpreter and imported the SDK once, and copies itself for
// each worker the core asks for. A worker's start then costs a fork instead
// of an exec, the loader's binding of every library, the interpreter's start
// and the SDK's imports (most of a short run's wait before its first file).
//
// The copy is made with CLONE_PARENT, so it is the core's own child like any
// worker started from scratch: the core reaps it, signals it and counts its
// CPU. Whatever the template cannot do (not started yet, gone, refusing), the
// caller starts the worker from scratch instead; nothing waits for it.

#include "ks_sdk/spawn.hpp"

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ks_core::ipc {

inline constexpr std::string_view WORKER_TEMPLATE = "--worker-template";

// The template as the core holds it.
class WorkerTemplate {
 public:
  // The core's own, which spawn_worker asks.
  static WorkerTemplate& instance();
  WorkerTemplate() = default;
  WorkerTemplate(const WorkerTemplate&) = delete;
  WorkerTemplate& operator=(const WorkerTemplate&) = delete;
  ~WorkerTemplate() { stop(); }

  // Starts the template, `program` (this executable unless given) with
  // `environment` (a worker's, without pipe names), unless one runs; returns
  // at once, the template warms up on its own.
  void start(const ks_sdk::Environment& environment, std::optional<std::filesystem::path> program = std::nullopt);
  // A worker for `command` (the template's program in worker mode) from the
  // template: the started child with its captured streams. Nothing when the
  // template is not ready or cannot serve; the caller then starts it itself.
  std::optional<ks_sdk::StartedChild> start_worker(const std::vector<std::string>& command,
                                                   const ks_sdk::Environment& environment, bool capture_output,
                                                   int frame_read, int frame_write);
  // True while the template of `program` is started and not yet ready to
  // copy itself.
  bool warming(const std::string& program);
  // Waits at most `most`, without holding the loop, for a template that is
  // warming to become ready (or to fail); at once when none is warming.
  boost::asio::awaitable<void> until_warm(std::chrono::milliseconds most);
  // The template's pid while it runs (for tests and diagnostics).
  std::optional<pid_t> pid();
  // Ends the template; later starts go from scratch.
  void stop();

 private:
  void give_up();
  // Takes the template's first message if it is there; false once it cannot serve.
  bool check_ready();

  enum class State { off, warming, ready };
  std::mutex mutex_;
  State state_ = State::off;
  std::shared_ptr<ks_sdk::ChildProcess> process_;
  std::string program_;
  ks_sdk::UniqueFd socket_;
};

// The template's side: warms up, then copies itself for each request read
// from `socket` until the core closes it. Returns the template's exit status;
// the copies never return.
int serve_worker_template(int socket);

}  // namespace ks_core::ipc
