/*
 * Takes projects into the run queue, launches their runs, answers questions about live and ended
 * runs, and records each run's start and end. start() adds an entry and awaits the pump; a launch
 * makes the run, lists it in runs_, marks its entry active, records the start and only then spawns
 * its supervision. Lookups try runs_ first, then the final statuses in history_, which
 * ended_order_ and last_ended_ keep bounded. The database records are copied into plain rows on
 * the loop, then written at once or posted to the lane. The shared state has no lock: it relies on
 * the one event loop, so other work can change it only across a co_await.
 */
#include "ks_core/run/manager.hpp"

#include "ks_sdk/messages.hpp"

#include <algorithm>
#include <chrono>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "ks_core/isotime.hpp"
#include "ks_core/lifetime.hpp"
#include "ks_core/stop_points.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::run {

namespace detail {

// The logger is made on the first call and shared afterwards; initialising a function-local static
// is thread-safe.
const std::shared_ptr<spdlog::logger>& manager_log() {
  static const auto logger = logs::logger("ks_core.run.manager");
  return logger;
}

// Counts from the steady clock's own epoch, so a change of the system time does not move it.
// Values compare only with others from this clock, not with stored timestamps.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace detail

namespace asio = boost::asio;

namespace {

// The first 12 hexadecimal characters of a random version-4 UUID.
std::string new_run_id() {
  // One engine per thread, seeded once on that thread's first call, so successive ids continue a
  // single sequence.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id(12, '0');
  const std::uint64_t bits = random();
  // Each character takes four bits, the lowest first: bits ending in 0x2f give an id that begins
  // "f2". Twelve characters use the low 48 of the 64 bits.
  for (int i = 0; i < 12; ++i) id[i] = HEX[(bits >> (4 * i)) & 0xf];
  return id;
}

}  // namespace

RelayViewer::RelayViewer(asio::any_io_executor loop) : wake_(std::move(loop)) {}

// Dropping the front before the push keeps the queue from growing past WATCH_QUEUE_LIMIT. The
// payload goes in before the cancel, because wait_for tells a wake-up from an outside cancellation
// by finding the queue filled.
void RelayViewer::put(Json payload) {
  if (static_cast<int>(payloads_.size()) >= WATCH_QUEUE_LIMIT) payloads_.pop_front();
  payloads_.push_back(std::move(payload));
  wake_.cancel();
}

Json RelayViewer::take() {
  // The payload is moved out before pop_front destroys its slot. On an empty queue front() is
  // undefined behaviour, so callers check empty() or wait_for first.
  Json payload = std::move(payloads_.front());
  payloads_.pop_front();
  return payload;
}

asio::awaitable<bool> RelayViewer::wait_for(std::chrono::steady_clock::duration wait) {
  // A put made while nobody waits cancels nothing, so a payload already here must be noticed
  // before the timer is armed; otherwise the reader would sleep beside it.
  if (!payloads_.empty()) co_return true;
  // Setting a new expiry cancels a wait already pending on this timer, so a viewer serves one
  // reader at a time: a second would make the first throw operation_aborted while the queue is
  // empty.
  wake_.expires_after(wait);
  auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  // The queue is asked before the error code: a put ends the wait with operation_aborted yet
  // counts as success, and so does a payload that lands just as the time runs out.
  if (!payloads_.empty()) co_return true;
  // Only `put` cancels the timer, and it leaves a payload: a cancellation
  // with nothing waiting came from outside.
  if (ec) throw boost::system::system_error(ec);
  co_return false;
}

// The hold this object already has is let go before it takes over the other's. Without the self
// check, assigning a hold to itself would release it and leave the project free to start.
DeletionHold& DeletionHold::operator=(DeletionHold&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
    other.held_.reset();
    project_id_ = std::move(other.project_id_);
  }
  return *this;
}

// Drops this hold's single entry, at most once: held_ is emptied first, so a second call does
// nothing. When the manager is gone the lock gives null and there is nothing to undo.
void DeletionHold::release() noexcept {
  const auto held = held_.lock();
  held_.reset();
  if (!held) return;
  // Erasing by iterator removes one entry, where erasing by key would remove all of them. With two
  // holds on a project the count goes from 2 to 1 and the project stays refused until the second
  // goes.
  if (auto found = held->find(project_id_); found != held->end()) held->erase(found);
}

// Members are initialised in the order the class declares them: options_ comes first because the
// later ones read it, the argument having been moved from, and own_events_ comes before events_,
// which may point into it.
RunManager::RunManager(asio::any_io_executor loop, RunManagerOptions options)
    : loop_(std::move(loop)),
      options_(std::move(options)),
      own_events_(options_.events ? nullptr : std::make_unique<events::Broadcaster>()),
      events_(options_.events ? options_.events : own_events_.get()),
      max_runs_(options_.max_runs),
      queue_(options_.install_dir / QUEUE_FILE),
      published_queue_(Json{{"queue", Json::array()}}) {
  numbers_.silence_timeout = options_.silence_timeout;
  numbers_.stop_timeout = options_.stop_timeout;
}

asio::awaitable<Placement> RunManager::start(const ProjectRef& project, std::string trigger, bool resume,
                                             std::string asked_by, std::shared_ptr<projects::ProjectRows> rows) {
  // A run started now could outlive the shutdown and the database under it.
  if (closing_) throw RunError("the core is shutting down; project '" + project.name + "' cannot start now");
  _refuse_if_held(project);
  // Runs in ending_ are not counted here, so a project whose last run is only finishing its end
  // sequence is not refused as already running.
  const auto running = _running_projects();
  if (running.count(project.id)) throw RunError("project " + ks_sdk::pytext::repr(project.name) + " is already running");
  if (queue_.contains(project.id))
    throw RunError("project " + ks_sdk::pytext::repr(project.name) + " is already in the queue");
  // Filled inside the block but read after it, once the hold on saves has ended and the queue file
  // can be written.
  Refusals refusals;
  {
    // The entry and its launch reach the file in one save; the launch waits
    // on nothing, and the answer leaves only once the file is written.
    const auto one_save = queue_.hold_saves();
    const bool added = queue_.add(QueueEntry{.project_id = project.id,
                                             .created_at = project.created_at,
                                             .resume = resume,
                                             .trigger = std::move(trigger),
                                             .asked_by = std::move(asked_by)});
    if (added) _clear_offer();
    // The pump launches without a wait: the rows serve only this start's own launch.
    if (rows) prepared_.emplace(project.id, std::move(rows));
    // The rows are dropped however the block is left, also when the pump throws, so a later launch
    // of the project cannot pick up rows read for this start.
    struct Forget {
      RunManager* self;
      ~Forget() { self->prepared_.reset(); }
    } forget{this};
    refusals = co_await _pump();
  }
  // The answer is where the run stood when it was placed, whatever it has
  // done by the time the file is written.
  std::optional<Placement> placed;
  std::optional<RunError> refused;
  // The outcome is sought in order: a live run of the project, else the first refusal the pump met
  // for it, else its place in the queue. Refusals of other projects met in the same pump are
  // passed over.
  for (const auto& live : runs_)
    if (!placed && live->run->project().id == project.id) placed.emplace(project.id, live->run->status());
  for (const auto& [id, error] : refusals)
    if (!placed && !refused && id == project.id) refused = error;
  if (!placed && !refused) placed.emplace(project.id, _position_of(project.id));
  co_await queue_.written();
  // The refusal is thrown only after the file is written, so a refused caller too gets its answer
  // with the queue on disk.
  if (refused) throw *refused;
  co_return std::move(*placed);
}

// Makes and registers the run without suspending. A refusal by the launcher leaves runs_ and the
// queue's active mark untouched, since both change only after it returns.
RunStatus RunManager::_launch(const ProjectRef& project, const QueueEntry& entry) {
  if (!options_.launcher) throw RunError("this run manager was built without a way to launch runs");
  // An entry queued before the deletion began leaves with the refusal.
  _refuse_if_held(project);
  const std::string run_id = new_run_id();
  std::unique_ptr<LiveRun> made = options_.launcher(project, entry, run_id, numbers_);
  auto live = std::make_shared<Live>();
  live->run = std::move(made);
  // Listed before the start is recorded and the task spawned, so that lookups by run id or project
  // already find the run.
  runs_.push_back(live);
  queue_.mark_active(project.id, run_id);
  // Taken before the task exists, so the start record, the RUN_BEGAN event and the returned value
  // all show the same moment.
  const RunStatus status = live->run->status();
  try {
    if (options_.record_start)
      options_.record_start(*live->run, status, entry);
    else
      _default_record_start(*live->run, status, entry);
  } catch (...) {
    // Nothing has suspended since the push, so the last element is still this run. Its task was
    // not spawned yet, so no supervision has to be undone.
    runs_.pop_back();
    throw;
  }
  // Spawned after the start is recorded or posted, so whatever the run writes about itself comes
  // later. The task holds its own share of the Live, which outlasts removal from runs_.
  live->task = background::spawn(loop_, "run-" + live->run->id(), _supervise(live));
  events_->publish(events::RUN_BEGAN, status.to_dict());
  _start_ticking();
  return status;
}

// The new numbers reach only later launches. An empty transfer or overall keeps the present value,
// and stop_timeout is not touched.
void RunManager::retune(int max_runs, double silence_timeout, int journal_limit,
                        std::optional<ks_sdk::transfer::DownloadSettings> transfer, std::optional<int> overall) {
  // Compared before max_runs_ is overwritten. Going from 2 to 4 pumps the queue; going from 4 to 2
  // stops no run here.
  const bool widened = max_runs > max_runs_;
  max_runs_ = max_runs;
  numbers_.silence_timeout = silence_timeout;
  numbers_.journal_limit = journal_limit;
  if (transfer) numbers_.transfer = std::move(*transfer);
  if (overall) numbers_.overall = *overall;
  if (widened && !closing_)
    background::spawn_guarded(loop_, "queue-widened", [this]() -> asio::awaitable<void> { co_await _pump(); },
                              "ks_core.run.manager");
}

std::vector<RunStatus> RunManager::live() const {
  std::vector<RunStatus> out;
  out.reserve(runs_.size());
  for (const auto& live : runs_) out.push_back(live->run->status());
  return out;
}

// The pointer is borrowed from the Live that owns the run, so it must not be kept across a
// suspension, where the run may end and be let go.
LiveRun* RunManager::live_for_project(const std::string& project_id) const {
  for (const auto& live : runs_)
    if (live->run->project().id == project_id) return live->run.get();
  return nullptr;
}

// Tries the live run, then the last one ended in this process, then the stored history if a reader
// was given. The later sources may lack figures that the earlier ones have.
std::optional<RunStatus> RunManager::for_project(const std::string& project_id) const {
  if (const LiveRun* live = live_for_project(project_id)) return live->status();
  if (const auto ended = last_ended_.find(project_id); ended != last_ended_.end())
    if (const auto found = history_.find(ended->second); found != history_.end()) return found->second;
  if (options_.last_from_history) return options_.last_from_history(project_id);
  return std::nullopt;
}

std::shared_ptr<RelayViewer> RunManager::watch(const std::string& run_id) {
  auto live = _find(run_id);
  if (!live) throw NoSuchRun("no live run " + ks_sdk::pytext::repr(run_id));
  auto viewer = std::make_shared<RelayViewer>(loop_);
  live->run->add_viewer(viewer);
  return viewer;
}

// A run that has ended is no error here, unlike in watch and relay: a viewer may well leave after
// its run is over.
void RunManager::unwatch(const std::string& run_id, const std::shared_ptr<RelayViewer>& viewer) {
  if (auto live = _find(run_id)) live->run->remove_viewer(viewer);
}

void RunManager::relay(const std::string& run_id, const Json& payload) {
  auto live = _find(run_id);
  if (!live) throw NoSuchRun("no live run " + ks_sdk::pytext::repr(run_id));
  live->run->relay(payload);
}

// Each call adds one entry, matched by the returned object's release. A caller that discards the
// result ends the hold at once.
DeletionHold RunManager::hold_for_deletion(const std::string& project_id) {
  held_->insert(project_id);
  return DeletionHold(held_, project_id);
}

void RunManager::_refuse_if_held(const ProjectRef& project) const {
  if (being_deleted(project.id))
    throw RunError("project " + ks_sdk::pytext::repr(project.name) + " is being deleted");
}

// The address is derived from each live run's id and compared, so no address table has to be kept
// in step with runs_.
ipc::WorkerSession* RunManager::session_for(const std::string& address) const {
  for (const auto& live : runs_)
    if (ks_sdk::messages::run_address(live->run->id()) == address) return live->run->session_if_open();
  return nullptr;
}

// Returns a share of the Live, so a caller's copy keeps the run alive even if _forget_live removes
// it meanwhile.
std::shared_ptr<RunManager::Live> RunManager::_find(const std::string& run_id) const {
  for (const auto& live : runs_)
    if (live->run->id() == run_id) return live;
  return nullptr;
}

void RunManager::_forget_live(const std::string& run_id) {
  runs_.erase(std::remove_if(runs_.begin(), runs_.end(), [&](const auto& live) { return live->run->id() == run_id; }),
              runs_.end());
}

RunStatus RunManager::status(const std::string& run_id) const {
  if (auto live = _find(run_id)) return live->run->status();
  auto found = history_.find(run_id);
  if (found != history_.end()) return found->second;
  throw NoSuchRun("no run " + ks_sdk::pytext::repr(run_id));
}

// Keeps the final status and trims the rest. history_ thus holds at most ENDED_RUNS_KEPT runs plus
// one last run per project.
void RunManager::_keep_ended(const std::string& run_id, const std::string& project_id, const RunStatus& status) {
  const auto before = last_ended_.find(project_id);
  // Empty when the project had no earlier ended run, or when the same run is reported again; in
  // both cases nothing was displaced.
  const std::optional<std::string> replaced =
      before == last_ended_.end() || before->second == run_id ? std::nullopt : std::optional(before->second);
  history_.insert_or_assign(run_id, status);
  // Must come before the drop below: while last_ended_ still named the earlier run, that run would
  // count as its project's last and be kept.
  last_ended_.insert_or_assign(project_id, run_id);
  // A run reported twice keeps its first place; a second entry would use up room meant for another
  // run.
  if (std::find(ended_order_.begin(), ended_order_.end(), run_id) == ended_order_.end()) ended_order_.push_back(run_id);
  // The project's run before this one is kept now only if it is among the last ended.
  if (replaced) _drop_unless_kept(*replaced);
  while (ended_order_.size() > ENDED_RUNS_KEPT) {
    // Taken out by move because pop_front destroys the element. With 256 kept, the 257th run
    // pushes out the oldest id, whose status still stays if it is its project's last.
    const std::string oldest = std::move(ended_order_.front());
    ended_order_.pop_front();
    _drop_unless_kept(oldest);
  }
}

// A status is erased only when neither ended_order_ nor last_ended_ names the run. Callers
// therefore remove their own reference first.
void RunManager::_drop_unless_kept(const std::string& run_id) {
  const auto found = history_.find(run_id);
  if (found == history_.end()) return;
  if (std::find(ended_order_.begin(), ended_order_.end(), run_id) != ended_order_.end()) return;
  const auto last = last_ended_.find(found->second->project_id);
  if (last != last_ended_.end() && last->second == run_id) return;
  history_.erase(found);
}

void RunManager::forget_project(const std::string& project_id) {
  last_ended_.erase(project_id);
  std::erase_if(history_, [&](const auto& kept) { return kept.second->project_id == project_id; });
  // Runs after the history is cleared, because ids are judged by whether their status is still
  // there. That works since every id in ended_order_ has an entry in history_.
  std::erase_if(ended_order_, [&](const std::string& run_id) { return !history_.contains(run_id); });
}

LiveProjects RunManager::_running_projects() const {
  LiveProjects out;
  for (const auto& live : runs_) out.insert(live->run->project().id);
  return out;
}

std::optional<int> RunManager::queued_position(const std::string& project_id) const {
  return queue_.position_of(project_id, _running_projects());
}

namespace {

// What a run's start writes to core.db: its row and its journal line, in one
// commit.
struct StartRow {
  // The row owns its strings, since on the lane it is written after the call that filled it has
  // returned.
  std::string run_id;
  std::string project_id;
  std::optional<std::string> plugin_id;
  std::string trigger;
  bool resumed = false;
  std::string started_at;
  std::string at;
};

void write_start(storage::Connection& db, const StartRow& start) {
  storage::Transaction transaction(db);
  auto row = db.prepare(
      "INSERT INTO run (id, project_id, plugin_id, \"trigger\", resumed, started_at) VALUES (?, ?, ?, ?, ?, ?)");
  row.bind(1, start.run_id);
  row.bind(2, start.project_id);
  if (start.plugin_id)
    row.bind(3, *start.plugin_id);
  else
    row.bind(3);
  row.bind(4, start.trigger);
  row.bind(5, start.resumed ? 1 : 0);
  row.bind(6, start.started_at);
  row.exec();
  auto line = db.prepare("INSERT INTO core_journal (at, project_id, key, params) VALUES (?, ?, ?, ?)");
  line.bind(1, start.at);
  line.bind(2, start.project_id);
  line.bind(3, std::string(RUN_STARTED));
  line.bind(4, ks_sdk::write_json(Json{{"run", start.run_id}, {"trigger", start.trigger}}));
  line.exec();
  transaction.commit();
}

}  // namespace

// Without a database or a lane nothing is recorded; with both, the lane is used. The timestamp is
// taken here, so a write that waits on the lane still carries the time of the call.
void RunManager::_default_record_start(LiveRun& run, const RunStatus& status, const QueueEntry& entry) {
  if (options_.core_db == nullptr && options_.lane == nullptr) return;
  StartRow start{.run_id = run.id(),
                 .project_id = run.project().id,
                 .plugin_id = status->plugin_id,
                 .trigger = entry.trigger,
                 .resumed = status->resumed,
                 .started_at = status->started_at,
                 .at = isotime::now_utc()};
  if (options_.lane == nullptr) {
    write_start(*options_.core_db, start);
    return;
  }
  // On the lane, ahead of everything the run notes of itself and of its
  // end; the loop never waits on core.db's lock for it.
  const std::string what = "recording the start of run " + start.run_id;
  // The label is built before start is moved into the job. The job passes the row by const
  // reference, so running it again writes the same values.
  options_.lane->post(what, [start = std::move(start)](storage::Connection& db) { write_start(db, start); });
}

namespace {

// What a run's end writes to core.db, taken from its final status.
struct EndRow {
  std::string finished_at;
  std::string run_id;
  std::string project_id;
  std::optional<std::string> result;
  std::optional<std::string> error_key;
  std::string params;
  std::optional<bool> resumable;
  bool stopped = false;
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// The run's row ended, its journal line and its files added to the lifetime
// totals, in one commit: a kill leaves either all of them or the run
// unfinished, whose tally the next start adds.
void write_end(storage::Connection& db, const EndRow& end) {
  storage::Transaction transaction(db);
  // The finished_at condition lets a run be ended once: a row that already has an end keeps its
  // result and matches no update.
  auto row = db.prepare(
      "UPDATE run SET finished_at = ?, result = ?, error_key = ?, params = ?, resumable = ? WHERE id = ? "
      "AND finished_at IS NULL");
  row.bind(1, end.finished_at);
  if (end.result)
    row.bind(2, *end.result);
  else
    row.bind(2);
  if (end.error_key)
    row.bind(3, *end.error_key);
  else
    row.bind(3);
  row.bind(4, end.params);
  if (end.resumable)
    row.bind(5, *end.resumable ? 1 : 0);
  else
    row.bind(5);
  row.bind(6, end.run_id);
  // exec's count tells whether this call ended the row. The journal line is written either way;
  // only the lifetime totals depend on it.
  const bool ended = row.exec() > 0;
  auto line = db.prepare("INSERT INTO core_journal (at, project_id, key, params) VALUES (?, ?, ?, ?)");
  line.bind(1, end.finished_at);
  line.bind(2, end.project_id);
  line.bind(3, std::string(end.stopped ? RUN_STOPPED : RUN_FINISHED));
  line.bind(4, ks_sdk::write_json(Json{{"run", end.run_id},
                                       {"result", end.result ? Json(*end.result) : Json(nullptr)}}));
  line.exec();
  // Only the end that finished the row adds: a run ended already (by the
  // next start, after a kill) was counted then.
  if (ended) lifetime::add_to(db, std::max<std::int64_t>(0, end.files), std::max<std::int64_t>(0, end.bytes));
  transaction.commit();
  stop_point("run-end:committed");
}

}  // namespace

void RunManager::_default_record_finish(LiveRun& run, const RunStatus& status) {
  if (options_.core_db == nullptr && options_.lane == nullptr) {
    // Used only without a database. Otherwise write_end adds the totals in its own commit, and
    // calling this as well would count the run twice.
    if (options_.note_downloaded) options_.note_downloaded(status->landed, status->bytes_done);
    return;
  }
  // Everything is copied out of the run and its status here, so the posted job does not touch the
  // run, which may be gone by then. Missing error params are stored as an empty JSON object.
  EndRow end{.finished_at = isotime::now_utc(),
             .run_id = run.id(),
             .project_id = run.project().id,
             .result = status->result ? std::optional(std::string(to_text(*status->result))) : std::nullopt,
             .error_key = status->error_key,
             .params = ks_sdk::write_json(status->error_params.value_or(Json::object())),
             .resumable = status->resumable,
             .stopped = status->result == RunResult::STOPPED,
             // The lifetime totals take what this run landed, never the project's whole count.
             .files = status->landed,
             .bytes = status->bytes_done};
  if (options_.lane == nullptr) {
    write_end(*options_.core_db, end);
    return;
  }
  // Nothing of the end sequence waits for it; a write that fails for a lock
  // or the disk is tried again, so a run that ended is never left to read
  // as crashed.
  const std::string what = "recording the end of run " + end.run_id;
  options_.lane->post(what, [end = std::move(end)](storage::Connection& db) { write_end(db, end); });
}

}  // namespace ks_core::run
