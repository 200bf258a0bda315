/*
 * Keeps the update state current by asking the service when a check is due or forced. start()
 * spawns beat(), which sleeps, looks at the switch and until_due(), and calls run_once(); that
 * folds the client's answer into the state, stores it and then tells the listener. The getters
 * read the same state, so they show a new offer before the listener hears of it.
 */
#include "ks_core/updates/service_checker.hpp"

#include <algorithm>

#include "ks_core/background/stop.hpp"
#include "ks_core/logs.hpp"
#include "ks_sdk/semver.hpp"

namespace ks_core::updates {

namespace {

constexpr std::string_view LOGGER = "ks_core.updates.checker";

isotime::UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

ServiceChecker::ServiceChecker(boost::asio::any_io_executor loop, UpdateClient client, UpdateStateFile state,
                               CheckerParts parts)
    : loop_(std::move(loop)), client_(std::move(client)), state_(std::move(state)), parts_(std::move(parts)) {
  // Gaps are filled once here, so the other methods call these parts without testing them; no
  // switch counts as on.
  if (!parts_.enabled) parts_.enabled = [] { return true; };
  if (!parts_.now) parts_.now = utc_now;
  if (parts_.clock == nullptr) parts_.clock = &ks_sdk::system_clock();
  const auto& held = state_.state().latest;
  // An offer of 1.4.0 goes once 1.4.0 itself runs, while last_check stays and the daily rhythm
  // continues.
  if (held && !ks_sdk::is_newer(held->version, parts_.current_version)) {
    UpdateState caught_up = state_.state();
    caught_up.latest.reset();
    state_.update(std::move(caught_up));
  }
}

ServiceChecker::~ServiceChecker() {
  if (task_ && !task_->done()) task_->cancel();
}

boost::asio::awaitable<std::optional<UpdateInfo>> ServiceChecker::run_once(bool force) {
  if (!force && !enabled()) co_return latest();
  // last_check does not move here, so an overdue check stays due and the loop returns every
  // MIN_SLEEP; the flag keeps that to one log line.
  if (client_.base().empty()) {
    if (!said_unconfigured_) {
      said_unconfigured_ = true;
      logs::logger(LOGGER)->info("no update service is configured ({} is not set); the update check asks nothing",
                                 API_URL_ENV);
    }
    co_return latest();
  }
  const Answer answer = co_await client_.ask(parts_.current_version, !state_.state().first_check_done);
  // Compared with the offer known now, not when the question left: another
  // check may have finished meanwhile.
  UpdateState next = state_.state();
  const std::optional<UpdateInfo> before = next.latest;
  // Failed attempts are stamped too, so the next daily check waits a full day either way.
  next.last_check = isotime::format_utc(parts_.now());
  next.reachable = answer.reached;
  // Any answer replaces the held offer, even one without a feed; an unreached service leaves it
  // standing.
  if (answer.reached) {
    next.first_check_done = true;
    next.latest.reset();
    if (answer.feed && ks_sdk::is_newer(answer.feed->version, parts_.current_version)) next.latest = answer.feed;
  }
  const bool changed = next.latest != before;
  state_.update(std::move(next));
  if (changed && on_change_) co_await on_change_();
  co_return latest();
}

double ServiceChecker::until_due() const {
  const auto last = isotime::parse_iso(state_.state().last_check);
  if (!last) return 0.0;
  const double since = std::chrono::duration<double>(parts_.now() - *last).count();
  // A check 72000 s ago leaves 14400 s; one two days ago gives zero.
  return std::max(0.0, DAY - since);
}

boost::asio::awaitable<void> ServiceChecker::beat() {
  for (;;) {
    double pause = BEAT;
    if (enabled()) {
      if (until_due() <= 0.0) {
        try {
          co_await run_once(false);
        } catch (...) {
          const auto failure = std::current_exception();
          // Cancellation must get out, or stop() could not end the loop; other failures are logged
          // and the loop goes on.
          if (background::is_cancellation(failure)) throw;
          logs::logger(LOGGER)->error("The update check failed: {}", background::describe_kind(failure));
        }
      }
      // 14400 s left sleeps 3600, 20 s left sleeps 60.
      pause = std::min(BEAT, std::max(MIN_SLEEP, until_due()));
    }
    co_await parts_.clock->sleep(pause);
  }
}

boost::asio::awaitable<void> ServiceChecker::start() {
  if (task_ && !task_->done()) co_return;
  task_ = background::spawn_guarded(loop_, std::string(TASK_NAME), beat(), LOGGER);
}

boost::asio::awaitable<void> ServiceChecker::stop() {
  if (!task_) co_return;
  // Taken out of the member before the wait, so a start() meanwhile does not mistake the ending
  // task for a running one.
  auto task = std::move(task_);
  co_await background::stop_background(task);
}

}  // namespace ks_core::updates
