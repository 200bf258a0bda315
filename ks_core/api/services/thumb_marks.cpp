#include "ks_core/api/services/thumb_marks.hpp"

#include <boost/asio/post.hpp>
#include <map>

#include "ks_core/background/tasks.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/storage/project_db.hpp"

namespace ks_core::api {

namespace {

auto log() { return logs::logger("ks_core.thumbs.marks"); }

}  // namespace

bool write_thumb_marks(const std::filesystem::path& project_dir, const std::vector<ThumbMark>& marks) {
  std::error_code ignored;
  // A project deleted while its thumbnails were being made: opening would
  // make its folder and an empty database again.
  if (!std::filesystem::is_regular_file(project_dir / storage::project_db::PROJECT_DB_NAME, ignored)) return false;
  storage::Connection db = storage::project_db::open_project_db(project_dir);
  bool taught = false;
  try {
    storage::Transaction transaction(db);
    // The registries' statements go before the commit.
    {
      std::map<std::string, run::ProjectRegistry> registries;
      for (const ThumbMark& mark : marks) {
        auto found = registries.find(mark.plugin_id);
        if (found == registries.end()) found = registries.try_emplace(mark.plugin_id, db, mark.plugin_id).first;
        run::ProjectRegistry& registry = found->second;
        // What was learned of another version of the item is not the
        // item's: it is made again when next asked.
        const bool marked = registry.mark_thumb(mark.key, mark.failed, mark.version) || !mark.version;
        if (!marked) continue;
        if (mark.learned) registry.measure(mark.key, mark.width, mark.height, mark.duration);
        if (mark.sound) registry.recategorise(mark.key, ks_sdk::FileCategory::audio);
        taught = taught || mark.learned || mark.sound;
      }
    }
    transaction.commit();
  } catch (...) {
    db.close();
    throw;
  }
  db.close();
  return taught;
}

struct ThumbMarks::Told {
  std::function<void(const std::string&)> measured;
  // Read and written on the loop, or once it ran its last.
  bool quiet = false;
};

ThumbMarks::ThumbMarks(boost::asio::any_io_executor loop, std::function<void(const std::string&)> measured)
    : loop_(std::move(loop)), told_(std::make_shared<Told>(Told{std::move(measured)})) {}

ThumbMarks::~ThumbMarks() {
  thread_.join();
  // What the last batches taught is told by nobody: the services that would
  // hear it go with this.
  told_->quiet = true;
}

void ThumbMarks::quiet() { told_->quiet = true; }

void ThumbMarks::add(ThumbMark mark) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(mark));
  if (draining_) return;
  draining_ = true;
  boost::asio::post(thread_, [this] { drain(); });
}

boost::asio::awaitable<void> ThumbMarks::settled() {
  {
    std::lock_guard lock(mutex_);
    if (!draining_) co_return;
  }
  // The thread takes its jobs in order: this one runs after the batches
  // that hold every outcome handed in so far.
  co_await background::run_blocking(thread_, [] {});
}

void ThumbMarks::drain() {
  for (;;) {
    std::vector<ThumbMark> batch;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) {
        draining_ = false;
        return;
      }
      batch.swap(pending_);
    }
    // Grouped by project, each project's marks in the order they came.
    std::map<std::filesystem::path, std::vector<ThumbMark>> by_project;
    for (ThumbMark& mark : batch) by_project[mark.project_dir].push_back(std::move(mark));
    std::vector<std::string> taught;
    for (const auto& [project_dir, marks] : by_project) {
      try {
        if (write_thumb_marks(project_dir, marks)) taught.push_back(project_dir.filename().string());
      } catch (const std::exception& error) {
        log()->warn("could not record {} thumbnails of {}: {}", marks.size(), project_dir.string(), error.what());
      }
    }
    if (!taught.empty())
      boost::asio::post(loop_, [told = told_, taught = std::move(taught)] {
        if (told->quiet) return;
        for (const auto& project_id : taught) told->measured(project_id);
      });
  }
}

}  // namespace ks_core::api
