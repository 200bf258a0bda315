// The one end every run passes, however it ended, and the two ways a run is
// ended from outside: a stop, and the core shutting down.

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <set>

#include "ks_core/logs.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::run {

namespace asio = boost::asio;
namespace bg = ks_core::background;

namespace {

const auto& log() { return detail::manager_log(); }

std::string kind_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RunError&) {
    return "RunError";
  } catch (const std::invalid_argument&) {
    return "ValueError";
  } catch (const std::logic_error&) {
    return "LogicError";
  } catch (const std::runtime_error&) {
    return "RuntimeError";
  } catch (...) {
    return "Exception";
  }
}

// Runs one end step; a failure is logged so that the steps after it still run.
template <class F>
void step(const char* what, const std::string& run_id, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    log()->error("run {}: {} failed: {}", run_id, what, e.what());
  }
}

}  // namespace

asio::awaitable<void> RunManager::_supervise(std::shared_ptr<Live> live) {
  // Whoever launched the run answers first: it begins once the loop regains
  // control, so that its start is told before anything of its end.
  co_await asio::post(loop_, asio::use_awaitable);
  LiveRun& run = *live->run;
  const std::string run_id = run.id();
  const std::string project_id = run.project().id;
  std::exception_ptr leaving;  // a cancellation, let out after the end sequence
  std::exception_ptr failure;
  try {
    co_await run.execute();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (bg::is_cancellation(failure)) {
      leaving = failure;
    } else {
      try {
        log()->error("run {} of project {} blew up: {}", run_id, project_id, bg::describe(failure));
        std::optional<std::string> spoken;
        Json params = Json::object();
        try {
          std::rethrow_exception(failure);
        } catch (const RunError& e) {
          if (e.key() && !e.key()->empty()) {
            spoken = e.key();
            params = e.params();
          }
        } catch (...) {
        }
        if (!spoken) params = Json{{"error", kind_of(failure)}, {"detail", bg::describe(failure)}};
        run.fail(spoken.value_or(std::string(CORE_ERROR)), std::move(params));
      } catch (...) {
        leaving = std::current_exception();
      }
    }
  }
  // The end sequence must be able to wait (the cover) even after a cancel.
  if (leaving) co_await asio::this_coro::reset_cancellation_state();

  // E1 to E10 run as one block on the loop; a failed step never keeps the
  // run among the live ones or its slot from being freed.
  std::optional<RunStatus> final_status;
  step("marking it finished", run_id, [&] { run.set_state(RunState::FINISHED); });
  step("building its final status", run_id, [&] {
    final_status.emplace(run.status());
    _keep_ended(run_id, project_id, *final_status);
  });
  if (final_status) {
    step("recording its finish", run_id, [&] {
      if (options_.record_finish)
        options_.record_finish(run, *final_status);
      else
        _default_record_finish(run, *final_status);
    });
  }
  Candidates candidates;
  step("counting the project's files", run_id, [&] {
    if (options_.recount_files) candidates = options_.recount_files(run);
  });
  _forget_live(run_id);
  ending_.push_back(live);
  struct Ended {
    std::vector<std::shared_ptr<Live>>& ending;
    const Live* live;
    ~Ended() {
      ending.erase(std::remove_if(ending.begin(), ending.end(), [this](const auto& one) { return one.get() == live; }),
                   ending.end());
    }
  } ended{ending_, live.get()};
  // Nothing from the finish to the window's shift waits: whoever sees the
  // run finished sees its end told and its slot taken by the next in line.
  // The queue's file follows on its own thread, the entry's going and the
  // next launch in one save.
  std::optional<RunQueue::SaveHold> one_save;
  one_save.emplace(queue_);
  if (!closing_) {
    step("leaving the queue", run_id, [&] { queue_.remove(project_id); });
    _publish_queue();
  } else {
    // Closing keeps the line for the next start to offer; without its run,
    // the line reads as still to be run, not as a run that ended.
    step("keeping its line", run_id, [&] { queue_.forget_run(project_id); });
  }
  published_.erase(run_id);
  step("announcing its last files", run_id, [&] {
    if (run.arrivals_pending()) events_->publish(events::ITEMS_ARRIVED, run.take_arrivals(detail::monotonic_seconds()));
  });
  if (final_status) events_->publish(events::RUN_ENDED, final_status->to_dict());
  if (!closing_) {
    try {
      co_await _pump();
    } catch (const std::exception& e) {
      log()->error("run {}: the window shift after it failed: {}", run_id, e.what());
    }
  }
  one_save.reset();
  // After the end is told: every row is committed already, and closing the
  // project's database folds its log into the file with a sync of its own.
  {
    std::exception_ptr close_failure;
    try {
      co_await run.close_books();
    } catch (...) {
      close_failure = std::current_exception();
    }
    if (close_failure) {
      if (bg::is_cancellation(close_failure))
        leaving = leaving ? leaving : close_failure;
      else
        log()->error("run {}: closing its project's database failed: {}", run_id, bg::describe(close_failure));
    }
  }
  // E11: the cover, closing or not; a cancel meanwhile cuts it short.
  if (options_.refresh_cover) {
    std::exception_ptr cover_failure;
    try {
      co_await options_.refresh_cover(run, std::move(candidates));
    } catch (...) {
      cover_failure = std::current_exception();
    }
    if (cover_failure) {
      if (bg::is_cancellation(cover_failure))
        leaving = leaving ? leaving : cover_failure;
      else
        log()->error("run {}: the cover step failed: {}", run_id, bg::describe(cover_failure));
    }
  }
  if (leaving) std::rethrow_exception(leaving);
}

asio::awaitable<RunStatus> RunManager::stop(const std::string& run_id) {
  auto live = _find(run_id);
  if (!live) throw NoSuchRun("no live run " + ks_sdk::pytext::repr(run_id));
  co_await live->run->request_stop();
  co_return live->run->status();
}

asio::awaitable<void> RunManager::shutdown() {
  closing_ = true;
  auto settle = [](bg::TaskHandle& task, const char* what) -> asio::awaitable<void> {
    if (!task) co_return;
    task->cancel();
    co_await task->join();
    if (task->end() == bg::Task::End::failed)
      log()->error("the {} had failed: {}", what, bg::describe(task->failure()));
    task.reset();
  };
  co_await settle(restore_timer_, "restore offer's clock");

  // Ask every run first, so their stops go on side by side. Asking may
  // suspend, so the live list is read afresh after each answer: whatever is
  // live is asked once, and the waits below cover every run asked.
  std::vector<std::shared_ptr<Live>> asked;
  std::set<const Live*> seen;
  for (;;) {
    std::shared_ptr<Live> next;
    for (const auto& live : runs_)
      if (!seen.count(live.get())) {
        next = live;
        break;
      }
    if (!next) break;
    seen.insert(next.get());
    asked.push_back(next);
    try {
      co_await next->run->request_stop();
    } catch (const std::exception& e) {
      log()->warn("run {} could not be asked to stop: {}", next->run->id(), e.what());
    }
  }
  // Then wait for all of them at once, each within its own bound, and for the
  // runs that had ended but were still finishing (their cover); one still
  // going at its bound is cancelled and its end sequence runs in closing form.
  for (const auto& live : ending_)
    if (!seen.count(live.get())) asked.push_back(live);
  std::vector<bg::TaskHandle> waits;
  for (const auto& live : asked) {
    if (!live->task) continue;
    auto task = live->task;
    const auto bound = options_.shutdown_wait;
    waits.push_back(bg::spawn(loop_, "shutdown-" + live->run->id(), [task, bound]() -> asio::awaitable<void> {
      co_await bg::wait_or_cancel(task, bound);
    }));
  }
  for (const auto& wait : waits) co_await wait->join();

  co_await settle(ticker_, "progress ticker");
}

}  // namespace ks_core::run
