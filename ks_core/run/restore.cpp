// The queue the previous launch left is offered, never loaded: a person
// accepts or declines it, and an offer nobody answers expires a while after
// the first interface joined. Offered entries are in neither the queue nor
// its file, so what is on disk always equals the live queue. A line whose
// run had ended by itself is not offered: the core went before the file
// caught up with that end.

#include <algorithm>

#include "ks_core/logs.hpp"
#include "ks_core/run/history.hpp"
#include "ks_core/run/manager.hpp"

namespace ks_core::run {

namespace asio = boost::asio;
namespace bg = ks_core::background;

namespace {

const auto& log() { return detail::manager_log(); }

}  // namespace

std::optional<RunResult> RunManager::_ended_by_itself(const SavedEntry& line) {
  // A line names the run that was live when it was written. The core's
  // closing takes the run off the lines it keeps, and a run the core never
  // saw end reads as crashed, or as not ended yet: any other end recorded
  // for it came after the file's last write, and the line's work was done.
  if (line.run_id.empty() || options_.core_db == nullptr) return std::nullopt;
  std::optional<RunResult> result;
  try {
    result = stored_result(*options_.core_db, line.project_id, line.run_id);
  } catch (const std::exception& e) {
    // Unsure, the line is offered: the person can still decline it.
    log()->warn("the saved queue's run {} of {} could not be looked up: {}", line.run_id, line.project_id, e.what());
    return std::nullopt;
  }
  if (!result || *result == RunResult::CRASHED) return std::nullopt;
  return result;
}

RestoreOffer RunManager::open_saved_queue() {
  std::vector<QueueEntry> entries;
  for (const auto& line : read_saved(queue_.file())) {
    try {
      if (const auto ended = _ended_by_itself(line)) {
        log()->info("the saved queue mentions {}, whose run {} had ended ({}) before the core went; not offered",
                    line.project_id, line.run_id, to_text(*ended));
        continue;
      }
      const ProjectRef project = _project(line.project_id);
      entries.push_back(QueueEntry{.project_id = line.project_id,
                                   .created_at = project.created_at,
                                   .resume = line.resume,
                                   .trigger = "restore",
                                   .was_active = line.was_active});
    } catch (const RunError&) {
      log()->info("the saved queue mentions {}, which no longer exists", line.project_id);
    } catch (const std::exception& e) {
      // One project that cannot be read now costs its line, not the start-up.
      log()->warn("the saved queue mentions {}, which could not be read: {}", line.project_id, e.what());
    }
  }
  queue_.clear();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const QueueEntry& a, const QueueEntry& b) { return a.order() < b.order(); });
  offer_ = RestoreOffer{std::move(entries)};
  if (offer_) _publish_offer();
  return offer_;
}

void RunManager::note_interface_joined() {
  if (!offer_ || restore_timer_) return;
  const auto ttl = options_.restore_ttl;
  restore_timer_ = bg::spawn_guarded(
      loop_, "queue-restore-offer",
      [this, ttl]() -> asio::awaitable<void> {
        co_await bg::sleep_for(ttl);
        _clear_offer();
      },
      "ks_core.run.manager");
}

void RunManager::_clear_offer() {
  if (!offer_) return;
  offer_ = RestoreOffer{};
  if (restore_timer_) {
    restore_timer_->cancel();  // at expiry that is the running task itself, to no effect
    restore_timer_.reset();
  }
  _publish_offer();
}

Json RunManager::_offer_payload() const {
  Json ids = Json::array();
  for (const auto& entry : offer_.entries) ids.push_back(entry.project_id);
  return Json{{"project_ids", std::move(ids)}, {"count", offer_.entries.size()}};
}

void RunManager::_publish_offer() { events_->publish(events::QUEUE_OFFERED, _offer_payload()); }

bool RunManager::decline_restore() {
  if (!offer_) return false;
  _clear_offer();
  return true;
}

asio::awaitable<int> RunManager::accept_restore() {
  // Entries queued now would run under a manager that is going away.
  if (closing_) throw RunError("the core is shutting down; the saved queue cannot be taken up now");
  const std::vector<QueueEntry> offered = offer_.entries;
  _clear_offer();
  int added = 0;
  for (const auto& entry : offered) {
    if (being_deleted(entry.project_id)) {
      log()->info("the saved queue's project {} is being deleted; it is left out", entry.project_id);
      continue;
    }
    if (queue_.add(entry)) ++added;
  }
  co_await _pump();
  co_await queue_.written();
  _publish_queue();
  co_return added;
}

}  // namespace ks_core::run
