/*
 * Runs a plugin's tool calls in a worker process that is started on demand and kept for the next
 * request. A request is queued by submit and taken by serve_queue, one at a time; serve starts the
 * process if needed and sends the request, while read_frames reads the replies and settles the
 * request in flight. Callers, server and reader meet through timers that are cancelled to wake a
 * waiter, so each waiter looks at the flags again after waking. No lock guards the shared state,
 * so the coroutines of one worker must not run in parallel. The pool at the end keeps one worker
 * per plugin id and replaces those whose manifest changed.
 */
#include "ks_core/plugins/tool_workers.hpp"

#include "ks_core/logs.hpp"
#include "ks_sdk/clock.hpp"
#include "ks_sdk/messages.hpp"
#include "ks_sdk/pytext.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <system_error>

namespace ks_core::plugins {
namespace asio = boost::asio;

namespace {

constexpr std::string_view LOGGER = "ks_core.plugins.tool_workers";

const std::shared_ptr<spdlog::logger>& log() {
  static const auto instance = logs::logger(LOGGER);
  return instance;
}

double monotonic() { return ks_sdk::system_clock().monotonic(); }

// Tells the worker's answers from its own requests by the method's last seven characters:
// "x.result" is an answer, while "result" is too short to be one.
bool is_answer(const Json& frame) {
  if (!frame.contains("method") || !frame["method"].is_string()) return false;
  const auto& method = frame["method"].get_ref<const std::string&>();
  return method.size() >= 7 && method.compare(method.size() - 7, 7, ".result") == 0;
}

}  // namespace

std::string tool_worker_address(std::string_view plugin_id) {
  return std::string(TOOLS_ADDRESS_PREFIX) + std::string(plugin_id);
}

Opener default_opener() {
  return [](WorkerPlugin plugin, HarnessOptions options) -> asio::awaitable<std::unique_ptr<WorkerHarness>> {
    auto harness = std::make_unique<WorkerHarness>(std::move(plugin), std::move(options));
    // The harness is handed over only once it is entered; if entering throws, the harness is
    // destroyed here and the start fails in ensure_started.
    co_await harness->enter();
    co_return harness;
  };
}

// One request in the worker's queue. The caller waits on `signal`; the
// queue's server waits on `turn` while the request is with the worker.
struct ToolWorker::Job {
  enum class Kind { list, call, retire };
  Job(const asio::any_io_executor& executor, Kind kind) : kind(kind), signal(executor), turn(executor) {
    // An expiry at the far end of time turns each timer into an event: a wait ends when someone
    // cancels it or sets a nearer expiry.
    signal.expires_at(asio::steady_timer::time_point::max());
    turn.expires_at(asio::steady_timer::time_point::max());
  }
  Kind kind;
  std::string name;
  Json arguments;
  std::string locale;
  std::string client;
  std::function<bool()> stopped;

  std::string request_id;
  bool sent = false;
  double sent_at = 0;
  bool abandoned = false;  // the caller no longer waits
  bool done = false;
  std::optional<Json> answer;
  std::exception_ptr failure;
  asio::steady_timer signal;
  asio::steady_timer turn;
};

// One running process: its harness, the request it was handed, and the end
// of its reader, which alone leaves the harness.
struct ToolWorker::Live {
  explicit Live(const asio::any_io_executor& executor) : gone(executor) {
    gone.expires_at(asio::steady_timer::time_point::max());
  }
  std::unique_ptr<WorkerHarness> harness;
  std::shared_ptr<Job> in_flight;
  // Set as soon as the process is to get no further requests; `ended` follows once the reader has
  // left the harness. Between the two, a new request waits and does not start a second process.
  bool ending = false;
  bool ended = false;
  asio::steady_timer gone;
};

ToolWorker::ToolWorker(ks_sdk::Manifest manifest, ToolWorkerOptions options)
    : manifest_(std::move(manifest)), options_(std::move(options)), address_(tool_worker_address(manifest_.id)) {
  if (!options_.opener) options_.opener = default_opener();
}

ToolWorker::~ToolWorker() = default;

bool ToolWorker::running() const { return live_ && !live_->ending; }

// The first outcome wins and later ones are dropped, so stop, the reader and the queue's server
// may all settle the same request. Both timers are cancelled because the caller and the server may
// each be waiting.
void ToolWorker::settle(const std::shared_ptr<Job>& job, std::optional<Json> answer, std::exception_ptr failure) {
  if (job->done) return;
  job->done = true;
  job->answer = std::move(answer);
  job->failure = std::move(failure);
  job->signal.cancel();
  job->turn.cancel();
}

asio::awaitable<Json> ToolWorker::tools() {
  auto executor = co_await asio::this_coro::executor;
  auto job = std::make_shared<Job>(executor, Job::Kind::list);
  // The time limit counts from queueing, so it also covers the requests ahead and the start of the
  // process.
  co_return co_await submit(job, options_.list_timeout);
}

asio::awaitable<Json> ToolWorker::call(std::string name, Json arguments, std::string locale, std::string client,
                                       std::function<bool()> stopped) {
  auto executor = co_await asio::this_coro::executor;
  auto job = std::make_shared<Job>(executor, Job::Kind::call);
  job->name = std::move(name);
  job->arguments = std::move(arguments);
  job->locale = std::move(locale);
  job->client = std::move(client);
  job->stopped = std::move(stopped);
  co_return co_await submit(job, std::nullopt);
}

asio::awaitable<Json> ToolWorker::submit(std::shared_ptr<Job> job, std::optional<double> deadline) {
  // Keeps the worker alive while this coroutine is suspended, even if the pool drops it meanwhile.
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  if (deadline) job->signal.expires_after(ks_sdk::real_duration(*deadline));
  // Remembered from the first request on; retire_changed takes its absence to mean that nothing
  // was ever asked.
  if (!executor_) executor_ = executor;
  queue_.push_back(job);
  pump(executor);
  boost::system::error_code ec;
  // The queue's server may have settled the request already, inline.
  if (!job->done) co_await job->signal.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The flag decides, not the error code: settling cancels the timer and so looks like an abort,
  // and an answer that arrives just as the limit passes is still returned.
  if (job->done) {
    if (job->failure) std::rethrow_exception(job->failure);
    co_return std::move(*job->answer);
  }
  job->abandoned = true;
  // Wakes the server if the request is already with the worker, so that the orphan limit begins to
  // apply.
  job->turn.cancel();
  if (ec == asio::error::operation_aborted || !deadline) {
    // The caller gave up; what the worker answers later is nobody's.
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  if (job->sent) {
    // Asked and silent: the next ask starts a new process.
    if (live_ && live_->in_flight == job) co_await end_live(live_, true);
  }
  throw ListTimeout(id() + ": the tool worker did not list its tools within " + ks_sdk::pytext::repr(*deadline) + "s");
}

void ToolWorker::pump(const asio::any_io_executor& executor) {
  if (serving_ || queue_.empty()) return;
  // Set before the spawn, so that a second request arriving before the server first runs does not
  // start another server.
  serving_ = true;
  asio::co_spawn(executor, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->serve_queue(); },
                 asio::detached);
}

asio::awaitable<void> ToolWorker::serve_queue() {
  while (!queue_.empty()) {
    auto job = queue_.front();
    queue_.pop_front();
    if (job->done || job->abandoned) continue;
    // Lets stop reach the request that has left the queue but is not settled yet.
    current_ = job;
    try {
      co_await serve(job);
    } catch (...) {
      settle(job, std::nullopt, std::current_exception());
    }
    current_.reset();
  }
  serving_ = false;
}

asio::awaitable<void> ToolWorker::serve(std::shared_ptr<Job> job) {
  if (job->kind == Job::Kind::retire) {
    // Retiring goes through the queue, so requests made earlier are served first; later ones fail
    // in ensure_started.
    retired_ = true;
    if (live_) co_await end_live(live_, false);
    settle(job, Json(nullptr), nullptr);
    co_return;
  }
  // Compared after the start, because a stop during that suspension finds no live process to end
  // and can leave only this count as a trace.
  const long long stops = stops_;
  co_await ensure_started();
  if (stops != stops_) {
    // A stop came while the process came up: it is not to keep running.
    if (live_) co_await end_live(live_, false);
    throw WorkerStopped();
  }
  // The caller may have left, or a stop may have settled the request, while the process was
  // starting.
  if (job->done || job->abandoned) co_return;
  if (job->stopped && job->stopped()) throw WorkerStopped();

  auto live = live_;
  Json fields = Json::object();
  // Both kinds share one counter, so a list followed by a call gives "tools-1" and "call-2".
  job->request_id = (job->kind == Job::Kind::list ? "tools-" : "call-") + std::to_string(++requests_);
  fields["request_id"] = job->request_id;
  std::string action;
  if (job->kind == Job::Kind::list) {
    action = "tools";
    fields["locale"] = "en";
  } else {
    action = "tool_call";
    fields["name"] = job->name;
    fields["arguments"] = job->arguments;
    fields["locale"] = job->locale;
    fields["client"] = job->client;
  }
  fields["home_dir"] = options_.home_dir.string();
  if (options_.catalog_dir) fields["catalog_dir"] = options_.catalog_dir->string();
  std::exception_ptr failure;
  try {
    live->harness->session().send_control(action, fields);
  } catch (const std::exception& broken) {
    // Kept for after the handler, since a coroutine cannot await inside a catch block and the
    // process has to be ended first.
    failure = std::make_exception_ptr(WorkerDied(id() + ": the tool worker's pipe broke: " + broken.what()));
  }
  if (failure) {
    co_await end_live(live, true);
    std::rethrow_exception(failure);
  }
  job->sent = true;
  job->sent_at = monotonic();
  // Nothing suspends between the sending and this line, so the reader finds the request here when
  // its answer comes.
  live->in_flight = job;

  // The worker is this request's until it answers or ends; a request whose
  // caller left keeps it at most for the orphan limit.
  while (!job->done) {
    if (job->abandoned) {
      // Measured from the sending, not from when the caller left: with a limit of 60 s, a request
      // sent at 100 and abandoned at 130 has 30 s left. While the caller still waits, no limit
      // applies.
      const double left = job->sent_at + options_.orphaned_call_limit - monotonic();
      if (left <= 0) {
        log()->warn("{}: a tool call nobody waits for any more ran past {}s; the tool worker is ended", id(),
                       ks_sdk::pytext::repr(options_.orphaned_call_limit));
        // The reader settles the request as it shuts the process down.
        co_await end_live(live, true);
        break;
      }
      job->turn.expires_after(ks_sdk::real_duration(left));
    }
    boost::system::error_code ec;
    // Woken by settling, by the caller leaving or by the orphan limit; the loop finds out which
    // from the flags and the clock.
    co_await job->turn.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (live->in_flight == job) live->in_flight.reset();
}

asio::awaitable<void> ToolWorker::ensure_started() {
  if (live_ && !live_->ending) co_return;
  if (live_) {
    // The last process is still on its way out.
    boost::system::error_code ec;
    // Held by a copy because the reader clears live_ when it finishes. The wait is repeated until
    // `ended` is set, since end_live moves this timer's expiry and that wakes other waiters early.
    auto ending = live_;
    while (!ending->ended) co_await ending->gone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (retired_) throw WorkerUnavailable(id() + ": the tool worker did not start: the plugin was read again");
  // Counts the starts since the last answer. With a maximum of 3, three starts without an answer
  // make the fourth attempt fail here, without a process.
  if (fruitless_ >= options_.max_fruitless)
    throw WorkerUnavailable(id() + ": the tool worker was started " + std::to_string(fruitless_) +
                            " times without answering; restart Kestrin to try again");
  // Counted before opening, so a start that fails counts too.
  ++fruitless_;
  HarnessOptions harness;
  harness.address = address_;
  harness.rpc = options_.rpc_handler;
  harness.home_dir = options_.home_dir;
  harness.catalog_dir = options_.catalog_dir;
  harness.engines = options_.engines;
  harness.program = options_.program;
  harness.handshake_timeout = options_.handshake_timeout;
  harness.grace = options_.grace;
  harness.log_sink = options_.log_sink;
  std::unique_ptr<WorkerHarness> opened;
  try {
    opened = co_await options_.opener(WorkerPlugin::of(manifest_), std::move(harness));
  } catch (const std::exception& failure) {
    throw WorkerUnavailable(id() + ": the tool worker did not start: " + failure.what());
  }
  auto executor = co_await asio::this_coro::executor;
  auto live = std::make_shared<Live>(executor);
  live->harness = std::move(opened);
  live_ = live;
  asio::co_spawn(executor,
                 [self = shared_from_this(), live]() -> asio::awaitable<void> { co_await self->read_frames(live); },
                 asio::detached);
}

// The sole reader of one process's stream, and the one place where its harness is left. It hands
// answers to the request in flight and passes other rpc frames to the harness; when the loop ends,
// it fails what is still unanswered and announces the end.
asio::awaitable<void> ToolWorker::read_frames(std::shared_ptr<Live> live) {
  std::string why;  // empty: the worker's stream ended
  std::string failed;  // what the call in flight fails with, when not the pipe
  for (;;) {
    std::optional<Json> frame;
    try {
      frame = co_await live->harness->session().receive(std::nullopt);
    } catch (const ks_sdk::ProtocolError& malformed) {
      // Whatever the worker meant to say is lost with the frame, its answer
      // perhaps: the call it holds would wait for good, and every call after
      // it. The worker is ended, and the next call starts a fresh one.
      log()->warn("{}: the tool worker sent a malformed frame: {}", id(), malformed.what());
      why = malformed.what();
      failed = id() + ": the tool worker sent a malformed frame and was ended: " + why;
      break;
    } catch (const std::exception& broken) {
      why = broken.what();
      break;
    }
    // The stream ended by itself: `why` stays empty, so the process is not killed below.
    if (!frame) break;
    std::string kind;
    try {
      kind = std::string(ks_sdk::messages::class_of(*frame));
    } catch (const std::exception& unknown) {
      // A worker that speaks no known class is not one to go on reading.
      why = unknown.what();
      break;
    }
    if (kind != "rpc") continue;
    if (is_answer(*frame)) {
      // Even an answer nobody waits for shows that the process works, so the count of fruitless
      // starts begins again.
      fruitless_ = 0;
      auto job = live->in_flight;
      // An answer must carry the id of the request in flight: with "call-2" in flight, one for
      // "call-1" is dropped.
      if (!job || !frame->contains("request_id") || (*frame)["request_id"] != Json(job->request_id)) continue;
      // Cleared before settling, so the slot is free when the server wakes and sends the next
      // request.
      live->in_flight.reset();
      Json params = frame->contains("params") && !(*frame)["params"].is_null() ? (*frame)["params"] : Json::object();
      settle(job, std::move(params), nullptr);
      continue;
    }
    try {
      // Awaited before the next frame is read, so the worker's requests are answered one after
      // another.
      co_await live->harness->answer_call(std::move(*frame));
    } catch (const std::exception& broken) {
      why = broken.what();
      break;
    }
  }
  // Set before the suspensions below, so that no new request is sent to a process being taken
  // down.
  live->ending = true;
  if (!why.empty()) {
    try {
      co_await live->harness->session().force_kill();
    } catch (const std::exception& failure) {
      log()->warn("{}: the tool worker could not be ended: {}", id(), failure.what());
    }
  }
  if (auto job = std::exchange(live->in_flight, nullptr)) {
    if (failed.empty())
      failed = why.empty() ? id() + ": the tool worker exited with the call unanswered"
                           : id() + ": the tool worker's pipe broke: " + why;
    settle(job, std::nullopt, std::make_exception_ptr(WorkerDied(failed)));
  }
  try {
    co_await live->harness->leave();
  } catch (const std::exception& failure) {
    log()->warn("{}: the tool worker did not close cleanly: {}", id(), failure.what());
  }
  // Set after the harness is left and before the waiters are woken, as they test it and would
  // otherwise go back to waiting.
  live->ended = true;
  live->gone.cancel();
  // end_live may have cleared this already and a newer process may stand here, which must stay.
  if (live_ == live) live_.reset();
}

// Ends the process and returns once its reader is done. Without `kill` it asks politely and forces
// the end after the stop timeout; with it, the force comes at once. Several callers may wait here
// together, and only the first sends the stop.
asio::awaitable<void> ToolWorker::end_live(std::shared_ptr<Live> live, bool kill) {
  auto self = shared_from_this();
  if (!live->ended) {
    if (!live->ending) {
      live->ending = true;
      if (!kill) {
        try {
          live->harness->session().send_control("stop");
        } catch (const std::exception&) {
          kill = true;  // gone already, or its pipe is: the ending below sees to it
        }
      }
    }
    auto executor = co_await asio::this_coro::executor;
    // Never waited on: it only holds the moment at which patience ends, which the wait on `gone`
    // borrows.
    asio::steady_timer bound(executor);
    bound.expires_after(ks_sdk::real_duration(kill ? 0.0 : ipc::STOP_TIMEOUT));
    bool killed = false;
    while (!live->ended) {
      boost::system::error_code ec;
      if (!killed) {
        // Whichever comes first: the reader's end or the bound.
        live->gone.expires_at(bound.expiry());
        co_await live->gone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (live->ended) break;
        // A wait cancelled before the bound only means that another caller moved the timer, so the
        // loop waits again; a wait that ran out, or a bound already passed, leads to the kill.
        if (ec != asio::error::operation_aborted || asio::steady_timer::clock_type::now() >= bound.expiry()) {
          killed = true;
          try {
            co_await live->harness->session().force_kill();
          } catch (const std::exception& failure) {
            log()->warn("{}: the tool worker could not be ended: {}", id(), failure.what());
          }
          // After the kill the wait has no limit: the reader must still see the stream end and
          // leave the harness.
          live->gone.expires_at(asio::steady_timer::time_point::max());
        }
      } else {
        co_await live->gone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
  }
  if (live_ == live) live_.reset();
}

// Fails every queued and current request with WorkerStopped and ends the process. The worker is
// not retired by this, so a later request may start a new process.
asio::awaitable<void> ToolWorker::stop() {
  auto self = shared_from_this();
  ++stops_;
  auto stopped = [] { return std::make_exception_ptr(WorkerStopped()); };
  for (auto& job : queue_) settle(job, std::nullopt, stopped());
  queue_.clear();
  // Also wakes the server, which may be waiting for this request's answer.
  if (current_) settle(current_, std::nullopt, stopped());
  if (live_) {
    try {
      co_await end_live(live_, false);
    } catch (const std::exception& failure) {
      log()->warn("{}: the tool worker did not stop cleanly: {}", id(), failure.what());
    }
  }
}

asio::awaitable<void> ToolWorker::retire() {
  auto executor = co_await asio::this_coro::executor;
  auto job = std::make_shared<Job>(executor, Job::Kind::retire);
  try {
    co_await submit(job, std::nullopt);
  } catch (const std::exception& failure) {
    log()->warn("{}: the tool worker did not retire cleanly: {}", id(), failure.what());
  }
}

// The manifest counts only when the worker is first made; a known id returns the existing worker
// even if the manifest differs, until retire_changed removes it.
std::shared_ptr<ToolWorker> ToolWorkers::of(const ks_sdk::Manifest& manifest) {
  auto found = workers_.find(manifest.id);
  if (found != workers_.end()) return found->second;
  auto worker = maker_(manifest);
  workers_.emplace(manifest.id, worker);
  return worker;
}

asio::awaitable<void> ToolWorkers::stop_all() {
  auto executor = co_await asio::this_coro::executor;
  // Started together, then waited for in turn: each stop raises nothing.
  std::vector<std::shared_ptr<asio::steady_timer>> finished;
  for (auto& [id, worker] : workers_) {
    auto done = std::make_shared<asio::steady_timer>(executor);
    done->expires_at(asio::steady_timer::time_point::max());
    auto flag = std::make_shared<bool>(false);
    finished.push_back(done);
    asio::co_spawn(executor,
                   [worker = worker, done, flag]() -> asio::awaitable<void> {
                     try {
                       co_await worker->stop();
                     } catch (const std::exception& failure) {
                       log()->warn("{}: the tool worker did not stop: {}", worker->id(), failure.what());
                     }
                     // The earliest time point marks the stop as finished. A stop that ends before
                     // the loop below reaches it is therefore not waited for, where a bare cancel
                     // would have been missed.
                     done->expires_at(asio::steady_timer::time_point::min());
                     done->cancel();
                   },
                   asio::detached);
  }
  for (auto& done : finished) {
    boost::system::error_code ec;
    while (done->expiry() != asio::steady_timer::time_point::min())
      co_await done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Removes each worker whose manifest is no longer the current one. A manifest that is gone or
// cannot be read counts as changed.
void ToolWorkers::retire_changed(
    const std::function<std::optional<ks_sdk::Manifest>(const std::string& plugin_id)>& current) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    std::optional<ks_sdk::Manifest> now;
    try {
      now = current(it->first);
    } catch (const std::exception& failure) {
      log()->warn("{}: the current manifest could not be read: {}", it->first, failure.what());
    }
    if (now && *now == it->second->manifest()) {
      ++it;
      continue;
    }
    // Taken out of the pool at once, so the next lookup makes a new worker while this one finishes
    // its queue; for a time both may have a process.
    auto worker = it->second;
    it = workers_.erase(it);
    if (!worker->executor_) {
      // Never asked anything: nothing runs that could answer.
      worker->retired_ = true;
      continue;
    }
    asio::co_spawn(*worker->executor_, [worker]() -> asio::awaitable<void> { co_await worker->retire(); },
                   asio::detached);
  }
}

asio::awaitable<void> ToolWorkers::close() {
  // The workers are stopped before the pool lets go of them.
  co_await stop_all();
  workers_.clear();
}

}  // namespace ks_core::plugins
