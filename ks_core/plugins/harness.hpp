#pragma once
// Drives one plugin worker from the core's side: leases its engines, opens
// its session, tells it to run or asks it one question, sorts what it says
// and answers its calls through a handler its owner supplies. No run policy.

#include "ks_core/ipc/session.hpp"
#include "ks_sdk/manifest.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ks_core::plugins {

using ks_sdk::Json;

// Seconds: the bound of each wait for the worker's next frame.
inline constexpr double DEFAULT_SILENCE_TIMEOUT = 30.0;
// Seconds: the bound of a whole one-shot question, however much the worker
// says meanwhile.
inline constexpr double DEFAULT_QUESTION_DEADLINE = 300.0;

// What the harness needs of a plugin's manifest.
struct WorkerPlugin {
  std::string id;
  std::filesystem::path entry_path;
  // What the engine store leases for it.
  std::vector<ks_sdk::EngineUpdate> engine_updates;

  static WorkerPlugin of(const ks_sdk::Manifest& manifest) {
    return {manifest.id, manifest.entry_path(), manifest.engine_updates};
  }
};

// The engine copies one worker spawn holds: environment additions and the
// release to call once the process is gone (only the first call counts).
struct Lease {
  ipc::Environment env;
  std::function<void()> release;
};

class Leases {
 public:
  virtual ~Leases() = default;
  virtual Lease lease(const WorkerPlugin& plugin) = 0;
};

// A lease of nothing: the worker runs on what its plugin ships.
Leases& no_engines();

// "probe:" and the first 12 lower-case hexadecimal digits of a fresh random
// identifier: the address of one short-lived worker.
std::string fresh_probe_address();

// Answers one worker call: the answer, or a failure whose message goes back
// to the worker as the call's error.
using RpcHandler = std::function<boost::asio::awaitable<Json>(const std::string& method, const Json& params)>;

// Everything one worker said in a run, sorted by meaning.
struct RunResult {
  std::vector<Json> items;
  std::vector<Json> groups;
  std::vector<Json> checkpoints;
  std::optional<Json> outcome;
  std::vector<Json> journal;
  std::vector<Json> boards;
  std::vector<std::pair<std::string, Json>> rpc_calls;
  int unknown = 0;
  std::vector<Json> resolutions;

  // What the last checkpoint said; false without one.
  bool resumable() const;
  // The outcome's "result"; none without an outcome or when it names none.
  std::optional<std::string> result() const;
};

// A one-shot question that got no answer within its deadline; the worker has
// been ended.
class QuestionTimeout : public ipc::TimeoutError {
 public:
  using ipc::TimeoutError::TimeoutError;
};

struct HarnessOptions {
  std::string address;  // empty: a fresh "probe:" address
  RpcHandler rpc;       // none: every call is refused
  double silence_timeout = DEFAULT_SILENCE_TIMEOUT;
  double question_deadline = DEFAULT_QUESTION_DEADLINE;
  std::optional<std::filesystem::path> home_dir;
  std::optional<std::filesystem::path> catalog_dir;
  Leases* engines = nullptr;  // none: no_engines()
  // The program that runs worker scripts; default this executable.
  std::optional<std::filesystem::path> program;
  double handshake_timeout = ipc::HANDSHAKE_TIMEOUT;
  ipc::KillGrace grace;
  ipc::Sink log_sink;
};

struct StartArgs {
  std::string run_id;
  std::filesystem::path project_dir;
  std::filesystem::path destination_root;
  // The core's own folders: nothing of the run goes there, though the
  // destination holds one.
  std::vector<std::filesystem::path> core_folders;
  std::vector<std::string> sources;
  std::optional<Json> settings;
  bool resume = false;
  std::string locale = "en";
  std::optional<std::filesystem::path> home_dir;
  std::optional<std::filesystem::path> catalog_dir;
  std::optional<Json> section_settings;
  // A run sends both; a one-shot question leaves them out, so a worker
  // reads them as optional.
  std::optional<Json> transfer;  // flat, see ks_sdk::transfer::transfer_for_start
  std::optional<Json> hosts;     // [{"mask", "connections", "min_interval"}]
};

// The "start" control's fields for `args` and the plugin `plugin_id`.
Json start_fields(const StartArgs& args, const std::string& plugin_id);

// What a start frame carries besides a project's settings, answers and
// sources, at most: its paths, the transfer settings, the plugin's hosts.
inline constexpr std::size_t START_FRAME_REST = 256 * 1024;
// Bytes a project's settings, section answers and sources take in its start
// frame, written as the frame writes them.
std::size_t start_frame_share(const Json& settings, const Json& sections, const std::vector<std::string>& sources);
// Words for a person when a share so big leaves a start frame over the
// frame limit, so that no run of the project could ever begin; none when it
// fits.
std::optional<std::string> start_frame_refusal(std::size_t share);

class WorkerHarness {
 public:
  explicit WorkerHarness(WorkerPlugin plugin, HarnessOptions options = {});
  WorkerHarness(const WorkerHarness&) = delete;
  WorkerHarness& operator=(const WorkerHarness&) = delete;

  const WorkerPlugin& plugin() const { return plugin_; }
  const std::string& address() const { return address_; }
  // Frames of no known class met during questions, counted and dropped.
  int stray_frames() const { return stray_; }

  // Takes the lease and opens the session (its release is the session's
  // close callback). Refused while a session is open.
  boost::asio::awaitable<void> enter();
  // The first half of enter: takes the lease and starts the worker now, so
  // that its interpreter starts while the caller prepares; enter then waits
  // only for the handshake, and raises what kept the worker from starting.
  // While the worker template is warming, the start is left to enter.
  void launch(const boost::asio::any_io_executor& executor);
  // Ends a worker launched but not entered (the caller could not go on).
  boost::asio::awaitable<void> abandon();
  // Closes the session, if any; answers the worker's exit status.
  boost::asio::awaitable<std::optional<int>> leave();
  // The open session; std::logic_error "harness used outside its context
  // manager" outside enter/leave.
  ipc::WorkerSession& session();

  void start(const StartArgs& args);
  void stop();
  // Reads until the worker's frame stream ends; `on_record` sees each state
  // record after it was sorted (calling stop() from it interrupts the run).
  boost::asio::awaitable<RunResult> collect(std::function<void(const Json&)> on_record = {});

  // Coroutines start when awaited, perhaps after the caller's temporaries are
  // gone: they take their arguments by value.
  boost::asio::awaitable<Json> probe(std::vector<std::string> urls, std::string request_id = "probe-1");
  boost::asio::awaitable<Json> ask_about(std::string url, Json answers = Json::object(), bool wizard = false,
                                         std::string request_id = "ask-1");
  boost::asio::awaitable<Json> searches(std::string request_id = "searches-1");

  // Answers one "rpc" frame of the worker's through the options' handler,
  // for an owner that reads the frames itself.
  boost::asio::awaitable<void> answer_call(Json frame);

 private:
  void launch_now(const boost::asio::any_io_executor& executor, std::vector<std::string> command);
  // The worker's command; nothing, with the failure kept for enter, when it cannot be made.
  std::optional<std::vector<std::string>> worker_command();
  boost::asio::awaitable<void> dispatch(const Json& frame, RunResult& result,
                                        const std::function<void(const Json&)>& on_record);
  void record(const Json& record, RunResult& result);
  boost::asio::awaitable<void> answer(const Json& frame, RunResult& result);
  boost::asio::awaitable<Json> ask(const std::string& action, Json fields, const Json& request_id,
                                   const std::string& what);

  WorkerPlugin plugin_;
  HarnessOptions options_;
  std::string address_;
  std::unique_ptr<ipc::WorkerSession> session_;
  std::exception_ptr launch_failure_;
  bool greeted_ = false;
  int stray_ = 0;
};

// Enters `harness`, runs `body` and leaves however the body ends.
template <class T, class F>
boost::asio::awaitable<T> with_harness(WorkerHarness& harness, F body) {
  co_await harness.enter();
  std::exception_ptr failure;
  std::optional<T> value;
  try {
    value.emplace(co_await body(harness));
  } catch (...) {
    failure = std::current_exception();
  }
  auto status = co_await harness.leave();
  (void)status;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

}  // namespace ks_core::plugins
