#pragma once
// One run in flight: the project's worker from its spawn to its end, every
// frame it sends turned into records, journal lines, the live picture, relay
// traffic and answers to its calls, a stop enforced and the result settled.
// Lives on the core's event loop; nothing here locks. The project's database
// is the exception: its connection and registry live on a thread of the
// run's own, which the run hands each step and awaits, one at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ks_core/paths.hpp"
#include "ks_core/plugins/harness.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/run/history.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_core/run/registry.hpp"

namespace ks_core::messaging {
class CommonMethods;
}

namespace ks_core::ledger {
class FileLedger;
}

namespace ks_core::run {

// A run as its card picture knows it: whose files, and where they lie.
struct CardSubject {
  std::string run_id;
  std::string project_id;
  std::string plugin_id;
  std::filesystem::path destination;
};

// Everything one run is made with; the numbers are those in force at its
// launch and stay so to its end.
struct RunSetup {
  explicit RunSetup(paths::CorePaths core_paths) : paths(std::move(core_paths)) {}

  std::string id;
  ProjectRef project;
  std::filesystem::path destination;
  std::vector<std::string> sources;
  Json settings = Json::object();
  Json section_settings = Json::object();
  // For a project too wide to open on the loop: its settings and section
  // answers, opened when the start is made, on the body pool; called once.
  // None: `settings` and `section_settings` hold them.
  std::function<std::pair<Json, Json>()> open_settings;
  std::shared_ptr<const plugins::InstalledPlugin> plugin;
  paths::CorePaths paths;
  RunNumbers numbers;
  bool resumed = false;
  std::string trigger = "manual";
  std::string asked_by;
  messaging::CommonMethods* common = nullptr;
  // Which files on disk are whose; none: the run's worker decides alone.
  ledger::FileLedger* ledger = nullptr;
  plugins::Leases* engines = nullptr;
  // Seals what the run stores of an item's transport; none stores it as it came.
  std::shared_ptr<const storage::SecretBox> box;
  // The thread pool for reconcile's look at the disk.
  boost::asio::any_io_executor pool;
  // Rows of the project a killed core left in flight, put back to pending
  // at start-up: counted in the reconcile line with those the run finds,
  // and `stranded_told` called once that line is written.
  std::int64_t stranded = 0;
  std::function<void()> stranded_told;
  // Called once when the run had to make the destination itself.
  std::function<void()> folder_created;
  // The project's description, stored only while it has none; none: false.
  std::function<boost::asio::awaitable<bool>(const std::string& description)> describe;
  std::function<void(const std::string& run_id, bool resumable)> note_resumable;
  // Queues a thumbnail of a landed file; true when a picture can be made.
  std::function<bool(const std::string& key, const std::filesystem::path& file)> queue_thumbnail;
  // A landed picture offered as the project's card picture.
  std::function<void(const std::string& run_id, const std::string& key, const std::string& relative)> picture_landed;
  // Reads the card's tally; called on the run's database thread as the run ends.
  std::function<FileTally(ProjectRegistry& registry)> tally_files;
  // The worker's program and handshake time-out, for tests.
  std::optional<std::filesystem::path> program;
  double handshake_timeout = ipc::HANDSHAKE_TIMEOUT;
  ipc::KillGrace grace;
};

class Run : public LiveRun {
 public:
  explicit Run(boost::asio::any_io_executor loop, RunSetup setup);
  ~Run() override;

  const std::string& id() const override { return setup_.id; }
  const ProjectRef& project() const override { return setup_.project; }
  CardSubject card_subject() const;
  boost::asio::awaitable<void> execute() override;
  boost::asio::awaitable<void> request_stop() override;
  RunStatus status() const override;
  void set_state(RunState state) override { state_ = state; }
  void fail(std::string error_key, Json error_params) override;
  bool arrivals_pending() const override { return arrived_count_ > 0; }
  double announced_at() const override { return announced_at_; }
  Json take_arrivals(double now) override;
  std::optional<FileTally> take_tally() override { return std::exchange(tally_, std::nullopt); }
  // Closes the project's database on its thread. Its last connection's
  // close folds the write-ahead log into the file, a sync of its own: that
  // waits until the run's end has been told, since every row is committed
  // already and a killed process loses none of them.
  boost::asio::awaitable<void> close_books() override;

  // A viewer's queue of relay payloads: the newest WATCH_QUEUE_LIMIT.
  using Viewer = std::shared_ptr<RelayViewer>;
  Viewer watch();
  void unwatch(const Viewer& viewer) { remove_viewer(viewer); }
  void add_viewer(const Viewer& viewer) override;
  void remove_viewer(const Viewer& viewer) override;
  // Passes an interface payload to the worker as it came; one sent before
  // the worker talks is kept for it (up to RELAY_KEPT_LIMIT) and goes right
  // after its start. RelayTooLarge for one no frame can carry; RelayRefused
  // once a stop was asked or the worker has ended, and while the inputs its
  // plugin has not taken yet come to ks_sdk::RELAY_INPUT_LIMIT or
  // ks_sdk::RELAY_INPUT_BYTES.
  void relay(const Json& payload) override;
  // The open session; RunError "run <id> has no worker session" otherwise.
  ipc::WorkerSession& session();
  ipc::WorkerSession* session_if_open() override;

  // Frames dropped as malformed in this run.
  int dropped_frames() const { return dropped_; }

 private:
  boost::asio::awaitable<void> pump_worker(ProjectRegistry& registry);
  boost::asio::awaitable<void> enforce_stop();
  boost::asio::awaitable<void> handle(const Json& frame, ProjectRegistry& registry);
  boost::asio::awaitable<void> handle_state(const Json& frame, ProjectRegistry& registry);
  // The records of one or more frames, each frame's ending at its entry of `ends`.
  boost::asio::awaitable<void> handle_records(const std::vector<Json>& records, const std::vector<std::size_t>& ends,
                                              ProjectRegistry& registry);
  boost::asio::awaitable<void> fall_silent(ProjectRegistry& registry);
  // The worker's frames as the pump takes them: those read while a batch
  // was written first, then the pipe's (see read_while_written).
  boost::asio::awaitable<std::optional<Json>> next_frame();
  bool frame_ready();
  // Reads the pipe until `written` goes off, answering every question
  // about files as it comes and keeping the rest for the pump.
  boost::asio::awaitable<void> read_while_written(boost::asio::steady_timer& written, ProjectRegistry& registry);
  void handle_progress(const Json& frame);
  // A worker's figure that cannot be true: warned of once in the run.
  void drop_figure(const std::string& key, const char* field, const Json& value);
  boost::asio::awaitable<void> handle_log(const Json& frame, ProjectRegistry& registry);
  void handle_relay(const Json& frame);
  boost::asio::awaitable<void> answer(const Json& frame, ProjectRegistry& registry);
  Json files_answer(const std::string& method, const Json& params);
  boost::asio::awaitable<Json> dispatch_rpc(const std::string& method, const Json& params, ProjectRegistry& registry);
  // The run's result and error as an outcome says them.
  void absorb_outcome(const Json& outcome);
  // The start frame, encoded; on the body pool for a wide project.
  boost::asio::awaitable<std::string> start_frame();
  // The inputs kept for a worker not talking yet, now that it does: all of
  // them fit in the pipe's queue, which waits for the worker to read.
  void pass_kept_relays();
  // One input's frame into the pipe; false, with the run taking no more
  // input, when the worker has gone or reads none of it.
  bool send_relay(std::string frame);
  // No more input is taken, for the worker has ended unless a reason was
  // given already.
  void close_relays();
  // The worker's progress says how many inputs it took, and dropped.
  void relays_taken(const Json& counts);
  // No more input is taken; the inputs that never reached the plugin are
  // told once, in one line.
  void tell_lost_relays();
  void say_how_many_are_watching();
  // The bytes of a transfer that this run fetched: what it has, less what
  // its partial held when the run took it up.
  std::int64_t fetched(const std::string& key, std::int64_t downloaded) const;
  // The most bytes the run can have fetched by now, at a pace no link reaches.
  std::int64_t fetchable() const;
  void settle_result();
  boost::asio::awaitable<Counts> tidy_up(ProjectRegistry& registry);
  // Whether the counts are stale and may be taken again now.
  bool counts_due();
  void counted(Counts counts, double started, double took);
  // `reading`: the pump's own call, which reads the pipe meanwhile
  // (on_books_reading); nobody else may.
  boost::asio::awaitable<void> refresh_counts(ProjectRegistry& registry, bool reading = false);
  // Takes the counts a frame left stale once their window closes.
  boost::asio::awaitable<void> count_when_quiet(ProjectRegistry& registry);
  // Runs `call` on the run's database thread and awaits its value.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> on_books(F call);
  // The same for the pump, which reads the worker's pipe meanwhile (see
  // read_while_written): what waits on the database thread holds up no
  // question the worker waits on.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> on_books_reading(F call, ProjectRegistry& registry);
  void sample_speed();
  std::int64_t moving_bytes() const;
  std::optional<double> progress() const;
  std::optional<double> speed() const;
  Json core_rows() const;
  Json in_flight() const;

  boost::asio::any_io_executor loop_;
  RunSetup setup_;
  // The one thread that holds the project's connection: a landing's sync
  // and the SQLite work of a batch never hold the loop, and ten runs land
  // side by side.
  std::unique_ptr<storage::Connection> db_;
  std::unique_ptr<ProjectRegistry> registry_;
  // Joined before the handles above and the setup go.
  std::unique_ptr<boost::asio::thread_pool> books_;
  std::string started_at_;
  RunState state_ = RunState::STARTING;
  std::optional<RunResult> result_;
  std::optional<std::string> error_key_;
  std::optional<Json> error_params_;
  std::optional<bool> resumable_;
  bool worker_spoke_ = false;
  bool stop_asked_ = false;
  std::unique_ptr<boost::asio::steady_timer> stop_signal_;
  std::unique_ptr<plugins::WorkerHarness> harness_;
  bool session_open_ = false;

  Counts counts_;
  bool counts_stale_ = false;
  // When the counts may next be taken again while frames pour in, in
  // monotonic seconds: counting reads the project's whole item table.
  double counts_due_ = 0.0;
  // A count is on the database thread now.
  bool counting_ = false;
  // Frames read while a batch was written, in order, each with its length
  // on the wire; how the reading ended where it failed (as `receive`
  // threw) or found the stream's end.
  std::deque<std::pair<Json, std::size_t>> read_ahead_;
  std::exception_ptr ahead_failure_;
  bool ahead_ended_ = false;
  Json plugin_rows_ = Json::array();
  Json plugin_waits_ = Json::array();
  std::vector<std::pair<std::string, std::pair<std::int64_t, std::optional<std::int64_t>>>> plugin_inflight_;
  // What each transfer that left the list without landing had fetched (a
  // stop, a failure, a filter): those bytes arrived, and stay in the run's
  // figure. A file that lands, or moves again, takes its entry back.
  std::unordered_map<std::string, std::int64_t> departed_;
  // Files landed since the worker's last picture that did not list them.
  std::unordered_set<std::string> just_landed_;
  // What each transfer's partial held when this run took it up, as far as
  // an earlier run counted it: those bytes count there, and the rest here.
  std::unordered_map<std::string, std::int64_t> resumed_from_;
  // What the ledger of files said an earlier run counted of each partial
  // this run took up, asked once per file (-1: it knows nothing of it).
  std::unordered_map<std::string, std::int64_t> counted_before_;
  // Files among the just landed counted whole, their offset not known yet;
  // what was counted of each, so that a picture naming it can take it back.
  std::unordered_map<std::string, std::int64_t> counted_whole_;
  // Bytes taken back since the last batch, for the tally the next one writes.
  std::int64_t taken_back_ = 0;
  std::int64_t bytes_done_ = 0;
  std::int64_t landed_ = 0;
  bool finding_ = false;
  std::deque<std::pair<double, std::int64_t>> samples_;

  std::optional<FileTally> tally_;
  std::int64_t arrived_upto_ = 0;
  std::int64_t arrived_count_ = 0;
  double announced_at_ = 0.0;
  std::set<Viewer> watchers_;
  // A person's inputs for the plugin, as frames: those kept until the
  // worker talks, in order, then the sizes of those sent that the worker
  // has not said it took, oldest first; the bytes of both together.
  std::deque<std::string> kept_relays_;
  std::deque<std::size_t> relays_out_;
  std::size_t relay_bytes_ = 0;
  std::int64_t relays_accepted_ = 0;
  std::int64_t relays_sent_ = 0;
  std::int64_t relays_taken_ = 0;
  // Of those taken, dropped by the worker, as it said.
  std::int64_t relays_dropped_ = 0;
  // Kept ones that never went to the worker.
  std::int64_t relays_unsent_ = 0;
  // Why no more input is taken (the worker has ended, said its last word,
  // or reads none of it); empty while inputs are taken.
  std::string relays_refusal_;
  bool relays_told_ = false;
  // An answer the worker left too soon to read: said once in the run.
  bool answer_dropped_ = false;
  int dropped_ = 0;
  bool figure_dropped_ = false;
  // When the run was made, on the steady clock, in seconds.
  double began_ = 0.0;
  // How many records the next batch may gather, learnt from how long the
  // last ones took to land.
  std::size_t batch_limit_ = 0;
};

}  // namespace ks_core::run

namespace ks_core::projects {
class ProjectRepository;
}

namespace ks_core::run {

// What every launch is given: the services a run is built from.
struct LaunchServices {
  explicit LaunchServices(paths::CorePaths core_paths) : paths(std::move(core_paths)) {}

  const plugins::PluginRegistry* plugins = nullptr;
  projects::ProjectRepository* projects = nullptr;
  paths::CorePaths paths;
  messaging::CommonMethods* common = nullptr;
  ledger::FileLedger* ledger = nullptr;
  plugins::Leases* engines = nullptr;
  std::shared_ptr<const storage::SecretBox> box;
  boost::asio::any_io_executor pool;
  // What the start-up step put back to pending, handed to each project's next run.
  std::shared_ptr<StrandedRows> stranded;
  // Bookkeeping of the run's project (each may be absent).
  std::function<void(const std::string& project_id)> folder_created;
  std::function<boost::asio::awaitable<bool>(const std::string& project_id, const std::string& description)> describe;
  std::function<void(const std::string& run_id, bool resumable)> note_resumable;
  std::function<bool(const ProjectRef& project, const std::string& key, const std::filesystem::path& file)>
      queue_thumbnail;
  std::function<void(const CardSubject& run, const std::string& key, const std::string& relative)> picture_landed;
  std::function<FileTally(const std::string& project_id, ProjectRegistry& registry)> tally_files;
  std::optional<std::filesystem::path> program;
  // Whether a plugin's own stored settings hold a value that cannot be
  // opened with the installation's key; absent: none ever does.
  std::function<bool(const std::string& plugin_id)> settings_unreadable;
};

// The manager's launcher: checks the plugin (RunError with the refusal's
// text, nothing changed) and builds the run of the project as the
// repository holds it now.
Launcher make_launcher(boost::asio::any_io_executor loop, LaunchServices services);

}  // namespace ks_core::run
