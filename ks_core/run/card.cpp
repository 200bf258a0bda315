// The project's card after and during a run: its file count and the cover.

#include "ks_core/run/card.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <deque>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "ks_core/background/tasks.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/storage/migrations.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_core/thumbs/cover.hpp"
#include "ks_core/thumbs/generator.hpp"
#include "ks_core/thumbs/queue.hpp"
#include "ks_sdk/paths.hpp"

namespace ks_core::run {

namespace asio = boost::asio;
namespace bg = ks_core::background;
namespace fs = std::filesystem;

namespace {

const auto& log() { return detail::manager_log(); }

// The failures a count or a picture may meet that leave the run alone: the
// database's and the operating system's.
bool database_or_disk(const std::exception_ptr& error, std::string& what) {
  try {
    std::rethrow_exception(error);
  } catch (const SQLite::Exception& e) {
    what = e.what();
  } catch (const storage::MigrationError& e) {
    what = e.what();
  } catch (const std::system_error& e) {
    what = e.what();
  } catch (...) {
    return false;
  }
  return true;
}

constexpr auto COVER_STEP = std::chrono::duration_cast<bg::Duration>(std::chrono::milliseconds(100));

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

const std::vector<std::string>& renderable() {
  static const std::vector<std::string> all(thumbs::RENDERABLE_EXTENSIONS.begin(),
                                            thumbs::RENDERABLE_EXTENSIONS.end());
  return all;
}

// One run's card picture: the landed files kept for an attempt, the task
// working through them, how many it took, and whether a cover now exists.
struct Cover {
  CardSubject subject;
  std::deque<std::pair<std::string, std::string>> waiting;
  bg::TaskHandle task;
  int tries = 0;
  bool settled = false;
};

class Card : public std::enable_shared_from_this<Card> {
 public:
  Card(asio::any_io_executor loop, CardParts parts) : loop_(std::move(loop)), parts_(std::move(parts)) {}

  // Any thread: touches only the registry it is given.
  static FileTally tally(ProjectRegistry& registry, const std::string& project_id) {
    FileTally out;
    try {
      out.held = registry.holdings();
      out.found = registry.representatives(renderable(), 1);
    } catch (...) {
      std::string what;
      if (!database_or_disk(std::current_exception(), what)) throw;
      log()->warn("could not count the files of project {}: {}", project_id, what);
      return {};
    }
    return out;
  }

  Candidates recount(LiveRun& run) {
    const auto& project = run.project();
    std::optional<FileTally> counted = run.take_tally();
    if (!counted) {
      try {
        // A connection of its own, closed whatever happens.
        storage::Connection db = storage::project_db::open_project_db(parts_.paths.project_dir(project.id));
        try {
          ProjectRegistry registry(db, project.plugin_id.value_or(""));
          counted = tally(registry, project.id);
        } catch (...) {
          db.close();
          throw;
        }
        db.close();
      } catch (...) {
        std::string what;
        if (!database_or_disk(std::current_exception(), what)) throw;
        log()->warn("could not count the files of project {}: {}", project.id, what);
        return {};
      }
    }
    if (!counted->held) return {};
    const auto [files, bytes] = *counted->held;
    if (parts_.note_files) {
      // The candidates still serve the cover when storing the numbers fails.
      try {
        parts_.note_files(project.id, files, bytes);
      } catch (const std::exception& e) {
        log()->warn("could not store the file count of project {}: {}", project.id, e.what());
      }
    }
    return std::move(counted->found);
  }

  bool queue_thumbnail(const ProjectRef& project, const std::string& key, const fs::path& file) {
    if (!parts_.thumbs) return false;
    // Only a video's picture depends on the tools: other kinds ask nothing.
    if (!thumbs::can_render(file, false) && !(thumbs::can_render(file, true) && parts_.thumbs->video_supported()))
      return false;
    parts_.thumbs->submit(
        thumbs::ThumbRequest{parts_.paths.project_dir(project.id), key, file, project.plugin_id.value_or("")});
    return true;
  }

  void picture_landed(const CardSubject& subject, const std::string& key, const std::string& relative) {
    if (!parts_.thumbs) return;
    auto& cover = covers_[subject.run_id];
    if (!cover) cover = std::make_shared<Cover>(Cover{subject, {}, {}, 0, false});
    if (cover->settled) return;
    if (cover->tries + static_cast<int>(cover->waiting.size()) >= parts_.cover_tries) return;
    cover->waiting.emplace_back(key, relative);
    // A task under way takes the file in its turn: it checks for more
    // without suspending before it ends.
    if (cover->task && !cover->task->done()) return;
    auto self = shared_from_this();
    auto held = cover;
    cover->task = bg::spawn(loop_, "cover-" + subject.run_id,
                            [self, held]() -> asio::awaitable<void> { co_await self->draw_landed(held); });
  }

  asio::awaitable<void> refresh(LiveRun& run, Candidates candidates) {
    auto self = shared_from_this();
    std::shared_ptr<Cover> cover;
    if (const auto it = covers_.find(run.id()); it != covers_.end()) {
      cover = std::move(it->second);
      covers_.erase(it);
    }
    if (!cover) {
      const auto* real = dynamic_cast<const Run*>(&run);
      if (real == nullptr) co_return;
      cover = std::make_shared<Cover>(Cover{real->card_subject(), {}, {}, 0, false});
    }
    // Two attempts at once would both find no cover and both write one.
    if (cover->task) co_await cover->task->wait();
    if (cover->settled || candidates.empty() || !parts_.thumbs) co_return;
    const auto [key, relative] = candidates.front();
    co_await draw(*cover, key, relative);
  }

 private:
  asio::awaitable<void> draw_landed(std::shared_ptr<Cover> cover) {
    while (!cover->waiting.empty() && !cover->settled) {
      auto [key, relative] = std::move(cover->waiting.front());
      cover->waiting.pop_front();
      ++cover->tries;
      co_await draw(*cover, key, relative);
    }
  }

  // One attempt: the cover from this file's thumbnail, unless one exists.
  asio::awaitable<void> draw(Cover& cover, std::string key, std::string relative) {
    auto self = shared_from_this();
    const std::string project_id = cover.subject.project_id;
    const fs::path folder = parts_.paths.project_dir(project_id);
    // A project deleted meanwhile takes its folder along: nothing to draw for.
    if (thumbs::cover::has_cover(folder) || !is_folder(folder)) {
      cover.settled = true;
      co_return;
    }
    auto got = std::make_shared<std::optional<std::string>>();
    const CardSubject subject = cover.subject;
    auto fetch = [self, got, subject, folder, key, relative]() -> asio::awaitable<void> {
      *got = co_await self->picture_of(subject, folder, key, relative);
    };
    auto picture = bg::spawn(loop_, "cover-" + subject.run_id + "-picture", std::move(fetch));
    const auto budget = std::chrono::duration_cast<bg::Duration>(std::chrono::duration<double>(parts_.cover_budget));
    // Waited for in short steps: a core shutting down closes the thumbnail
    // queue first, and a cover in the making is then cut, never waited out.
    bool in_time = false;
    for (bg::Duration waited{}; !in_time && waited < budget && !parts_.thumbs->closed(); waited += COVER_STEP)
      in_time = co_await picture->join_for(std::min<bg::Duration>(COVER_STEP, budget - waited));
    if (!in_time) {
      picture->cancel();
      if (!parts_.thumbs->closed()) log()->info("cover for project {} gave up waiting on its picture", project_id);
      co_return;
    }
    if (picture->end() == bg::Task::End::failed) {
      std::string what;
      if (!database_or_disk(picture->failure(), what)) std::rethrow_exception(picture->failure());
      log()->warn("could not draw a cover for project {}: {}", project_id, what);
      co_return;
    }
    if (!*got || (*got)->empty()) co_return;
    if (!is_folder(folder)) {
      cover.settled = true;
      co_return;
    }
    auto save = [folder, bytes = std::move(**got), program = parts_.program] {
      // The author's artwork may arrive meanwhile: it is never replaced.
      return thumbs::cover::save_cover(folder, bytes, false, program);
    };
    const bool saved = co_await bg::run_blocking(parts_.pool->get_executor(), save);
    if (!saved) {
      cover.settled = thumbs::cover::has_cover(folder);
      co_return;
    }
    cover.settled = true;
    if (parts_.events != nullptr)
      parts_.events->publish(events::PROJECT_CHANGED, Json{{"project_id", project_id}, {"what", "updated"}});
  }

  // The file's cached thumbnail, else one made now when this machine can.
  asio::awaitable<std::optional<std::string>> picture_of(CardSubject subject, fs::path folder, std::string key,
                                                         std::string relative) {
    auto queue = parts_.thumbs;
    if (!queue) co_return std::nullopt;
    thumbs::ThumbStore* store = &queue->store();
    auto read = [queue, store, folder, key] { return store->read(folder, key); };
    auto cached = co_await bg::run_blocking(parts_.pool->get_executor(), read);
    if (cached) co_return cached;
    fs::path source;
    try {
      // A recorded path is only ever used inside the destination.
      source = ks_sdk::paths::resolve_within(subject.destination, relative);
    } catch (const std::exception&) {
      log()->warn("project {}: item {} names a path outside the destination; not drawn", subject.project_id, key);
      co_return std::nullopt;
    }
    if (!thumbs::can_render(source, queue->video_supported())) co_return std::nullopt;
    thumbs::ThumbRequest request{folder, key, source, subject.plugin_id};
    const thumbs::MadeNow made = co_await queue->make_now(std::move(request));
    co_return made.data;
  }

  asio::any_io_executor loop_;
  CardParts parts_;
  std::map<std::string, std::shared_ptr<Cover>> covers_;  // by run id, until the run's refresh
};

}  // namespace

CardServices make_card_services(asio::any_io_executor loop, CardParts parts) {
  if (parts.thumbs && !parts.pool) throw std::invalid_argument("the card services need a pool beside the thumbnail queue");
  auto card = std::make_shared<Card>(std::move(loop), std::move(parts));
  CardServices out;
  out.recount_files = [card](LiveRun& run) { return card->recount(run); };
  out.refresh_cover = [card](LiveRun& run, Candidates candidates) {
    return card->refresh(run, std::move(candidates));
  };
  out.queue_thumbnail = [card](const ProjectRef& project, const std::string& key, const fs::path& file) {
    return card->queue_thumbnail(project, key, file);
  };
  out.picture_landed = [card](const CardSubject& subject, const std::string& key, const std::string& relative) {
    card->picture_landed(subject, key, relative);
  };
  out.tally_files = [](const std::string& project_id, ProjectRegistry& registry) {
    return Card::tally(registry, project_id);
  };
  return out;
}

}  // namespace ks_core::run
