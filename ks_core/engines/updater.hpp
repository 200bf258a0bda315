#pragma once
// The daily rhythm that keeps plugins' engine packages fresh: for each
// plugin whose day has come, ask the package index, stop using a copy the
// index withdrew, choose the newest version that may be taken, download it
// with its size and digest checked, let the check child pack and test it,
// and write what it answered into the engine store. One task on the core's
// event loop, woken by a save of the core's settings, stopped with the core.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ks_core/background/tasks.hpp"
#include "ks_core/background/waiting.hpp"
#include "ks_core/engines/declaration.hpp"
#include "ks_core/engines/index.hpp"
#include "ks_core/engines/store.hpp"
#include "ks_core/ipc/spawn.hpp"
#include "ks_sdk/clock.hpp"
#include "ks_sdk/manifest.hpp"

namespace ks_core::engines {

inline constexpr const char* UPDATER_LOGGER = "ks_core.engines.updater";
inline constexpr const char* UPDATE_TASK = "engine-update";
// Seconds one check child may run.
inline constexpr double PACK_TIMEOUT = 300.0;
// Characters of a child's text quoted at most.
inline constexpr std::size_t TAIL = 500;
// Bytes kept of each of a child's streams: the end, which holds the refusal
// line and what is quoted; a child that prints for minutes costs no more.
inline constexpr std::size_t STREAM_TAIL_BYTES = 64 * 1024;
// A wheel the index gives no size for stops here.
inline constexpr std::int64_t UNSIZED_CAP = 256LL * 1024 * 1024;
// Seconds the streams of a killed child are still read before our ends close.
inline constexpr double DRAIN_LIMIT = 2.0;
inline constexpr double DAY = 86400.0;
inline constexpr double MIN_SLEEP = 60.0;

// ---- outcomes ------------------------------------------------------------------

enum class Result { taken, refused, failed, current, unreachable };
const char* result_name(Result result);

// How one check of one engine package ended.
struct Outcome {
  Result result;
  std::string detail = {};
  bool operator==(const Outcome&) const = default;
};

// ---- the download ----------------------------------------------------------------

// The downloaded file is not the one the index described.
class Damaged : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Streams the wheel to `destination`, created exclusively without following
// a link, hashing as it goes; stops as soon as more arrives than the listed
// size (or UNSIZED_CAP without one). Throws index::ClientError, an OS error
// or Damaged, and on every way out but success, a cancellation included,
// leaves nothing at `destination`.
boost::asio::awaitable<void> _download(index::Client& client, const index::WheelFile& wheel,
                                       const std::filesystem::path& destination);

// ---- the check child ----------------------------------------------------------------

// The check child did not finish in time; it and its group have been killed.
class Hung : public std::runtime_error {
 public:
  Hung() : std::runtime_error("") {}
};

struct CompletedCheck {
  std::vector<std::string> argv;
  int returncode = 0;  // a signal's number negated for a child it ended
  std::string out;     // the end of its standard output, decoded
  std::string err;     // the end of its standard error, decoded
};

// Runs the child in a process group of its own with exactly `env`, in
// `cwd`, input from the null device, both streams read to their ends on the
// loop. Past `timeout` seconds the group gets TERM, then after 5 s KILL;
// then Hung. A cancellation kills the group at once and goes on. OS errors
// of the start pass.
boost::asio::awaitable<CompletedCheck> _run_check(std::vector<std::string> argv, const std::filesystem::path& cwd,
                                                  const ipc::Environment& env, double timeout);

// The refusal the child's last line of output gives, (kind, reason), or
// ("unknown", the output's end) when it gives none.
std::pair<std::string, std::string> _refusal(const std::string& out);

// The core's environment less KS_ENGINE_PATHS: what a check child gets.
ipc::Environment check_environment();

// ---- one install, one check ----------------------------------------------------------

using CommandBuilder = std::function<std::vector<std::string>(const std::filesystem::path& request)>;

struct CheckOptions {
  std::filesystem::path plugin_dir;
  index::Client* client = nullptr;
  std::string index;
  std::chrono::system_clock::time_point now;
  // The interpreter a wheel must fit; none or empty: the embedded one.
  std::optional<std::string> python = std::nullopt;
  double timeout = PACK_TIMEOUT;
  CommandBuilder command;  // empty: pack_engine_command
};

boost::asio::awaitable<Outcome> install(DiskEngineStore& store, const Engine& engine, const index::WheelFile& wheel,
                                        const CheckOptions& options);

// One check of one engine; an OS error anywhere ends it as "failed" with
// "disk: ". Other errors and the cancellation pass.
boost::asio::awaitable<Outcome> update_engine(DiskEngineStore& store, const Engine& engine,
                                              const CheckOptions& options);

// The embedded interpreter's version, major.minor.micro.
std::string embedded_python();

// ---- the updater ------------------------------------------------------------------------

struct UpdaterOptions {
  boost::asio::any_io_executor loop;
  std::function<bool()> enabled;
  std::string index;
  const ks_sdk::Clock* clock = nullptr;  // none: the system clock
  std::function<std::chrono::system_clock::time_point()> now = utc_now;
  index::ClientFactory client = [] { return index::new_client(); };
  std::optional<std::string> python = std::nullopt;
  double timeout = PACK_TIMEOUT;
  CommandBuilder command;  // empty: pack_engine_command
};

// The plugins' outcomes, in the order they were taken.
using CycleResult = std::vector<std::pair<std::string, std::vector<Outcome>>>;

class EngineUpdater {
 public:
  using Manifests = std::function<std::vector<ks_sdk::Manifest>()>;

  // Starts nothing, touches no file and makes no client.
  EngineUpdater(std::shared_ptr<DiskEngineStore> store, Manifests manifests, UpdaterOptions options);
  EngineUpdater(const EngineUpdater&) = delete;
  EngineUpdater& operator=(const EngineUpdater&) = delete;

  // Seconds until some declaring plugin is due: 0 to DAY.
  double due_in();
  // One pass over the plugins due now.
  boost::asio::awaitable<CycleResult> run_once();

  // The task "engine-update", once; its first look comes in the task.
  void start();
  // The task looks again now: the switch and every plugin's day afresh.
  void wake() { woken_.set(); }
  // Ends the task; lets out a failure it ended with.
  boost::asio::awaitable<void> stop();

  const background::TaskHandle& task() const { return task_; }

  std::vector<ks_sdk::Manifest> _declaring();
  std::optional<double> _wait_for(const std::string& plugin_id);

 private:
  boost::asio::awaitable<void> beat();
  boost::asio::awaitable<void> nap(double seconds);
  boost::asio::awaitable<void> quietly();

  std::shared_ptr<DiskEngineStore> store_;
  Manifests manifests_;
  UpdaterOptions options_;
  const ks_sdk::Clock* clock_;
  background::TaskHandle task_;
  background::AsyncEvent woken_;
  std::map<std::string, std::chrono::system_clock::time_point> tried_;
};

}  // namespace ks_core::engines
