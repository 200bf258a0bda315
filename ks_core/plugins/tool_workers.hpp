#pragma once
// Each plugin that serves tools keeps one long-lived worker process, started
// at the first need and kept until the plugin changes, the agent is stopped or
// the core ends. A worker serves one request at a time, in turn: the listing of
// its tools or one tool call. Everything here runs on the core's event loop.

#include "ks_core/plugins/harness.hpp"
#include "ks_sdk/manifest.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ks_core::plugins {

// Seconds: one deadline over the wait for the worker's turn and its answer
// when a plugin is asked for its tools.
inline constexpr double LIST_TIMEOUT = 30.0;
// Starts without any answer after which a worker is given up on until the
// core starts again.
inline constexpr int MAX_FRUITLESS_STARTS = 5;
// Seconds a tool call may keep its worker busy after its caller has left (no
// caller waits longer than this): the worker is then ended, so the calls
// behind it are not held by an answer nobody reads.
inline constexpr double ORPHANED_CALL_LIMIT = 120.0;

inline constexpr std::string_view TOOLS_ADDRESS_PREFIX = "tools:";

// "tools:" + the plugin id: the node address of a plugin's tool worker.
std::string tool_worker_address(std::string_view plugin_id);

// A request the tool worker could not answer. The code is what an agent
// reads; the tool-call wrapper reads only the code and the text.
class ToolWorkerError : public std::runtime_error {
 public:
  explicit ToolWorkerError(const std::string& text, std::string code = "INTERNAL")
      : std::runtime_error(text), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// The worker does not come up, or has been given up on after too many starts
// without an answer.
class WorkerUnavailable : public ToolWorkerError {
 public:
  explicit WorkerUnavailable(const std::string& text) : ToolWorkerError(text, "PLUGIN_UNAVAILABLE") {}
};

// The worker went away, or its pipe broke, with the request unanswered.
class WorkerDied : public ToolWorkerError {
 public:
  explicit WorkerDied(const std::string& text) : ToolWorkerError(text, "INTERNAL") {}
};

// The person stopped the agent while the call waited for its worker or ran.
class WorkerStopped : public ToolWorkerError {
 public:
  WorkerStopped() : ToolWorkerError("the person stopped the agent", "AGENT_STOPPED") {}
};

// The listing's deadline ran out.
class ListTimeout : public ipc::TimeoutError {
 public:
  using ipc::TimeoutError::TimeoutError;
};

// Starts one worker process through the harness and answers it entered;
// throws what kept it from starting (its lease released, nothing left open).
using Opener = std::function<boost::asio::awaitable<std::unique_ptr<WorkerHarness>>(WorkerPlugin plugin,
                                                                                    HarnessOptions options)>;

// The system's own way: a harness entered over `python_worker_command`.
Opener default_opener();

struct ToolWorkerOptions {
  std::filesystem::path home_dir;
  RpcHandler rpc_handler;  // required: answers the worker's calls to the core
  std::optional<std::filesystem::path> catalog_dir;
  Opener opener;  // none: default_opener()
  int max_fruitless = MAX_FRUITLESS_STARTS;
  Leases* engines = nullptr;  // none: no_engines()
  // The program that runs worker scripts; default this executable.
  std::optional<std::filesystem::path> program;
  // Seconds of the product clock (KS_TEST_CLOCK_SCALE applies).
  double list_timeout = LIST_TIMEOUT;
  double orphaned_call_limit = ORPHANED_CALL_LIMIT;
  double handshake_timeout = ipc::HANDSHAKE_TIMEOUT;
  ipc::KillGrace grace;
  ipc::Sink log_sink;
};

class ToolWorker : public std::enable_shared_from_this<ToolWorker> {
  friend class ToolWorkers;

 public:
  ToolWorker(ks_sdk::Manifest manifest, ToolWorkerOptions options);
  ~ToolWorker();
  ToolWorker(const ToolWorker&) = delete;
  ToolWorker& operator=(const ToolWorker&) = delete;

  const ks_sdk::Manifest& manifest() const { return manifest_; }
  const std::string& id() const { return manifest_.id; }
  // "tools:" + the plugin id.
  const std::string& address() const { return address_; }
  // Whether a worker process is up now.
  bool running() const;
  // Starts without any answer since the last answer.
  int fruitless() const { return fruitless_; }

  // The plugin's declarations and instructions as it sent them (the
  // "tools.result" params; an empty mapping when it sent none), asked in
  // "en" under LIST_TIMEOUT. Throws ListTimeout (a worker that was asked and
  // stayed silent has been ended), WorkerUnavailable, WorkerDied.
  boost::asio::awaitable<Json> tools();

  // One tool call, answered with the plugin's answer object exactly as sent.
  // No deadline of its own: the caller's cancellation abandons the wait, and
  // a late answer is dropped. `stopped` is asked once, after the start and
  // before the call goes out. Every failure is a ToolWorkerError.
  boost::asio::awaitable<Json> call(std::string name, Json arguments, std::string locale, std::string client,
                                    std::function<bool()> stopped = {});

  // Ends the process now: a request in flight and every queued one fail
  // with WorkerStopped at once. The worker stays usable: the next request
  // starts a new process. Raises nothing.
  boost::asio::awaitable<void> stop();
  // Stops once the requests already queued are answered; nothing starts
  // again afterwards. Raises nothing.
  boost::asio::awaitable<void> retire();

 private:
  struct Job;
  struct Live;

  boost::asio::awaitable<Json> submit(std::shared_ptr<Job> job, std::optional<double> deadline);
  void pump(const boost::asio::any_io_executor& executor);
  boost::asio::awaitable<void> serve_queue();
  boost::asio::awaitable<void> serve(std::shared_ptr<Job> job);
  boost::asio::awaitable<void> ensure_started();
  boost::asio::awaitable<void> read_frames(std::shared_ptr<Live> live);
  boost::asio::awaitable<void> end_live(std::shared_ptr<Live> live, bool kill);
  void settle(const std::shared_ptr<Job>& job, std::optional<Json> answer, std::exception_ptr failure);

  ks_sdk::Manifest manifest_;
  ToolWorkerOptions options_;
  std::string address_;
  std::shared_ptr<Live> live_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::shared_ptr<Job> current_;
  bool serving_ = false;
  bool retired_ = false;
  int fruitless_ = 0;
  long long requests_ = 0;
  // The loop the worker was first used on, where its retirement runs.
  std::optional<boost::asio::any_io_executor> executor_;
  // Raised by every stop, so that a start still under way when the stop
  // came ends the process it brought up.
  long long stops_ = 0;
};

// Makes one plugin's tool worker, given its manifest.
using ToolWorkerMaker = std::function<std::shared_ptr<ToolWorker>(const ks_sdk::Manifest& manifest)>;

// The pool: one worker per plugin id, made at the first need; nothing is
// started at construction.
class ToolWorkers {
 public:
  explicit ToolWorkers(ToolWorkerMaker maker) : maker_(std::move(maker)) {}
  ToolWorkers(const ToolWorkers&) = delete;
  ToolWorkers& operator=(const ToolWorkers&) = delete;

  // That plugin's worker: the one kept in the pool, or a new one made and
  // kept. Asks it nothing and starts no process.
  std::shared_ptr<ToolWorker> of(const ks_sdk::Manifest& manifest);

  // Stops every worker concurrently and waits for all; a failure to stop is
  // logged, never raised. The workers stay in the pool.
  boost::asio::awaitable<void> stop_all();

  // Takes out every worker whose plugin's current manifest (none when it is
  // gone) differs from the one it was built with, and retires each in a task
  // on the running loop. Call on the loop's thread.
  void retire_changed(const std::function<std::optional<ks_sdk::Manifest>(const std::string& plugin_id)>& current);

  // Ends every worker and empties the pool; raises nothing.
  boost::asio::awaitable<void> close();

 private:
  ToolWorkerMaker maker_;
  std::map<std::string, std::shared_ptr<ToolWorker>> workers_;
};

}  // namespace ks_core::plugins
