// The queue window: while fewer runs are live than the window holds, the
// first waiting entry launches; one that is refused leaves the queue with a
// line in the core journal instead of blocking it.

#include "ks_core/isotime.hpp"
#include "ks_core/storage/aside.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_sdk/pytext.hpp"

namespace ks_core::run {

namespace asio = boost::asio;

namespace {

const auto& log() { return detail::manager_log(); }

// The flag that refuses a second shift, put back however the shift ends.
class Pumping {
 public:
  explicit Pumping(bool& flag) : flag_(flag) { flag_ = true; }
  ~Pumping() { flag_ = false; }
  Pumping(const Pumping&) = delete;
  Pumping& operator=(const Pumping&) = delete;

 private:
  bool& flag_;
};

std::string type_name_of(const std::exception& e) {
  // Kinds of failure the core knows by name; anything else by its role.
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::logic_error*>(&e)) return "LogicError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  return "Exception";
}

}  // namespace

ProjectRef RunManager::_project(const std::string& project_id) {
  if (!options_.fetch_project) throw RunError("this run manager was built without a way to read projects");
  auto project = options_.fetch_project(project_id);
  if (!project) throw RunError("no project " + ks_sdk::pytext::repr(project_id));
  return *project;
}

asio::awaitable<RunManager::Refusals> RunManager::_pump() {
  Refusals refusals;
  if (pumping_) co_return refusals;
  {
    Pumping guard(pumping_);
    struct Publish {
      RunManager* self;
      ~Publish() { self->_publish_queue(); }
    } publish_after{this};
    // A run launched once closing could outlive the shutdown and the database
    // under it; a shift that was already on its way launches nothing then.
    while (!closing_ && static_cast<int>(runs_.size()) < max_runs_) {
      const auto waiting = queue_.waiting(_running_projects());
      if (waiting.empty()) break;
      QueueEntry entry = waiting.front();
      if (prepared_ && prepared_->first == entry.project_id) entry.rows = prepared_->second;
      try {
        const ProjectRef project = _project(entry.project_id);
        _launch(project, entry);
      } catch (const RunError& error) {
        log()->info("queued project {} cannot run: {}", entry.project_id, error.what());
        _retire(entry.project_id, error, refusals);
      } catch (const std::exception& error) {
        log()->error("queued project {} blew up on launch: {}", entry.project_id, error.what());
        _retire(entry.project_id, RunError(type_name_of(error) + ": " + error.what()), refusals);
      }
    }
  }
  co_return refusals;
}

void RunManager::_retire(const std::string& project_id, const RunError& error, Refusals& refusals) {
  queue_.remove(project_id);
  _note_refusal(project_id, error);
  refusals.emplace_back(project_id, error);
}

bool RunManager::_project_exists(const std::string& project_id) {
  if (options_.core_db == nullptr) return false;
  auto statement = options_.core_db->prepare("SELECT 1 FROM project WHERE id = ?");
  statement.bind(1, project_id);
  return statement.executeStep();
}

void RunManager::_note_refusal(const std::string& project_id, const RunError& error) {
  if (!_project_exists(project_id)) {
    log()->info("queued project {} is gone; nothing to write a refusal against", project_id);
    return;
  }
  auto write = [at = isotime::now_utc(), project_id, params = ks_sdk::write_json(Json{{"reason", error.what()}})](
                   storage::Connection& db) {
    auto line = db.prepare("INSERT INTO core_journal (at, project_id, key, params) VALUES (?, ?, ?, ?)");
    line.bind(1, at);
    line.bind(2, project_id);
    line.bind(3, std::string(RUN_REFUSED));
    line.bind(4, params);
    line.exec();
  };
  // On the lane, in order, with nobody waiting: the loop never waits on
  // core.db's lock for a journal line.
  if (options_.lane != nullptr) {
    options_.lane->post("writing the refusal of " + project_id + " to the journal", std::move(write));
    return;
  }
  try {
    write(*options_.core_db);
  } catch (const std::exception& e) {
    log()->error("could not write the refusal of {} to the journal: {}", project_id, e.what());
  }
}

Json RunManager::_queue_payload() const {
  const auto running = _running_projects();
  Json entries = Json::array();
  for (const auto& entry : queue_.entries()) {
    const auto position = queue_.position_of(entry.project_id, running);
    entries.push_back(Json{{"project_id", entry.project_id},
                           {"active", running.count(entry.project_id) > 0},
                           {"position", position ? Json(*position) : Json(nullptr)}});
  }
  return Json{{"queue", std::move(entries)}};
}

void RunManager::_publish_queue() {
  Json payload = _queue_payload();
  if (payload == published_queue_) return;
  published_queue_ = payload;
  events_->publish(events::QUEUE_CHANGED, std::move(payload));
}

bool RunManager::cancel_queued(const std::string& project_id) {
  if (_running_projects().count(project_id)) return false;
  if (!queue_.remove(project_id)) return false;
  _publish_queue();
  return true;
}

std::vector<events::Event> RunManager::queue_events() const {
  std::vector<events::Event> out;
  if (queue_.size() > 0) out.emplace_back(events::QUEUE_CHANGED, _queue_payload());
  if (offer_) out.emplace_back(events::QUEUE_OFFERED, _offer_payload());
  return out;
}

}  // namespace ks_core::run
