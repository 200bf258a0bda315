#pragma once
// What a run leaves on its project's card: the count and size of the
// project's files, stored once at the end of every run, and the card picture
// (cover.webp in the project folder), drawn from the first landed file that
// gives one, or at the end from the project's first picture-capable file.
// None of it ever changes a run's state, result, history or journal.
//
// Everything runs on the core's event loop; the thumbnail cache read and the
// cover save go to the thread pool. The composition root builds these once
// and plugs them into RunManagerOptions and LaunchServices.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ks_core/events.hpp"
#include "ks_core/paths.hpp"
#include "ks_core/run/manager.hpp"
#include "ks_core/run/run.hpp"

namespace ks_core::thumbs {
class ThumbQueue;
}

namespace ks_core::run {

struct CardParts {
  explicit CardParts(paths::CorePaths core_paths) : paths(std::move(core_paths)) {}

  paths::CorePaths paths;
  // "project.changed" once a run drew the cover; none: nothing is announced.
  events::Broadcaster* events = nullptr;
  // None: no thumbnail is queued and no card picture drawn; files are still counted.
  std::shared_ptr<thumbs::ThumbQueue> thumbs;
  // The cache read and the cover save; required when `thumbs` is given.
  std::shared_ptr<boost::asio::thread_pool> pool;
  // Stores a project's (count, size); none: nothing is stored.
  std::function<void(const std::string& project_id, std::int64_t count, std::int64_t size)> note_files;
  // Landed files of one run that may be tried for the picture, and the
  // seconds one attempt may wait for it (the save that follows not counted).
  int cover_tries = COVER_TRIES;
  double cover_budget = COVER_BUDGET;
  // The picture process's program; none: this executable.
  std::optional<std::filesystem::path> program;
};

// The callbacks, typed as the manager's options and the launch's services
// take them.
struct CardServices {
  // RunManagerOptions::recount_files: stores the project's file count and
  // size, and answers its first picture-capable file.
  std::function<Candidates(LiveRun& run)> recount_files;
  // RunManagerOptions::refresh_cover: waits for the run's landing attempts,
  // then tries the first candidate unless a cover is settled.
  std::function<boost::asio::awaitable<void>(LiveRun& run, Candidates candidates)> refresh_cover;
  // LaunchServices::queue_thumbnail: queues a landed file's thumbnail at the
  // bottom of the stack; true when a picture can be made from it here now.
  std::function<bool(const ProjectRef& project, const std::string& key, const std::filesystem::path& file)>
      queue_thumbnail;
  // LaunchServices::picture_landed: offers a landed picture for the card;
  // never waits.
  std::function<void(const CardSubject& run, const std::string& key, const std::string& relative)> picture_landed;
  // LaunchServices::tally_files: what recount_files reads, read through the
  // run's own registry on its database thread.
  std::function<FileTally(const std::string& project_id, ProjectRegistry& registry)> tally_files;
};

// std::invalid_argument for a thumbnail queue without a pool.
CardServices make_card_services(boost::asio::any_io_executor loop, CardParts parts);

}  // namespace ks_core::run
