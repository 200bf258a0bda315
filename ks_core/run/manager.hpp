#pragma once
// The run manager: the one queue of runs and its window, the supervision that
// ends every run the same way, stopping and shutting down, and what the
// interface hears of runs. Everything runs on the core's event loop; the
// flags are plain values, never locks.
//
// One run in flight is a `LiveRun`; the manager makes one for a queue entry
// through its `Launcher` and drives it from launch to end. Members are defined
// in several files by concern: manager.cpp (construction, the door, queries),
// window.cpp (the window shift and the queue's composition), supervise.cpp
// (end of a run, stop, shutdown), restore.cpp (the offer of the last queue)
// and ticker.cpp (progress and snapshot).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ks_core/background/tasks.hpp"
#include "ks_core/events.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/run/queue.hpp"
#include "ks_core/run/vocabulary.hpp"
#include "ks_core/storage/aside.hpp"
#include "ks_core/storage/connection.hpp"
#include "ks_sdk/transfer/settings.hpp"

namespace ks_core::ipc {
class WorkerSession;
}

namespace ks_core::run {

// One viewer's queue of the payloads a run's worker relays: the newest
// WATCH_QUEUE_LIMIT, so a slow viewer never makes the worker wait, and a
// wake-up for the one stream that reads it. Lives on the core's event loop.
class RelayViewer {
 public:
  explicit RelayViewer(boost::asio::any_io_executor loop);
  RelayViewer(const RelayViewer&) = delete;
  RelayViewer& operator=(const RelayViewer&) = delete;

  // A full queue loses its oldest payload first.
  void put(Json payload);
  bool empty() const { return payloads_.empty(); }
  std::size_t size() const { return payloads_.size(); }
  const Json& front() const { return payloads_.front(); }
  // The oldest payload; the queue must not be empty.
  Json take();
  // True once a payload waits, false when `wait` passed without one. A wait
  // cancelled from outside throws operation_aborted.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration wait);

 private:
  std::deque<Json> payloads_;
  boost::asio::steady_timer wake_;
};

// What the manager needs of a project.
struct ProjectRef {
  std::string id;
  std::string name;
  std::string created_at;
  std::optional<std::string> plugin_id;
};

// One live run as the scheduler drives it.
// (item key, path relative to the destination) of files that could stand
// for the project on its card.
using Candidates = std::vector<std::pair<std::string, std::string>>;

// What the project's card needs of its database at a run's end: its
// (files, bytes), none when they could not be read, and the files that
// could stand for it.
struct FileTally {
  std::optional<std::pair<std::int64_t, std::int64_t>> held;
  Candidates found;
};

class LiveRun {
 public:
  virtual ~LiveRun() = default;
  virtual const std::string& id() const = 0;
  virtual const ProjectRef& project() const = 0;
  // The whole life of the run; returns once its result is settled. Lets a
  // cancellation through after its own clean-up.
  virtual boost::asio::awaitable<void> execute() = 0;
  // Only a starting or running run changes: it becomes stopping and its
  // worker is told.
  virtual boost::asio::awaitable<void> request_stop() = 0;
  // A new status of the run at this moment; changes nothing.
  virtual RunStatus status() const = 0;
  virtual void set_state(RunState state) = 0;
  // The run failed with this key and params, whatever it held before.
  virtual void fail(std::string error_key, Json error_params) = 0;
  virtual bool arrivals_pending() const = 0;
  // Monotonic seconds of the last announcement; 0.0 before the first.
  virtual double announced_at() const = 0;
  // The "items.arrived" payload; records everything up to now as announced.
  virtual Json take_arrivals(double now) = 0;
  // Relay traffic between the worker and whoever watches the run. A run that
  // keeps no viewers hears none and drops what the interface sends it.
  virtual void add_viewer(const std::shared_ptr<RelayViewer>& /*viewer*/) {}
  virtual void remove_viewer(const std::shared_ptr<RelayViewer>& /*viewer*/) {}
  // Passes an interface payload to the worker; dropped while none is connected.
  virtual void relay(const Json& /*payload*/) {}
  // The worker's session while it is open; none for a run without a worker.
  virtual ipc::WorkerSession* session_if_open() { return nullptr; }
  // The card's tally, read by the run itself on its way out; none when it
  // read none, and the card reads the database itself.
  virtual std::optional<FileTally> take_tally() { return std::nullopt; }
  // Closes what the run still holds open once its end has been told; the
  // end sequence calls it once, however the run ended.
  virtual boost::asio::awaitable<void> close_books() { co_return; }
};

// The numbers a run is made with, as they stood at its launch.
struct RunNumbers {
  ks_sdk::transfer::DownloadSettings transfer;
  int overall = DEFAULT_OVERALL_CONNECTIONS;
  double silence_timeout = DEFAULT_SILENCE_TIMEOUT;
  double stop_timeout = STOP_TIMEOUT;
  int journal_limit = static_cast<int>(JOURNAL_LIMIT);
};

// Makes the run of a queue entry with a new run id, or refuses with
// RunError before anything changed. Never suspends.
using Launcher = std::function<std::unique_ptr<LiveRun>(const ProjectRef& project, const QueueEntry& entry,
                                                        const std::string& run_id, const RunNumbers& numbers)>;
// A project by id; none when there is no such project.
using ProjectReader = std::function<std::optional<ProjectRef>(const std::string& project_id)>;

struct RunManagerOptions {
  storage::Connection* core_db = nullptr;
  // The lane the core's changes are written on: a run's end, with what it
  // adds to the lifetime totals, goes there in one job, tried again until
  // it is written. None: on core_db, at once.
  storage::ConnectionAside* lane = nullptr;
  std::filesystem::path install_dir;
  int max_runs = DEFAULT_MAX_RUNS;
  double silence_timeout = DEFAULT_SILENCE_TIMEOUT;
  double stop_timeout = STOP_TIMEOUT;
  events::Broadcaster* events = nullptr;  // a channel of its own when none
  ProjectReader fetch_project;
  Launcher launcher;
  // Lifetime totals: files landed and bytes of each finished run, for a
  // manager without core.db; with it, the totals are added in the commit
  // that ends the run.
  std::function<void(std::int64_t files, std::int64_t bytes)> note_downloaded;
  // The run's bookkeeping; each has a default on core.db or does nothing.
  std::function<void(LiveRun& run, const RunStatus& status, const QueueEntry& entry)> record_start;
  std::function<void(LiveRun& run, const RunStatus& status)> record_finish;
  // A project's last run as core.db keeps it, rebuilt; none without one.
  std::function<std::optional<RunStatus>(const std::string& project_id)> last_from_history;
  std::function<Candidates(LiveRun& run)> recount_files;
  std::function<boost::asio::awaitable<void>(LiveRun& run, Candidates candidates)> refresh_cover;
  // Clocks, shortened by tests.
  background::Duration progress_every = std::chrono::milliseconds(250);
  double arrivals_every = ARRIVALS_EVERY;
  background::Duration restore_ttl = std::chrono::seconds(60);
  background::Duration shutdown_wait = std::chrono::seconds(30);
};

class RunManager;

// How many of the runs that ended last the manager keeps as they ended,
// beside each project's last one: far more than anybody still looks at by
// id (a run's page, a scheduled burst of them), while a core left running
// for months keeps a bounded few hundred kilobytes of them. core.db keeps
// no run's figures (its counts, what it landed), so an older run cannot be
// answered faithfully from there, and is not answered at all.
inline constexpr std::size_t ENDED_RUNS_KEPT = 256;

// While it lives, the project it names cannot start through any door; the
// hold goes when it is destroyed, however the deletion ended. It may outlive
// the manager (a request's frame let go after the services closed).
class DeletionHold {
 public:
  using Held = std::multiset<std::string>;

  DeletionHold() = default;
  DeletionHold(DeletionHold&& other) noexcept = default;
  DeletionHold& operator=(DeletionHold&& other) noexcept;
  DeletionHold(const DeletionHold&) = delete;
  DeletionHold& operator=(const DeletionHold&) = delete;
  ~DeletionHold() { release(); }

 private:
  friend class RunManager;
  DeletionHold(std::weak_ptr<Held> held, std::string project_id)
      : held_(std::move(held)), project_id_(std::move(project_id)) {}
  void release() noexcept;

  std::weak_ptr<Held> held_;
  std::string project_id_;
};

class RunManager {
 public:
  using Refusals = std::vector<std::pair<std::string, RunError>>;

  RunManager(boost::asio::any_io_executor loop, RunManagerOptions options);
  RunManager(const RunManager&) = delete;
  RunManager& operator=(const RunManager&) = delete;

  int max_runs() const { return max_runs_; }
  const ks_sdk::transfer::DownloadSettings& transfer() const { return numbers_.transfer; }
  int overall_connections() const { return numbers_.overall; }
  const RestoreOffer& offer() const { return offer_; }
  bool closing() const { return closing_; }
  events::Broadcaster& events() { return *events_; }
  RunQueue& queue() { return queue_; }

  // The door: queues the project and shifts the window. RunError for a
  // project already running or queued, for the refusal of this very
  // launch, and once shutdown has begun.
  // `rows`, when given, are the project's rows read already (and, for a
  // wide record, checked to open), which the launch then takes instead of
  // reading them: used only by a launch this start makes at once.
  boost::asio::awaitable<Placement> start(const ProjectRef& project, std::string trigger = "manual",
                                          bool resume = false, std::string asked_by = {},
                                          std::shared_ptr<projects::ProjectRows> rows = nullptr);
  // New numbers for the runs launched from now on; a wider window shifts at
  // once (in the task "queue-widened") unless closing.
  void retune(int max_runs, double silence_timeout, int journal_limit,
              std::optional<ks_sdk::transfer::DownloadSettings> transfer = std::nullopt,
              std::optional<int> overall = std::nullopt);

  std::vector<RunStatus> live() const;
  // The live run of a project; null when it has none.
  LiveRun* live_for_project(const std::string& project_id) const;
  // The run a person should look at: the project's live run, else the one of
  // it that ended last in this process as it ended, else its last run as
  // core.db keeps it; none when it never ran.
  std::optional<RunStatus> for_project(const std::string& project_id) const;
  bool is_live(const std::string& run_id) const { return _find(run_id) != nullptr; }

  // A viewer of a live run's relay traffic, registered on the run;
  // NoSuchRun "no live run '<id>'" otherwise.
  std::shared_ptr<RelayViewer> watch(const std::string& run_id);
  // Takes the viewer off the run; nothing when the run is gone.
  void unwatch(const std::string& run_id, const std::shared_ptr<RelayViewer>& viewer);
  // Hands an interface payload to a live run's worker; NoSuchRun otherwise.
  void relay(const std::string& run_id, const Json& payload);

  // Holds the project against starting for the span of its deletion: a start
  // or a launch meanwhile is refused "project '<name>' is being deleted".
  DeletionHold hold_for_deletion(const std::string& project_id);
  bool being_deleted(const std::string& project_id) const { return held_->count(project_id) > 0; }
  // The open worker session of the live run at a node address; null when no
  // live run has that address or its worker is not talking yet.
  ipc::WorkerSession* session_for(const std::string& address) const;
  // The live run's status, else its final one as it ended in this process
  // (kept for each project's last run and the ENDED_RUNS_KEPT that ended
  // last); NoSuchRun otherwise.
  RunStatus status(const std::string& run_id) const;
  // The project is gone, and its runs with it from core.db: what this
  // process kept of them goes too.
  void forget_project(const std::string& project_id);
  std::optional<int> queued_position(const std::string& project_id) const;
  // True when a waiting project was taken out of the queue.
  bool cancel_queued(const std::string& project_id);

  // Asks one live run to stop; NoSuchRun "no live run '<id>'" otherwise.
  boost::asio::awaitable<RunStatus> stop(const std::string& run_id);
  // Marks the manager closing, asks every live run to stop, waits for them
  // side by side (each bounded, then cancelled), and stops the timers.
  boost::asio::awaitable<void> shutdown();

  // At start-up: the queue the previous launch left becomes an offer, but
  // for the lines whose run had ended by itself, and the live queue (and
  // its file) starts empty.
  RestoreOffer open_saved_queue();
  // A join watcher: the first client to join starts the offer's clock.
  void note_interface_joined();
  // Ends the offer, queues its entries and shifts the window; answers how
  // many were added. RunError once shutdown has begun.
  boost::asio::awaitable<int> accept_restore();
  // False when no offer stood.
  bool decline_restore();

  // Snapshot providers for the event channel.
  std::vector<events::Event> live_events() const;
  std::vector<events::Event> queue_events() const;

  // The window shift; answers the refusals it met, in order.
  boost::asio::awaitable<Refusals> _pump();
  Json _queue_payload() const;
  void _publish_queue();
  LiveProjects _running_projects() const;
  // One pass of the progress ticker at monotonic time `now`: a
  // "run.progress" for each run whose wire form changed, then the arrivals due.
  void _progress_pass(double now);

  // Handles of the manager's own tasks, for whoever must wait on them.
  const background::TaskHandle& ticker() const { return ticker_; }
  const background::TaskHandle& restore_timer() const { return restore_timer_; }

 private:
  struct Live {
    std::unique_ptr<LiveRun> run;
    background::TaskHandle task;
  };

  RunStatus _launch(const ProjectRef& project, const QueueEntry& entry);
  void _retire(const std::string& project_id, const RunError& error, Refusals& refusals);
  void _note_refusal(const std::string& project_id, const RunError& error);
  bool _project_exists(const std::string& project_id);
  ProjectRef _project(const std::string& project_id);
  std::optional<int> _position_of(const std::string& project_id) const { return queued_position(project_id); }
  std::shared_ptr<Live> _find(const std::string& run_id) const;
  void _forget_live(const std::string& run_id);
  void _refuse_if_held(const ProjectRef& project) const;
  // A run's final status kept as it ended, and the oldest one past the
  // bound let go unless it is its project's last.
  void _keep_ended(const std::string& run_id, const std::string& project_id, const RunStatus& status);
  void _drop_unless_kept(const std::string& run_id);

  // How the saved line's run ended by itself, recorded after the line was
  // written; none when the line is still to be run.
  std::optional<RunResult> _ended_by_itself(const SavedEntry& line);
  void _clear_offer();
  Json _offer_payload() const;
  void _publish_offer();

  boost::asio::awaitable<void> _supervise(std::shared_ptr<Live> live);
  void _start_ticking();
  boost::asio::awaitable<void> _tick();

  void _default_record_start(LiveRun& run, const RunStatus& status, const QueueEntry& entry);
  void _default_record_finish(LiveRun& run, const RunStatus& status);

  boost::asio::any_io_executor loop_;
  RunManagerOptions options_;
  std::unique_ptr<events::Broadcaster> own_events_;
  events::Broadcaster* events_;
  RunNumbers numbers_;
  int max_runs_;
  std::vector<std::shared_ptr<Live>> runs_;  // launch order
  // Runs no longer live whose end sequence still goes on (the cover), so a
  // shutdown waits for them too.
  std::vector<std::shared_ptr<Live>> ending_;
  // Final statuses of the runs named in last_ended_ or in ended_order_.
  std::map<std::string, RunStatus> history_;
  // Project id to the id of its run that ended last in this process.
  std::map<std::string, std::string> last_ended_;
  // The ids of the ENDED_RUNS_KEPT runs that ended last, oldest first.
  std::deque<std::string> ended_order_;
  std::map<std::string, Json> published_;
  background::TaskHandle ticker_;
  RunQueue queue_;
  RestoreOffer offer_;
  background::TaskHandle restore_timer_;
  bool pumping_ = false;
  // The rows a start handed in, for the one pump it makes (see start()).
  std::optional<std::pair<std::string, std::shared_ptr<projects::ProjectRows>>> prepared_;
  bool closing_ = false;
  Json published_queue_;
  // Projects being deleted, once per hold.
  std::shared_ptr<DeletionHold::Held> held_ = std::make_shared<DeletionHold::Held>();
};

namespace detail {
// The scheduler's one logger and clock, shared by the files its members live in.
const std::shared_ptr<spdlog::logger>& manager_log();
double monotonic_seconds();
}  // namespace detail

}  // namespace ks_core::run
