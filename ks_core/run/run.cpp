#include "ks_core/run/run.hpp"

#include "ks_core/ledger/ledger.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "ks_core/background/json_aside.hpp"
#include "ks_core/background/unstopped.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/cleanup/cleanup.hpp"
#include "ks_core/isotime.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/messaging/methods.hpp"
#include "ks_core/run/launch.hpp"
#include "ks_core/stop_points.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_sdk/context.hpp"
#include "ks_sdk/messages.hpp"
#include "ks_sdk/protocol.hpp"
#include "ks_sdk/pytext.hpp"
#include "ks_sdk/transfer/pump.hpp"

namespace ks_core::run {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace messages = ks_sdk::messages;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

const char* const RUN_LOGGER = "ks_core.run.manager";

auto log() { return logs::logger(RUN_LOGGER); }

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Bytes a second that no link carries (800 Gbit/s): a worker's figure past
// what the run could fetch at this pace since it began is none.
constexpr double FASTEST_LINK = 100.0 * 1024 * 1024 * 1024;

// Python's truth of a JSON value.
bool truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

// str() of a JSON value as a plugin's Python would see it.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return ks_sdk::pytext::repr(value.get<double>());
  return value.dump();
}

ledger::Identity identity_of(const ks_sdk::transfer::FileMark& mark) {
  return ledger::Identity{mark.device, mark.inode, mark.born};
}

std::string text_at(const Json& frame, const char* key) {
  const auto it = frame.find(key);
  return it == frame.end() ? "None" : text_of(*it);
}

// A whole number from a JSON value: numbers cut toward zero, decimal texts,
// booleans; none for anything else.
std::optional<std::int64_t> optional_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (!std::isfinite(v) || std::fabs(v) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(v));
  }
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    const auto first = text.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t\n\r\f\v") - first + 1);
    std::size_t at = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (at == text.size()) return std::nullopt;
    for (std::size_t i = at; i < text.size(); ++i)
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
    try {
      return std::stoll(text);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Which way a whole number lies past what 64 bits hold: +1 or -1, or 0 for
// any value that is no such number.
int beyond_64_bits(const Json& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value.is_number_float()) {
    const double v = value.get<double>();
    if (std::isfinite(v) && std::fabs(v) > 9.2e18) return v > 0 ? 1 : -1;
    return 0;
  }
  // Digits that did not read as a number are too many for 64 bits.
  if (!value.is_string() || optional_int(value)) return 0;
  const std::string text = ks_sdk::pytext::strip(value.get_ref<const std::string&>());
  const std::size_t at = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (text.size() == at || text.find_first_not_of("0123456789", at) != std::string::npos) return 0;
  return text[0] == '-' ? -1 : 1;
}

// A worker's "limit": its number, or the refusal a Python int() would give.
// A number past 64 bits is as far out of range as the farthest they hold:
// Python's int() takes it whole, and the page clamps it like any other.
std::int64_t limit_of(const Json& params, std::int64_t fallback) {
  const auto it = params.find("limit");
  if (it == params.end()) return fallback;
  if (const int side = beyond_64_bits(*it))
    return side > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  if (it->is_string() || it->is_number() || it->is_boolean()) {
    if (auto value = optional_int(*it)) return *value;
  }
  if (it->is_string())
    throw std::invalid_argument("invalid literal for int() with base 10: " + ks_sdk::pytext::repr(it->get<std::string>()));
  throw std::invalid_argument("int() argument must be a string, a bytes-like object or a real number, not '" +
                              std::string(it->is_null() ? "NoneType" : it->is_array() ? "list" : "dict") + "'");
}

std::optional<std::string> optional_text(const Json& params, const char* key) {
  const auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  return text_of(*it);
}

std::optional<std::vector<std::string>> optional_texts(const Json& params, const char* key) {
  const auto it = params.find(key);
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw std::invalid_argument(std::string(key) + " must be a list");
  std::vector<std::string> out;
  for (const auto& value : *it) out.push_back(text_of(value));
  return out;
}

// The journal line a failed outcome asks for: its error key with its
// parameters (an empty object unless they are one); none for any other
// outcome, or one without an error key.
std::optional<std::pair<std::string, Json>> failure_line(const Json& outcome) {
  const auto said = outcome.find("result");
  if (said == outcome.end() || text_of(*said) != "failed") return std::nullopt;
  const auto key = outcome.find("error_key");
  if (key == outcome.end() || key->is_null()) return std::nullopt;
  std::string error_key = text_of(*key);
  if (error_key.empty()) return std::nullopt;
  const auto params = outcome.find("params");
  Json shown = params != outcome.end() && params->is_object() ? *params : Json::object();
  return std::make_pair(std::move(error_key), std::move(shown));
}

// The records of a state frame that can join a batch; none for any other
// frame, which is handled on its own.
Json* records_of(Json& frame) {
  try {
    if (messages::class_of(frame) != messages::STATE) return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
  const auto it = frame.find("records");
  return it != frame.end() && it->is_array() ? &*it : nullptr;
}

// The method of a worker's question about files. The ledger alone answers
// it, and its entries are made by such questions, in the order they come:
// the records read before one only confirm entries made already (a link
// never replaces a file, so one landed unentered is never taken), so it
// may be answered before they are handled.
std::optional<std::string_view> files_question(const Json& frame) {
  try {
    if (messages::class_of(frame) != messages::RPC) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto method = frame.find("method");
  if (method == frame.end() || !method->is_string()) return std::nullopt;
  const std::string& name = method->get_ref<const std::string&>();
  if (!name.starts_with("files.")) return std::nullopt;
  return std::string_view(name);
}

// Whether `frame` is such a question answered from memory alone: it is
// answered as soon as it is read, the records before it still gathering,
// so that a worker about to name a round of files never waits for a batch
// of records to land first. Every one of them but "files.begin", whose
// entry is written to disk before it is answered.
bool answered_at_once(const Json& frame) {
  const auto method = files_question(frame);
  return method && *method != "files.begin";
}

// Whether records from `from` on end a stretch of the run: what follows
// them may be a while coming, or never come.
bool ends_a_stretch(const std::vector<Json>& records, std::size_t from) {
  for (std::size_t i = from; i < records.size(); ++i) {
    if (!records[i].is_object()) continue;
    const auto kind = records[i].find("kind");
    if (kind == records[i].end() || !kind->is_string()) continue;
    const std::string& name = kind->get_ref<const std::string&>();
    if (name == "outcome" || name == "checkpoint") return true;
  }
  return false;
}

// The sum of two byte figures, neither below 0, held at the largest figure
// rather than wrapped: a worker may report anything up to it.
std::int64_t added(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

// Sets off its timer when it goes, however the coroutine holding it ends.
struct GoesOff {
  asio::steady_timer& timer;
  ~GoesOff() { timer.expires_at(asio::steady_timer::time_point::min()); }
};

// Says a count is on the database thread for as long as it lives.
class Counting {
 public:
  Counting(bool& flag, bool on) : flag_(flag), on_(on) {
    if (on_) flag_ = true;
  }
  Counting(const Counting&) = delete;
  Counting& operator=(const Counting&) = delete;
  ~Counting() {
    if (on_) flag_ = false;
  }

 private:
  bool& flag_;
  bool on_;
};

// A batch of records gathered from the frames waiting in the pipe lands in
// about this long at most, and holds this many records at least and at most.
constexpr double BATCH_BUDGET = 0.03;
// How long a batch waits for the worker's next record frames. A commit's
// cost is mostly the pages it writes, and records that follow one another
// touch the same few pages of each index (the newest rows, keys near each
// other): a batch of several frames writes each of those pages once, not
// once a frame. Short beside the worker's own half second per frame, and it
// holds nothing: the loop runs meanwhile and no transaction is open.
constexpr double GATHER = 0.04;
constexpr std::size_t MIN_BATCH = 200;
// Frames read while a batch is written, at most, and their bytes on the
// wire (a frame parsed takes many times those): past them the worker waits
// for the pipe, as it does while nothing reads it.
constexpr std::size_t READ_AHEAD = 64;
constexpr std::size_t READ_AHEAD_BYTES = 1 << 20;
constexpr std::size_t MAX_BATCH = 20000;

}  // namespace

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Run::on_books(F call) {
  return background::run_blocking(books_->get_executor(), std::move(call));
}

template <class F>
asio::awaitable<std::invoke_result_t<F&>> Run::on_books_reading(F call, ProjectRegistry& registry) {
  // Wrapped: the operator would splice a tuple's members into its own.
  struct Value {
    std::invoke_result_t<F&> value;
  };
  asio::steady_timer written(loop_, asio::steady_timer::time_point::max());
  // Every awaitable named, none a temporary inside a co_await: this
  // compiler's coroutines destroy such temporaries wrongly.
  const auto write = [&]() -> asio::awaitable<Value> {
    const GoesOff done{written};
    auto books = on_books(std::move(call));
    auto value = co_await std::move(books);
    co_return Value{std::move(value)};
  };
  auto both = write() && read_while_written(written, registry);
  try {
    Value done = co_await std::move(both);
    co_return std::move(done.value);
  } catch (const asio::multiple_exceptions& failed) {
    // The write's failure is the one to tell: the reader's follows from it.
    std::rethrow_exception(failed.first_exception());
  }
}

Run::Run(asio::any_io_executor loop, RunSetup setup)
    : loop_(std::move(loop)),
      setup_(std::move(setup)),
      started_at_(isotime::now_utc()),
      stop_signal_(std::make_unique<asio::steady_timer>(loop_, asio::steady_timer::time_point::max())),
      began_(monotonic_now()) {}

Run::~Run() = default;

void Run::fail(std::string error_key, Json error_params) {
  result_ = RunResult::FAILED;
  error_key_ = std::move(error_key);
  error_params_ = std::move(error_params);
}

// ---------------------------------------------------------------------------
// The life of the run

asio::awaitable<void> Run::execute() {
  const fs::path& destination = setup_.destination;
  std::error_code probe;
  const bool existed = fs::exists(destination, probe);
  if (!existed && destination_is_stranded(destination, setup_.paths))
    throw RunError("the folder holding " + destination.string() + " is not there either",
                   std::string(DESTINATION_UNREACHABLE), Json{{"path", destination.string()}});
  fs::create_directories(destination);
  if (!existed && setup_.folder_created) setup_.folder_created();

  plugins::HarnessOptions options;
  options.address = messages::run_address(setup_.id);
  options.silence_timeout = setup_.numbers.silence_timeout;
  options.engines = setup_.engines;
  options.program = setup_.program;
  options.handshake_timeout = setup_.handshake_timeout;
  options.grace = setup_.grace;
  options.log_sink = ipc::worker_sink(setup_.id);
  harness_ = std::make_unique<plugins::WorkerHarness>(plugins::WorkerPlugin::of(setup_.plugin->manifest), options);
  // The worker's interpreter takes longer to start than the project's
  // database to open and its files to be reconciled: it starts now, and is
  // told to begin only once both are done.
  harness_->launch(loop_);

  const fs::path project_dir = setup_.paths.project_dir(setup_.project.id);
  // The connection and registry are opened, used and closed on the run's
  // database thread, and closed whichever step fails.
  books_ = std::make_unique<asio::thread_pool>(1);
  std::exception_ptr failure;
  try {
    bool holds_items = true;
    const auto open = [this, &project_dir, &destination, &holds_items] {
      // What a worker of the project killed inside a session left goes
      // before the next one begins.
      cleanup::sweep_session_files(project_dir / "plugins");
      db_ = std::make_unique<storage::Connection>(storage::project_db::open_project_db(project_dir));
      registry_ = std::make_unique<ProjectRegistry>(*db_, setup_.plugin->id(), destination, RegistryClock{},
                                                    setup_.box.get());
      registry_->keep_out(setup_.paths.own_folders());
      registry_->trim_journal(setup_.numbers.journal_limit);
      registry_->begin_run();
      registry_->open_tally(setup_.id);
      holds_items = registry_->holds_items();
    };
    co_await on_books(open);
    // A project's first run finds nothing to reconcile, and the worker, ready
    // by now, would wait for the second connection reconcile opens.
    Json reconciled = {{"stranded", 0}, {"forgotten", 0}};
    if (holds_items) reconciled = co_await registry_->reconcile(destination, setup_.pool ? setup_.pool : loop_);
    if (setup_.stranded > 0)
      reconciled["stranded"] = reconciled.value("stranded", std::int64_t{0}) + setup_.stranded;
    const auto settle = [this, &reconciled] {
      if (reconciled.value("stranded", 0) != 0 || reconciled.value("forgotten", 0) != 0)
        registry_->journal(std::string(RECONCILED), reconciled, "core");
      return registry_->counts();
    };
    counts_ = co_await on_books(settle);
    if (setup_.stranded_told) {
      try {
        setup_.stranded_told();
      } catch (const std::exception& e) {
        // Told again by the next run, rather than this one failing.
        log()->warn("run {}: the rows it told of stay held: {}", setup_.id, e.what());
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    tell_lost_relays();
    try {
      co_await harness_->abandon();
    } catch (const std::exception& e) {
      log()->warn("run {}: ending the worker it no longer needs failed: {}", setup_.id, e.what());
    }
    co_await close_books();
    std::rethrow_exception(failure);
  }
  ProjectRegistry& registry = *registry_;

  try {
    co_await harness_->enter();
    // Made before the session counts as open: a stop asked meanwhile finds
    // it as one asked while the worker was still coming up.
    std::string start;
    if (!stop_asked_) {
      auto making = start_frame();
      start = co_await std::move(making);
    }
    session_open_ = true;
    if (!stop_asked_) {
      state_ = RunState::RUNNING;
      // A worker gone already is seen by the frame loop, which takes
      // whatever it sent first.
      if (!session().send_encoded_if_there(std::move(start)))
        log()->info("run {}: the worker left before its start reached it", setup_.id);
      say_how_many_are_watching();
      pass_kept_relays();
      auto enforcer = background::spawn(loop_, "run-stop-" + setup_.id, enforce_stop());
      auto counter = background::spawn(loop_, "run-counts-" + setup_.id, count_when_quiet(registry));
      std::exception_ptr pumped;
      try {
        co_await pump_worker(registry);
      } catch (...) {
        pumped = std::current_exception();
      }
      enforcer->cancel();
      counter->cancel();
      co_await enforcer->join();
      co_await counter->join();
      if (pumped) std::rethrow_exception(pumped);
      if (enforcer->end() == background::Task::End::failed) std::rethrow_exception(enforcer->failure());
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The closing steps, however the run went. The worker's exit is awaited
  // beside the tidying, which reads and writes only the books: a worker
  // ends its output before its process is torn down.
  bool worker_gone = !session_open_;
  const auto leave = [this, &worker_gone]() -> asio::awaitable<void> {
    if (!session_open_) co_return;
    const pid_t pid = harness_->session().pid();
    try {
      const auto status = co_await harness_->leave();
      worker_gone = true;
      // A person looking into a crash finds the worker's own end here:
      // a signal, or an exit before the worker told how the run went.
      if (status && *status < 0) {
        const int signal = -*status;
        const char* name = ::sigabbrev_np(signal);
        log()->warn("run {}: its worker (pid {}) was ended by signal {}{}", setup_.id, pid, signal,
                    name ? std::string(" (SIG") + name + ")" : std::string());
      } else if (status && !worker_spoke_ && (*status > 0 || result_ == RunResult::CRASHED)) {
        log()->warn("run {}: its worker (pid {}) exited with status {} before it told the outcome", setup_.id, pid,
                    *status);
      }
    } catch (const std::exception& e) {
      log()->warn("run {}: closing the worker failed: {}", setup_.id, e.what());
    }
    session_open_ = false;
  };
  const auto tidy = [this, &registry, &failure]() -> asio::awaitable<void> {
    try {
      counts_ = co_await tidy_up(registry);
    } catch (const std::exception& e) {
      log()->error("run {}: tidying its items failed: {}", setup_.id, e.what());
      if (!failure) failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();  // a cancellation, passed on
    }
  };
  tell_lost_relays();
  settle_result();
  co_await (leave() && tidy());
  // A run that completed was told of every file it named; one cut short
  // may have named some it never told landed. Their entries are kept once
  // the worker is gone: only then has every file it was to name its name.
  if (result_ != RunResult::COMPLETED && setup_.ledger != nullptr) {
    const auto keep = [files = setup_.ledger, project = setup_.project.id, worker_gone] {
      files->keep_unlanded(project, worker_gone);
    };
    try {
      co_await on_books(keep);
    } catch (...) {
      keep();
    }
  }
  // The database stays open: the end sequence closes it once the run's end
  // has been told.
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> Run::close_books() {
  if (!books_) co_return;
  const auto release = [this] {
    registry_.reset();
    db_.reset();
  };
  std::exception_ptr cut;
  try {
    co_await on_books(release);
  } catch (...) {
    cut = std::current_exception();
  }
  // Only a hop that never ran leaves them open; they close here then.
  release();
  if (cut) std::rethrow_exception(cut);
}

asio::awaitable<std::string> Run::start_frame() {
  // Entered, not yet counted as open (see the caller).
  auto& s = harness_->session();
  auto make = [this, &s] {
    plugins::StartArgs args;
    args.run_id = setup_.id;
    args.project_dir = setup_.paths.project_dir(setup_.project.id);
    args.destination_root = setup_.destination;
    args.core_folders = setup_.paths.own_folders();
    args.sources = setup_.sources;
    auto [settings, sections] =
        setup_.open_settings ? setup_.open_settings() : std::make_pair(setup_.settings, setup_.section_settings);
    args.settings = settings.is_object() ? std::move(settings) : Json::object();
    args.section_settings = sections.is_object() ? std::move(sections) : Json::object();
    args.transfer = ks_sdk::transfer::transfer_for_start(setup_.numbers.transfer, setup_.numbers.overall);
    Json hosts = Json::array();
    for (const auto& host : setup_.plugin->manifest.hosts)
      hosts.push_back(Json{{"mask", host.mask}, {"connections", host.connections}, {"min_interval", host.min_interval}});
    args.hosts = std::move(hosts);
    args.resume = setup_.resumed;
    args.locale = "en";
    args.home_dir = setup_.paths.home_dir(setup_.plugin->id());
    args.catalog_dir = setup_.paths.catalog_dir(setup_.plugin->id());
    return s.encoded_control("start", plugins::start_fields(args, setup_.plugin->id()));
  };
  if (!setup_.open_settings) co_return make();
  co_return co_await background::run_blocking(background::body_pool(), std::move(make));
}

void Run::settle_result() {
  if (stop_asked_ && (!result_ || *result_ == RunResult::COMPLETED)) {
    result_ = RunResult::STOPPED;
  } else if (result_) {
  } else if (!worker_spoke_) {
    result_ = RunResult::CRASHED;
    error_key_ = std::string(WORKER_CRASHED);
  } else {
    result_ = RunResult::COMPLETED;
  }
}

asio::awaitable<Counts> Run::tidy_up(ProjectRegistry& registry) {
  const bool completed = result_ == RunResult::COMPLETED;
  // The card's tally is read here too: on the loop, its passes over every
  // row of a large project would hold everything else up.
  const auto tidy = [this, &registry, completed] {
    if (completed) {
      const auto failed = registry.give_up_on_unresolved();
      if (failed != 0) registry.journal(std::string(UNRESOLVED), Json{{"count", failed}}, "run");
    } else {
      registry.release_in_flight();
    }
    registry.settle_tally();
    std::optional<FileTally> tally;
    if (setup_.tally_files) tally = setup_.tally_files(registry);
    return std::make_pair(registry.counts(), std::move(tally));
  };
  auto [counts, tally] = co_await on_books(tidy);
  tally_ = std::move(tally);
  co_return counts;
}

// ---------------------------------------------------------------------------
// Stop, kill and silence

asio::awaitable<void> Run::request_stop() {
  if (state_ != RunState::STARTING && state_ != RunState::RUNNING) co_return;
  state_ = RunState::STOPPING;
  stop_asked_ = true;
  stop_signal_->cancel();
  if (auto* s = session_if_open()) {
    try {
      s->send_control("stop");
    } catch (const std::exception& e) {
      log()->info("run {}: the worker did not take the stop: {}", setup_.id, e.what());
    }
  }
  co_return;
}

asio::awaitable<void> Run::enforce_stop() {
  while (!stop_asked_) {
    boost::system::error_code ignored;
    co_await stop_signal_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // A cancellation of this task surfaces at the next suspension.
    co_await background::sleep_for(std::chrono::milliseconds(0));
  }
  co_await background::sleep_for(std::chrono::duration_cast<background::Duration>(
      std::chrono::duration<double>(setup_.numbers.stop_timeout)));
  if (auto* s = session_if_open(); s != nullptr && !s->exit_status()) {
    log()->warn("run {}: the worker was still there {}s after a stop; ending it", setup_.id,
                ks_sdk::pytext::repr(setup_.numbers.stop_timeout));
    co_await s->force_kill();
  }
}

asio::awaitable<void> Run::fall_silent(ProjectRegistry& registry) {
  log()->warn("run {}: the worker said nothing for {}s", setup_.id, setup_.numbers.silence_timeout);
  const Json params = {{"seconds", setup_.numbers.silence_timeout}};
  const auto write = [&registry, &params] { registry.journal(std::string(WORKER_SILENT), params, "core"); };
  co_await on_books(write);
  fail(std::string(WORKER_SILENT), params);
}

asio::awaitable<void> Run::pump_worker(ProjectRegistry& registry) {
  for (;;) {
    std::optional<Json> frame;
    bool silent = false;
    try {
      frame = co_await next_frame();
    } catch (const ipc::WorkerSilent&) {
      silent = true;
    }
    if (silent) {
      co_await fall_silent(registry);
      co_return;
    }
    // Any other failure to read a frame (a length over the limit, a body
    // that is not JSON) leaves the loop: where the next frame begins is
    // unknown, and the unread one may have carried records.
    if (!frame) co_return;
    Json* first = records_of(*frame);
    if (first == nullptr) {
      co_await handle(*frame, registry);
      co_await refresh_counts(registry, true);
      continue;
    }
    // The record frames the pipe holds already, and those that follow within
    // GATHER, land in one transaction, as many as land in about
    // BATCH_BUDGET, so that a landed file is counted soon; the loop gets a
    // turn between batches, so the ticker and the event stream keep their
    // beat. A frame that ends a stretch of the run (its outcome, a
    // checkpoint) or anything but records is not waited past.
    std::vector<Json> records(std::make_move_iterator(first->begin()), std::make_move_iterator(first->end()));
    // Where each frame's records end: the batch means what the frames meant.
    std::vector<std::size_t> ends{records.size()};
    const std::size_t limit = batch_limit_ == 0 ? MIN_BATCH : batch_limit_;
    const double gather_until = detail::monotonic_seconds() + GATHER;
    bool closing = ends_a_stretch(records, 0);
    bool ended = false;
    std::exception_ptr broken;  // the frames read before it still land
    while (records.size() < limit) {
      bool coming = frame_ready();
      if (!coming && !closing) coming = co_await session().frame_within(gather_until - detail::monotonic_seconds());
      if (!coming) break;
      // Whatever fails here (a frame that cannot be read, a question that
      // cannot be answered) ends the run only once the records gathered
      // before it have landed.
      std::optional<Json> next;
      try {
        next = co_await next_frame();
        if (next && answered_at_once(*next)) {
          co_await answer(*next, registry);
          continue;
        }
      } catch (const ipc::WorkerSilent&) {
        silent = true;
        break;
      } catch (const background::Cancelled&) {
        throw;
      } catch (...) {
        broken = std::current_exception();
        break;
      }
      if (!next) {
        ended = true;
        break;
      }
      Json* more = records_of(*next);
      if (more == nullptr) {
        // Handled right after the batch, before anything read meanwhile.
        read_ahead_.emplace_front(std::move(*next), 0);
        break;
      }
      const std::size_t from = records.size();
      records.insert(records.end(), std::make_move_iterator(more->begin()), std::make_move_iterator(more->end()));
      ends.push_back(records.size());
      closing = closing || ends_a_stretch(records, from);
    }
    co_await handle_records(records, ends, registry);
    if (broken) std::rethrow_exception(broken);
    if (silent) {
      co_await fall_silent(registry);
      co_return;
    }
    if (ended) co_return;
    co_await asio::post(loop_, asio::use_awaitable);
  }
}

asio::awaitable<std::optional<Json>> Run::next_frame() {
  if (!read_ahead_.empty()) {
    Json frame = std::move(read_ahead_.front().first);
    read_ahead_.pop_front();
    co_return frame;
  }
  if (ahead_failure_) std::rethrow_exception(std::exchange(ahead_failure_, nullptr));
  if (ahead_ended_) co_return std::nullopt;
  co_return co_await session().receive(setup_.numbers.silence_timeout);
}

bool Run::frame_ready() {
  return !read_ahead_.empty() || ahead_failure_ || ahead_ended_ || session().frame_waiting();
}

asio::awaitable<void> Run::read_while_written(asio::steady_timer& written, ProjectRegistry& registry) {
  auto& s = session();
  // Every question about files is answered here, "files.begin" too: its
  // entry's write waits on no batch. The ones the pump holds already go
  // first, in the order they came.
  for (auto it = read_ahead_.begin(); it != read_ahead_.end();) {
    if (!files_question(it->first)) {
      ++it;
      continue;
    }
    const Json question = std::move(it->first);
    it = read_ahead_.erase(it);
    try {
      co_await answer(question, registry);
    } catch (...) {
      // Met by the pump where the frame stood, as if it had read it.
      read_ahead_.erase(it, read_ahead_.end());
      ahead_failure_ = std::current_exception();
      co_return;
    }
  }
  // Then the pipe, the rest kept for the pump.
  const auto room = [this] {
    std::size_t bytes = 0;
    for (const auto& kept : read_ahead_) bytes += kept.second;
    return read_ahead_.size() < READ_AHEAD && bytes < READ_AHEAD_BYTES;
  };
  while (room() && !ahead_failure_ && !ahead_ended_) {
    if (!co_await s.frame_before(written)) co_return;
    std::optional<Json> next;
    try {
      next = co_await s.receive(setup_.numbers.silence_timeout);
      if (next && files_question(*next)) {
        co_await answer(*next, registry);
        continue;
      }
    } catch (...) {
      // Met by the pump where the frame stood, as if it had read it.
      ahead_failure_ = std::current_exception();
      co_return;
    }
    if (!next) {
      ahead_ended_ = true;
      co_return;
    }
    read_ahead_.emplace_back(std::move(*next), s.last_frame_bytes());
  }
}

// ---------------------------------------------------------------------------
// Frames

asio::awaitable<void> Run::handle(const Json& frame, ProjectRegistry& registry) {
  std::string_view kind;
  try {
    kind = messages::class_of(frame);
  } catch (const std::exception&) {
    ++dropped_;
    log()->warn("run {}: unreadable frame from the worker", setup_.id);
    co_return;
  }
  if (kind == messages::STATE) {
    co_await handle_state(frame, registry);
  } else if (kind == messages::RELAY) {
    handle_relay(frame);
  } else if (kind == messages::PROGRESS) {
    try {
      handle_progress(frame);
    } catch (const std::exception& e) {
      ++dropped_;
      log()->warn("run {}: a malformed progress frame was dropped: {}", setup_.id, e.what());
    }
  } else if (kind == messages::LOG) {
    bool malformed = false;
    try {
      co_await handle_log(frame, registry);
    } catch (const std::exception& e) {
      malformed = true;
      log()->warn("run {}: a malformed log frame was dropped: {}", setup_.id, e.what());
    }
    if (malformed) ++dropped_;
  } else if (kind == messages::RPC) {
    co_await answer(frame, registry);
  }
}

asio::awaitable<void> Run::handle_state(const Json& frame, ProjectRegistry& registry) {
  const auto it = frame.find("records");
  if (it != frame.end() && !it->is_array())
    throw RunError("run " + setup_.id + ": a state frame's records are not a list");
  const std::vector<Json> none;
  const std::vector<Json>& records = it == frame.end() ? none : it->get_ref<const Json::array_t&>();
  const std::vector<std::size_t> ends{records.size()};
  co_await handle_records(records, ends, registry);
}

namespace {

// What the database thread hands back of one batch.
struct Landing {
  Applied applied;
  double took = 0.0;
  std::optional<Counts> counts;
  double counted_at = 0.0;
  double counting_took = 0.0;
};

}  // namespace

asio::awaitable<void> Run::handle_records(const std::vector<Json>& records, const std::vector<std::size_t>& ends,
                                          ProjectRegistry& registry) {
  const bool count = !counting_ && detail::monotonic_seconds() >= counts_due_;
  // What the partials held when this run took them up, as the batch
  // leaves: the batch counts its files without those bytes, and writes
  // the count with them.
  const std::unordered_map<std::string, std::int64_t> kept = resumed_from_;
  const TallyTerms terms{&kept, std::exchange(taken_back_, 0)};
  // The rows, the look at each landed file (inside the destination: the
  // registry lands no path that leaves it) and the counts, all on the
  // database thread in one turn. A failed outcome's journal line lands
  // with its frame, where the frame alone would have put it.
  // The ledger hears of each landed file there too, in one turn for the
  // batch, and has it written before the rows commit: a kill between the
  // two then leaves an entry naming the item's file at its name, which the
  // item's next run takes back, never a file its rows call done that the
  // ledger holds for nobody's (kept by a deletion, taken by another record).
  const BeforeCommit enter_landed = [files = setup_.ledger, &project = setup_.project.id](const Applied& applied) {
    if (files == nullptr || applied.landed.empty()) return;
    std::vector<ledger::FileLedger::Landed> landed;
    landed.reserve(applied.landed.size());
    for (std::size_t i = 0; i < applied.landed.size() && i < applied.marks.size(); ++i)
      landed.push_back({applied.landed[i].first, applied.found[i].first.string(), identity_of(applied.marks[i]),
                        applied.found[i].second});
    files->landed(project, landed);
    files->flush();
  };
  const auto land = [&records, &ends, &registry, count, &terms, &enter_landed] {
    Landing out;
    const double began = detail::monotonic_seconds();
    const FrameEnd journal_failure = [&registry](const FrameEffects& frame) {
      if (!frame.outcome) return;
      if (auto line = failure_line(*frame.outcome)) registry.journal(line->first, line->second, "run");
    };
    out.applied = registry.apply(records, ends, journal_failure, terms, enter_landed);
    if (!out.applied.landed.empty()) stop_point("landing:committed");
    out.took = detail::monotonic_seconds() - began;
    if (count) {
      out.counted_at = detail::monotonic_seconds();
      out.counts = registry.counts();
      out.counting_took = detail::monotonic_seconds() - out.counted_at;
    }
    return out;
  };
  Landing landing;
  {
    const Counting counting(counting_, count);
    landing = co_await on_books_reading(land, registry);
  }
  const double per_record = landing.took / static_cast<double>(std::max<std::size_t>(1, records.size()));
  batch_limit_ = static_cast<std::size_t>(std::clamp(BATCH_BUDGET / std::max(per_record, 1e-7),
                                                     static_cast<double>(MIN_BATCH), static_cast<double>(MAX_BATCH)));
  const Applied& applied = landing.applied;
  if (landing.counts)
    counted(*landing.counts, landing.counted_at, landing.counting_took);
  else
    counts_stale_ = true;
  if (!applied.landed.empty()) {
    arrived_upto_ = applied.watermark;
    arrived_count_ += static_cast<std::int64_t>(applied.landed.size());
  }
  // The transfers a batch ends leave the in-flight list in one pass: a
  // landed file counts with its size, a resolved one with what it fetched.
  std::unordered_set<std::string> resolved;
  std::unordered_set<std::string> landed;
  for (const auto& record : records) {
    if (!record.is_object() || record.value("kind", Json()) != "resolution") continue;
    const auto key = record.find("key");
    if (key != record.end() && truthy(*key)) resolved.insert(text_of(*key));
  }
  for (std::size_t i = 0; i < applied.landed.size(); ++i) {
    const auto& [key, relative] = applied.landed[i];
    const auto& file = applied.found[i].first;
    const bool picture = setup_.queue_thumbnail && setup_.queue_thumbnail(key, file);
    if (picture && setup_.picture_landed) setup_.picture_landed(setup_.id, key, relative);
    // A resumed file counts what this run fetched of it, not its whole size.
    const std::int64_t counted = applied.counted[i];
    bytes_done_ = added(bytes_done_, counted);
    ++landed_;
    landed.insert(key);
    departed_.erase(key);
    just_landed_.insert(key);
    if (kept.contains(key))
      counted_whole_.erase(key);
    else
      counted_whole_[key] = counted;
  }
  if (!resolved.empty() || !landed.empty()) {
    std::erase_if(plugin_inflight_, [&](const auto& entry) {
      if (landed.count(entry.first) > 0) return true;
      if (resolved.count(entry.first) == 0) return false;
      departed_[entry.first] = fetched(entry.first, entry.second.first);
      return true;
    });
    for (const auto& key : landed) resumed_from_.erase(key);
  }
  // Each frame's checkpoint and outcome in turn, as if it had come alone.
  for (const FrameEffects& frame : applied.frames) {
    if (frame.resumable) {
      const bool changed = resumable_ != frame.resumable;
      resumable_ = frame.resumable;
      if (changed && setup_.note_resumable) setup_.note_resumable(setup_.id, *resumable_);
    }
    if (frame.outcome) absorb_outcome(*frame.outcome);
  }
}

void Run::absorb_outcome(const Json& outcome) {
  const auto said_at = outcome.find("result");
  const std::string said = said_at == outcome.end() ? "" : text_of(*said_at);
  if (said == "stopped") {
    result_ = RunResult::STOPPED;
  } else if (said == "failed") {
    result_ = RunResult::FAILED;
    const auto key = outcome.find("error_key");
    error_key_ = key == outcome.end() || key->is_null() ? std::nullopt : std::optional<std::string>(text_of(*key));
    const auto params = outcome.find("params");
    error_params_ = params == outcome.end() ? std::nullopt : std::optional<Json>(*params);
  } else if (said == "completed") {
    result_ = RunResult::COMPLETED;
  }
  worker_spoke_ = true;
  // The plugin has said its last word: a person's input would reach nobody.
  close_relays();
}

void Run::handle_progress(const Json& frame) {
  if (const auto relays = frame.find("relays"); relays != frame.end()) relays_taken(*relays);
  const auto list_at = [&](const char* key) -> Json {
    const auto it = frame.find(key);
    if (it == frame.end()) return Json::array();
    if (!it->is_array()) throw std::invalid_argument(std::string("\"") + key + "\" is not a list");
    return *it;
  };
  Json rows = Json::array();
  for (const auto& row : list_at("rows")) {
    if (!row.is_object()) throw std::invalid_argument("a progress row is not an object");
    Json stamped = row;
    stamped["source"] = "plugin";
    rows.push_back(std::move(stamped));
  }
  Json waits = Json::array();
  for (const auto& wait : list_at("waiting"))
    if (wait.is_object()) waits.push_back(wait);
  decltype(plugin_inflight_) inflight;
  std::unordered_map<std::string, std::size_t> place;
  std::unordered_set<std::string> listed_after_landing;
  // Transfers the worker says have ended since its last picture, with
  // what they fetched: they count, and they are not moving.
  std::vector<std::pair<std::string, std::int64_t>> ended;
  const Json transfers = list_at("transfers");
  // What the run has fetched outside this picture: what landed, and what the
  // transfers it no longer lists had fetched. The figures it lists add to
  // that, and all of them together can no more pass what the run could fetch
  // than one of them alone: past it, a figure is dropped as one that cannot be.
  std::unordered_set<std::string> listed;
  for (const auto& transfer : transfers)
    if (transfer.is_object())
      if (const auto key_at = transfer.find("key"); key_at != transfer.end() && truthy(*key_at))
        listed.insert(text_of(*key_at));
  // A file its landing counted whole, for want of where this run took it
  // up, gives back what it held before first: weighed against the whole,
  // the figures beside it would be taken for more than the run can fetch.
  for (const auto& transfer : transfers) {
    if (!transfer.is_object()) continue;
    const auto key_at = transfer.find("key");
    if (key_at == transfer.end() || !truthy(*key_at)) continue;
    const std::string key = text_of(*key_at);
    const auto whole = counted_whole_.find(key);
    if (whole == counted_whole_.end() || !just_landed_.contains(key)) continue;
    const auto from_at = transfer.find("resumed_from");
    const auto from = from_at == transfer.end() || from_at->is_null() ? std::nullopt : optional_int(*from_at);
    if (!from || *from <= 0) continue;
    const std::int64_t back = std::min(*from, whole->second);
    bytes_done_ -= back;
    taken_back_ = added(taken_back_, back);
    counted_whole_.erase(whole);
  }
  std::int64_t claimed = std::max<std::int64_t>(0, bytes_done_);
  for (const auto& [key, numbers] : plugin_inflight_)
    if (!listed.contains(key)) claimed = added(claimed, fetched(key, numbers.first));
  for (const auto& [key, bytes] : departed_)
    if (!listed.contains(key)) claimed = added(claimed, bytes);
  const std::int64_t run_can_fetch = fetchable();
  for (const auto& transfer : transfers) {
    if (!transfer.is_object()) continue;
    const auto key_at = transfer.find("key");
    if (key_at == transfer.end() || !truthy(*key_at)) continue;
    const std::string key = text_of(*key_at);
    // A figure that cannot be true is dropped (0 in its place): it would run
    // the progress and the bytes backwards, and the lifetime totals refuse
    // it at the end.
    const auto figure = [&](const char* name) -> std::int64_t {
      const auto it = transfer.find(name);
      if (it == transfer.end()) return 0;
      const auto value = it->is_null() ? std::nullopt : optional_int(*it);
      if (value && *value >= 0) return *value;
      drop_figure(key, name, *it);
      return 0;
    };
    // What the partial held when this run took it up; 0 for a fresh start.
    // Only what an earlier run counted of it is left out: bytes a killed
    // run wrote after its last picture were counted by nobody yet.
    std::int64_t from = figure("resumed_from");
    const std::int64_t told_from = from;
    if (from > 0 && setup_.ledger != nullptr) {
      auto [known, fresh] = counted_before_.try_emplace(key, -1);
      if (fresh)
        if (const auto counted = setup_.ledger->counted_before(setup_.project.id, key, setup_.id))
          known->second = *counted;
      if (known->second >= 0) from = std::min(from, known->second);
    }
    // A frame the worker built before a file's landing may come after it:
    // the file is not moving again, and its bytes are counted once. Its
    // landing, counted whole for want of the offset, gives that back.
    if (just_landed_.contains(key)) {
      listed_after_landing.insert(key);
      if (const auto whole = counted_whole_.find(key); whole != counted_whole_.end() && from > 0) {
        const std::int64_t back = std::min(from, whole->second);
        bytes_done_ -= back;
        taken_back_ = added(taken_back_, back);
        counted_whole_.erase(whole);
      }
      continue;
    }
    std::int64_t downloaded = figure("downloaded");
    std::optional<std::int64_t> total;
    if (const auto it = transfer.find("total"); it != transfer.end()) {
      total = optional_int(*it);
      if (total && *total < 0) {
        drop_figure(key, "total", *it);
        total.reset();
      }
    }
    // Nor can a transfer hold more than its own whole, nor have fetched in
    // this run more than any link carries in the time the run has lasted.
    if (total && from > *total) {
      drop_figure(key, "resumed_from", transfer.at("resumed_from"));
      from = 0;
    }
    const std::int64_t this_run = downloaded - std::min(from, downloaded);
    if ((total && downloaded > *total) || this_run > run_can_fetch - std::min(claimed, run_can_fetch)) {
      drop_figure(key, "downloaded", transfer.at("downloaded"));
      downloaded = 0;
    } else {
      claimed = added(claimed, this_run);
    }
    if (from > 0)
      resumed_from_[key] = from;
    else
      resumed_from_.erase(key);
    // The ledger keeps what this run fetched into the file's partial file:
    // a kill of the core still counts it at the next start, and the next
    // run to take the file up leaves it out.
    if (setup_.ledger != nullptr)
      setup_.ledger->fetching(setup_.project.id, key, setup_.id, told_from, fetched(key, downloaded));
    if (const auto it = transfer.find("ended"); it != transfer.end() && truthy(*it)) {
      ended.emplace_back(key, fetched(key, downloaded));
      continue;
    }
    const auto [at, fresh] = place.try_emplace(key, inflight.size());
    if (fresh)
      inflight.emplace_back(key, std::make_pair(downloaded, total));
    else
      inflight[at->second].second = {downloaded, total};
  }
  const auto finding = frame.find("finding");
  // Only a whole frame replaces the picture. A transfer it no longer lists
  // keeps what it fetched; one listed again counts from its new figure.
  for (const auto& [key, numbers] : plugin_inflight_)
    if (!place.contains(key)) departed_[key] = fetched(key, numbers.first);
  for (const auto& [key, numbers] : inflight) departed_.erase(key);
  for (auto& [key, bytes] : ended) departed_[key] = bytes;
  std::erase_if(just_landed_, [&](const std::string& key) { return !listed_after_landing.contains(key); });
  std::erase_if(counted_whole_, [&](const auto& entry) { return !just_landed_.contains(entry.first); });
  plugin_rows_ = std::move(rows);
  plugin_waits_ = std::move(waits);
  plugin_inflight_ = std::move(inflight);
  finding_ = finding != frame.end() && truthy(*finding);
  sample_speed();
}

void Run::drop_figure(const std::string& key, const char* field, const Json& value) {
  if (figure_dropped_) return;
  figure_dropped_ = true;
  log()->warn("run {}: the worker said {} for the {} of {}, which cannot be true; such figures are dropped",
              setup_.id, value.dump(-1, ' ', false, Json::error_handler_t::replace), field,
              ks_sdk::pytext::repr(key));
}

asio::awaitable<void> Run::handle_log(const Json& frame, ProjectRegistry& registry) {
  const auto key_at = frame.find("key");
  if (key_at == frame.end()) throw std::invalid_argument("a log frame without a key");
  const std::string key = text_of(*key_at);
  const auto params_at = frame.find("params");
  const Json params = params_at == frame.end() || !truthy(*params_at) ? Json::object() : *params_at;
  std::optional<std::string> category;
  if (const auto it = frame.find("category"); it != frame.end() && !it->is_null()) category = text_of(*it);
  // "core" lines are the core's own; a plugin cannot write in its name.
  if (category == "core") category.reset();
  const auto write = [&registry, &key, &params, &category] { registry.journal(key, params, category); };
  co_await on_books(write);
}

void Run::handle_relay(const Json& frame) {
  const auto payload = frame.find("payload");
  if (payload == frame.end() || !payload->is_object()) {
    ++dropped_;
    log()->warn("run {}: a relay frame without an object payload was dropped", setup_.id);
    return;
  }
  for (const auto& viewer : watchers_) viewer->put(*payload);
}

// ---------------------------------------------------------------------------
// Worker calls

asio::awaitable<void> Run::answer(const Json& frame, ProjectRegistry& registry) {
  const std::string request_id = text_at(frame, "request_id");
  const std::string method = text_at(frame, "method");
  // Read where they lie: a round of landings names a few dozen files, and
  // every caller holds its frame until the answer is sent.
  static const Json no_params = Json::object();
  const Json* params = &no_params;
  if (const auto it = frame.find("params"); it != frame.end() && truthy(*it)) {
    if (!it->is_object()) throw RunError("run " + setup_.id + ": a call's params are not an object");
    params = &*it;
  }
  Json result;
  std::optional<std::string> error;
  try {
    result = co_await dispatch_rpc(method, *params, registry);
  } catch (const background::Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    error = e.what();
  }
  Json fields = {{"request_id", request_id}};
  if (error)
    fields["error"] = *error;
  else
    fields["result"] = std::move(result);
  // A worker that asked and left before the answer is no failure of the
  // run: the frames it sent before it went are read all the same.
  if (!session().send_control_if_there("rpc_result", fields) && !answer_dropped_) {
    answer_dropped_ = true;
    log()->info("run {}: the worker left before the answer to its {} call reached it; dropped", setup_.id,
                method);
  }
}

namespace {

// A file as the worker describes it: its path and, when something stands
// there, {"device", "inode", "born"}.
std::optional<ledger::Identity> identity_in(const Json& file) {
  const auto seen = file.find("file");
  if (seen == file.end() || !seen->is_object()) return std::nullopt;
  const auto mark = ks_sdk::transfer::FileMark::from_json(*seen);
  if (!mark) return std::nullopt;
  return identity_of(*mark);
}

const std::string& absolute_path(const Json& value) {
  if (!value.is_string() || value.get_ref<const std::string&>().empty() ||
      value.get_ref<const std::string&>().front() != '/')
    throw RunError("a file named without its absolute path");
  return value.get_ref<const std::string&>();
}

std::string path_in(const Json& file) {
  const auto it = file.find("path");
  if (it == file.end()) throw RunError("a file named without its absolute path");
  return absolute_path(*it);
}

std::int64_t size_in(const Json& file) {
  const auto size = file.find("size");
  return size != file.end() && size->is_number_integer() ? size->get<std::int64_t>() : 0;
}

const char* whose_word(ledger::Whose whose) {
  switch (whose) {
    case ledger::Whose::this_item: return "this";
    case ledger::Whose::another: return "another";
    case ledger::Whose::nobody: break;
  }
  return "nobody";
}

}  // namespace

// The worker's questions about the files on disk, answered by the ledger
// for the run's project: whose a file at a name is, a file taken as an
// item's own, a partial file entered before its name shows it. Without a
// ledger nothing is known, and the worker decides as it can alone.
Json Run::files_answer(const std::string& method, const Json& params) {
  if (setup_.ledger == nullptr) throw RunError("the core keeps no record of files");
  ledger::FileLedger& files = *setup_.ledger;
  const std::string& project = setup_.project.id;
  if (method == "files.land") {
    // A round of files written whole, entered before any is given its name:
    // their keys, paths and [device, inode, size, birth time] side by side.
    const auto list = [&params](const char* name) -> const Json::array_t& {
      const auto it = params.find(name);
      if (it == params.end() || !it->is_array()) throw RunError("files.land wants lists of keys, paths and files");
      return it->get_ref<const Json::array_t&>();
    };
    const Json::array_t& keys = list("keys");
    const Json::array_t& paths = list("paths");
    const Json::array_t& marks = list("files");
    if (keys.size() != paths.size() || keys.size() != marks.size())
      throw RunError("files.land wants as many keys, paths and files");
    // All read before any is entered: a round refused is refused whole.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const Json& mark = marks[i];
      const bool readable = keys[i].is_string() && mark.is_array() && mark.size() == 4 &&
                            mark[0].is_number_unsigned() && mark[1].is_number_unsigned() &&
                            mark[2].is_number_integer() && (mark[3].is_null() || mark[3].is_number_integer());
      if (!readable) throw RunError("files.land wants each file's key and identity");
      absolute_path(paths[i]);
    }
    Json refused = Json::array();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const Json& mark = marks[i];
      const ledger::Identity identity{mark[0].get<std::uint64_t>(), mark[1].get<std::uint64_t>(),
                                      mark[3].is_null() ? std::nullopt : std::optional(mark[3].get<std::int64_t>())};
      if (!files.landing(project, keys[i].get_ref<const std::string&>(), paths[i].get_ref<const std::string&>(),
                         identity, mark[2].get<std::int64_t>()))
        refused.push_back(i);
    }
    return Json{{"refused", std::move(refused)}};
  }
  const std::string key = text_at(params, "key");
  if (method == "files.withdraw") {
    const auto identity = identity_in(params);
    if (!identity) throw RunError("files.withdraw wants the file's identity");
    files.withdraw(project, key, path_in(params), *identity);
    return true;
  }
  if (method == "files.whose") {
    const auto listed = params.find("files");
    if (listed == params.end() || !listed->is_array()) throw RunError("files.whose wants a list of files");
    Json out = Json::array();
    for (const Json& file : *listed) {
      if (!file.is_object()) throw RunError("files.whose wants a list of files");
      out.push_back(whose_word(files.whose(project, key, path_in(file), identity_in(file))));
    }
    return Json{{"whose", std::move(out)}};
  }
  if (method == "files.held") return files.holds(project);
  if (method == "files.take" || method == "files.begin") {
    const auto identity = identity_in(params);
    if (!identity) throw RunError(method + " wants the file's identity");
    const std::int64_t bytes = size_in(params);
    if (method == "files.take") return files.take(project, key, path_in(params), *identity, bytes);
    return files.begin(project, key, path_in(params), *identity, bytes);
  }
  throw RunError("unknown rpc method " + ks_sdk::pytext::repr(method));
}

asio::awaitable<Json> Run::dispatch_rpc(const std::string& method, const Json& params, ProjectRegistry& registry) {
  if (method == "items.query") {
    ItemsQuery ask;
    ask.state = optional_text(params, "state");
    ask.keys = optional_texts(params, "keys");
    ask.paths = optional_texts(params, "paths");
    ask.cursor = optional_text(params, "cursor");
    ask.limit = limit_of(params, 500);
    const auto read = [&registry, &ask] { return registry.query(ask); };
    co_return co_await on_books(read);
  }
  if (method == "items.skip") {
    const auto cursor = optional_text(params, "cursor");
    const auto limit = limit_of(params, 1000);
    const auto read = [&registry, &cursor, limit] { return registry.skip_list(cursor, limit); };
    co_return co_await on_books(read);
  }
  if (method == "project.describe") {
    const auto it = params.find("description");
    const std::string description = it == params.end() || !truthy(*it) ? "" : text_of(*it);
    if (!setup_.describe) co_return false;
    auto describing = setup_.describe(description);
    co_return co_await std::move(describing);
  }
  if (method == "items.cancel") {
    std::vector<std::string> keys = optional_texts(params, "keys").value_or(std::vector<std::string>{});
    const auto write = [&registry, &keys] { return registry.cancel(keys); };
    Json answered = co_await on_books(write);
    counts_stale_ = true;
    co_return answered;
  }
  if (method == "items.delete") throw RunError("items.delete is not available in this version");
  if (method.starts_with("files.")) {
    Json answered = files_answer(method, params);
    // A partial file's entry is written before the worker gives the file its
    // name: a kill of the core then still knows whose it is.
    if (method == "files.begin") {
      auto written = [files = setup_.ledger]() -> asio::awaitable<void> {
        files->flush();
        co_return;
      };
      // A batch failing beside the answer cancels it: the short flush runs
      // to its end all the same.
      co_await asio::co_spawn(setup_.pool, written(), background::unstopped());
    }
    co_return answered;
  }
  if (setup_.common != nullptr && messaging::CommonMethods::handles(method))
    co_return co_await setup_.common->dispatch(method, params, session().address(),
                                               messaging::owner_of(setup_.plugin->id()));
  throw RunError("unknown rpc method " + ks_sdk::pytext::repr(method));
}

// ---------------------------------------------------------------------------
// Viewers, relay, arrivals and the session

Run::Viewer Run::watch() {
  auto viewer = std::make_shared<RelayViewer>(loop_);
  add_viewer(viewer);
  return viewer;
}

void Run::add_viewer(const Viewer& viewer) {
  if (!watchers_.insert(viewer).second) return;
  try {
    say_how_many_are_watching();
  } catch (...) {
    watchers_.erase(viewer);  // a queue the worker never heard of goes again
    throw;
  }
}

void Run::remove_viewer(const Viewer& viewer) {
  if (watchers_.erase(viewer) == 0) return;
  say_how_many_are_watching();
}

void Run::say_how_many_are_watching() {
  if (auto* s = session_if_open()) s->send_control_if_there("viewers", Json{{"count", watchers_.size()}});
}

void Run::close_relays() {
  if (relays_refusal_.empty()) relays_refusal_ = "the worker of run " + setup_.id + " has ended; the input cannot reach it";
}

void Run::relay(const Json& payload) {
  if (stop_asked_) throw RelayRefused("run " + setup_.id + " is stopping; its plugin takes no more input");
  if (!relays_refusal_.empty()) throw RelayRefused(relays_refusal_);
  // What the worker's reader would refuse is refused here, before anything
  // is promised: a frame over the limit, or one nested too deep.
  const Json control = messages::control("relay", messages::run_address(setup_.id), {{"payload", payload}});
  if (ks_sdk::nesting_depth(control) > ks_sdk::MAX_FRAME_DEPTH)
    throw RelayTooLarge("the input is nested too deeply to reach the worker of run " + setup_.id +
                        ": a frame holds at most " + std::to_string(ks_sdk::MAX_FRAME_DEPTH) + " levels");
  const std::string text = ks_sdk::encode_payload(control);
  if (text.size() > ks_sdk::MAX_MESSAGE_SIZE)
    throw RelayTooLarge("the input is too large to reach the worker of run " + setup_.id + ": its frame would be " +
                        std::to_string(text.size()) + " bytes, and a frame carries at most " +
                        std::to_string(ks_sdk::MAX_MESSAGE_SIZE));
  std::string frame = ks_sdk::frame_of_payload(text);
  auto* s = session_if_open();
  if (s == nullptr && kept_relays_.size() >= RELAY_KEPT_LIMIT)
    throw RelayRefused("the worker of run " + setup_.id + " is still starting and already has " +
                       std::to_string(RELAY_KEPT_LIMIT) + " inputs waiting for it; send this one again once it runs");
  // The plugin's own queue is bounded here, where a refusal can still be
  // told: the worker takes inputs as its handler does, and says so.
  const std::size_t waiting = kept_relays_.size() + relays_out_.size();
  if (waiting >= ks_sdk::RELAY_INPUT_LIMIT)
    throw RelayRefused("the plugin of run " + setup_.id + " has not taken the " + std::to_string(waiting) +
                       " inputs sent to it yet; send this one again once it has");
  if (relay_bytes_ + frame.size() > ks_sdk::RELAY_INPUT_BYTES)
    throw RelayRefused("the inputs that the plugin of run " + setup_.id + " has not taken yet come to " +
                       std::to_string(relay_bytes_) + " bytes, and with this one of " + std::to_string(frame.size()) +
                       " they would pass the " + std::to_string(ks_sdk::RELAY_INPUT_BYTES) +
                       " they may come to; send it again once it has taken some");
  if (s == nullptr) {
    relay_bytes_ += frame.size();
    kept_relays_.push_back(std::move(frame));
    ++relays_accepted_;
    return;
  }
  if (!send_relay(std::move(frame))) throw RelayRefused(relays_refusal_);
  ++relays_accepted_;
}

bool Run::send_relay(std::string frame) {
  auto* s = session_if_open();
  const std::size_t size = frame.size();
  bool sent = false;
  try {
    sent = s != nullptr && s->send_encoded_if_there(std::move(frame));
  } catch (const std::system_error& e) {
    // The pipe's queue is full, beside what the inputs take of it: the
    // worker reads none of its input.
    log()->warn("run {}: its worker takes no input any more: {}", setup_.id, e.what());
    relays_refusal_ = "the worker of run " + setup_.id + " reads none of its input; the input cannot reach it";
  }
  if (!sent) {
    close_relays();
    return false;
  }
  relays_out_.push_back(size);
  relay_bytes_ += size;
  ++relays_sent_;
  return true;
}

void Run::pass_kept_relays() {
  while (!kept_relays_.empty()) {
    std::string frame = std::move(kept_relays_.front());
    kept_relays_.pop_front();
    relay_bytes_ -= frame.size();
    if (!send_relay(std::move(frame))) {
      ++relays_unsent_;
      break;
    }
  }
}

void Run::relays_taken(const Json& counts) {
  if (!counts.is_object()) return;
  const auto count_at = [&counts](const char* key) -> std::int64_t {
    const auto it = counts.find(key);
    if (it == counts.end() || !it->is_number_integer() || *it < 0) return 0;
    return it->get<std::int64_t>();
  };
  const std::int64_t taken = count_at("taken");
  while (relays_taken_ < taken && !relays_out_.empty()) {
    relay_bytes_ -= relays_out_.front();
    relays_out_.pop_front();
    ++relays_taken_;
  }
  relays_dropped_ = std::max(relays_dropped_, std::min(count_at("dropped"), relays_taken_));
}

void Run::tell_lost_relays() {
  close_relays();
  relays_unsent_ += static_cast<std::int64_t>(kept_relays_.size());
  kept_relays_.clear();
  if (relays_told_) return;
  relays_told_ = true;
  const std::int64_t unread = relays_sent_ - relays_taken_;
  const std::int64_t lost = relays_unsent_ + unread + relays_dropped_;
  if (lost <= 0) return;
  std::vector<std::string> how;
  if (relays_unsent_ > 0) how.push_back(std::to_string(relays_unsent_) + " never passed to its worker");
  if (unread > 0) how.push_back(std::to_string(unread) + " never taken by its worker");
  if (relays_dropped_ > 0) how.push_back(std::to_string(relays_dropped_) + " dropped by its worker");
  std::string said;
  for (const auto& part : how) said += (said.empty() ? "" : ", ") + part;
  log()->warn("run {}: {} of the {} input(s) sent to its plugin never reached it ({})", setup_.id, lost,
              relays_accepted_, said);
}

ipc::WorkerSession& Run::session() {
  auto* s = session_if_open();
  if (s == nullptr) throw RunError("run " + setup_.id + " has no worker session");
  return *s;
}

ipc::WorkerSession* Run::session_if_open() {
  if (!session_open_ || !harness_) return nullptr;
  return &harness_->session();
}

Json Run::take_arrivals(double now) {
  Json payload = {{"project_id", setup_.project.id},
                  {"run_id", setup_.id},
                  {"up_to", arrived_upto_},
                  {"added", arrived_count_}};
  arrived_count_ = 0;
  announced_at_ = now;
  return payload;
}

// ---------------------------------------------------------------------------
// The live picture

namespace {
constexpr double COUNTS_EVERY = 0.25;
}

bool Run::counts_due() { return counts_stale_ && !counting_ && detail::monotonic_seconds() >= counts_due_; }

void Run::counted(Counts counts, double started, double took) {
  // A count costs a pass over every row of the project: taken at most four
  // times a second (the live picture's pace), and never so often that
  // counting takes more than a tenth of the database thread. The end of the
  // run counts afresh whatever this skipped.
  counts_stale_ = false;
  counts_ = counts;
  counts_due_ = started + std::max(COUNTS_EVERY, 10.0 * took);
}

asio::awaitable<void> Run::refresh_counts(ProjectRegistry& registry, bool reading) {
  if (!counts_due()) co_return;
  const auto count = [&registry] {
    const double started = detail::monotonic_seconds();
    Counts counts = registry.counts();
    return std::make_tuple(counts, started, detail::monotonic_seconds() - started);
  };
  std::tuple<Counts, double, double> taken;
  {
    const Counting counting(counting_, true);
    // Not a conditional expression: this compiler's coroutines get a
    // co_await in one of its arms wrong.
    if (reading)
      taken = co_await on_books_reading(count, registry);
    else
      taken = co_await on_books(count);
  }
  const auto& [counts, started, took] = taken;
  counted(counts, started, took);
}

asio::awaitable<void> Run::count_when_quiet(ProjectRegistry& registry) {
  // The counts are taken after a frame only once their window has closed:
  // without this, the last frames before a quiet spell would leave them
  // stale until the next frame came, in answers and in the progress events.
  bool failed = false;
  for (;;) {
    const double now = detail::monotonic_seconds();
    const double wait =
        counts_stale_ && !counting_ && !failed ? std::max(0.0, counts_due_ - now) : COUNTS_EVERY;
    co_await background::sleep_for(
        std::chrono::duration_cast<background::Duration>(std::chrono::duration<double>(wait)));
    failed = false;
    try {
      co_await refresh_counts(registry);
    } catch (const std::exception& e) {
      failed = true;  // tried again a window later
      log()->warn("run {}: counting its items failed: {}", setup_.id, e.what());
    }
  }
}

std::int64_t Run::fetchable() const {
  const double seconds = std::max(0.0, monotonic_now() - began_) + 1.0;
  const double bytes = seconds * FASTEST_LINK;
  return bytes >= 9.0e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(bytes);
}

std::int64_t Run::fetched(const std::string& key, std::int64_t downloaded) const {
  const auto from = resumed_from_.find(key);
  return from == resumed_from_.end() ? downloaded : std::max<std::int64_t>(0, downloaded - from->second);
}

std::int64_t Run::moving_bytes() const {
  std::int64_t moving = bytes_done_;
  for (const auto& [key, numbers] : plugin_inflight_) moving = added(moving, fetched(key, numbers.first));
  for (const auto& [key, fetched] : departed_) moving = added(moving, fetched);
  return moving;
}

void Run::sample_speed() {
  const double now = monotonic_now();
  samples_.emplace_back(now, moving_bytes());
  while (samples_.size() > 1 && now - samples_.front().first > SPEED_WINDOW) samples_.pop_front();
}

std::optional<double> Run::speed() const {
  if (samples_.size() < 2) return std::nullopt;
  const double elapsed = samples_.back().first - samples_.front().first;
  if (elapsed < MIN_SPEED_SPAN) return std::nullopt;
  return std::max(0.0, static_cast<double>(samples_.back().second - samples_.front().second) / elapsed);
}

std::optional<double> Run::progress() const {
  if (counts_.total <= 0) return std::nullopt;
  double moving = 0.0;
  for (const auto& [key, numbers] : plugin_inflight_) {
    const auto& [done, size] = numbers;
    if (size && *size != 0)
      moving += std::min(1.0, static_cast<double>(done) / static_cast<double>(*size));
    else
      moving += 0.5;
  }
  return std::min(1.0, (static_cast<double>(counts_.finished()) + moving) / static_cast<double>(counts_.total));
}

Json Run::core_rows() const {
  Json rows = Json::array();
  rows.push_back(Json{{"source", "core"},
                      {"id", "files"},
                      {"label", "core.progress.files"},
                      {"value", counts_.finished()},
                      {"max", counts_.total == 0 ? Json(nullptr) : Json(counts_.total)},
                      {"unit", "count"}});
  const auto moving = moving_bytes();
  if (moving != 0)
    rows.push_back(Json{{"source", "core"}, {"id", "bytes"}, {"label", "core.progress.bytes"}, {"value", moving},
                        {"unit", "bytes"}});
  return rows;
}

Json Run::in_flight() const {
  Json out = Json::array();
  for (const auto& [key, numbers] : plugin_inflight_)
    out.push_back(Json{{"key", key}, {"done", numbers.first}, {"total", numbers.second ? Json(*numbers.second) : Json()}});
  return out;
}

CardSubject Run::card_subject() const {
  return {setup_.id, setup_.project.id, setup_.plugin ? setup_.plugin->id() : std::string(), setup_.destination};
}

RunStatus Run::status() const {
  RunStatus::Fields f;
  f.id = setup_.id;
  f.project_id = setup_.project.id;
  f.project_name = setup_.project.name;
  f.plugin_id = setup_.plugin->id();
  f.state = state_;
  f.resumed = setup_.resumed;
  f.started_at = started_at_;
  f.asked_by = setup_.asked_by;
  f.result = result_;
  f.error_key = error_key_;
  f.error_params = error_params_;
  f.resumable = resumable_;
  f.counts = counts_;
  Json rows = core_rows();
  for (const auto& row : plugin_rows_) rows.push_back(row);
  f.rows = std::move(rows);
  f.waiting = plugin_waits_;
  f.progress = progress();
  f.bytes_done = moving_bytes();
  f.landed = landed_;
  f.finding = finding_;
  f.speed = speed();
  f.in_flight = in_flight();
  return RunStatus(std::move(f));
}

}  // namespace ks_core::run
