#pragma once
// The core's one thumbnail queue: a run's landed files wait on a background
// stack worked by a bounded number of tasks, a person's misses are made at
// once (make_now), and every outcome goes to one callback. Pictures are
// rendered in the picture pool, videos through ffprobe and ffmpeg awaited on
// the loop; the cache is written on the core's thread pool.
//
// Everything here runs on the event loop thread and takes no lock.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ks_core/thumbs/ffmpeg.hpp"
#include "ks_core/thumbs/generator.hpp"
#include "ks_core/thumbs/pool.hpp"
#include "ks_core/thumbs/store.hpp"

namespace ks_core::thumbs {

namespace fs = std::filesystem;

inline constexpr double BATCH_DELAY = 0.05;
// How long close waits for renders and writes under way before the caches shut.
inline constexpr double CLOSE_WAIT = 5.0;

// max(1, min(4, N - 1)) for N processors; N is taken as 2 when none is reported.
int default_workers(unsigned reported);
int default_workers();

struct ThumbRequest {
  fs::path project_dir;
  std::string key;
  fs::path source;
  std::string plugin_id;
  // The version of the item (its row's updated_at) the picture is made for:
  // its outcome marks that version alone, and its picture is cached only
  // while the item still stands at it. None: not known yet, taken from the
  // item when the request's turn comes.
  std::optional<std::string> version;
  using Id = std::pair<std::string, std::string>;
  Id id() const { return {project_dir.string(), key}; }
  bool operator==(const ThumbRequest&) const = default;
};

// None: nothing was learned; a Rendered without data: no picture, with what was measured.
using Outcome = std::optional<Rendered>;
using Notify = std::function<void(const ThumbRequest&, const Outcome&)>;
// The request as its item stands when its turn comes: the file the item names
// now and the item's version now, or none when there is nothing to make (the
// item has no file any more, or its picture was made meanwhile). A request
// waits while its item is renamed, swapped or fetched again.
using Current = std::function<std::optional<ThumbRequest>(const ThumbRequest&)>;
using VideoToolsProvider = std::function<std::optional<FfmpegTools>()>;

// What making one thumbnail at once came to.
struct MadeNow {
  // The picture of the file the item names now. None, and not `moved`: no
  // picture could be made of it (the file holds none, or no generator ran).
  std::optional<std::string> data;
  // The item moved on while its picture was made (renamed, swapped, fetched
  // again, or its file was not where its row said) and did not stand still
  // for the tries that followed it: nothing is known of it now; ask again.
  bool moved = false;
  bool has_value() const { return data.has_value(); }
  explicit operator bool() const { return data.has_value(); }
};
// How often make_now follows an item that moves on under it before it says so.
inline constexpr int MAKE_NOW_TURNS = 3;

struct ThumbQueueOptions {
  Notify notify;
  std::optional<int> workers;                // default: default_workers()
  std::shared_ptr<PicturePool> executor;     // given: used, never shut, reset or replaced
  int size = THUMB_SIZE;
  int quality = QUALITY;
  VideoToolsProvider video_tools;            // default: find_tools() with no configured path
  std::optional<fs::path> program;           // the pool's executable; default frozen::executable()
  double ffmpeg_timeout = FFMPEG_TIMEOUT;
};

class ThumbQueue {
 public:
  // `loop` runs the queue; `blocking` the cache writes. Starts nothing.
  ThumbQueue(boost::asio::any_io_executor loop, boost::asio::thread_pool::executor_type blocking,
             ThumbQueueOptions options = {});
  ThumbQueue(const ThumbQueue&) = delete;
  ThumbQueue& operator=(const ThumbQueue&) = delete;
  ~ThumbQueue();

  void attach(Notify notify, Current current = {});
  ThumbStore& store();
  // Whether videos get pictures: the tools are looked for once (a settings
  // read and a search of PATH, too dear for every landed file), and again
  // only after relearn_video, which a change of "ffmpeg_path" calls.
  bool video_supported();
  // Whether close has begun: nothing new is made from then on.
  bool closed() const;
  void relearn_video();

  // One thumbnail at once, outside the stack: the WebP bytes, or none. A
  // request without a version is made as its item stands now (Current). A
  // picture is given only while its item still names the file it was made
  // of, as that version; when the item moved on meanwhile, the file it names
  // now is made instead, and when it keeps moving the answer says so.
  boost::asio::awaitable<MadeNow> make_now(ThumbRequest request);
  // A run's file (bottom of the stack) or an urgent ask (top). Ignored once closed.
  void submit(ThumbRequest request, bool urgent = false);
  // Requests waiting on the stack (not those being made).
  std::size_t depth() const;
  // The project of that folder is being deleted: its waiting requests go,
  // and nothing under way or later writes its cache again.
  void forget_project(const fs::path& project_dir);
  // Drops waiting requests, shuts the owned pool without waiting for it,
  // waits at most CLOSE_WAIT for work under way, closes every cache.
  boost::asio::awaitable<void> close();
  // For tests: until the stack is empty and no worker runs.
  boost::asio::awaitable<void> drain();

  // Requests the background workers have finished.
  long long completed() const;
  // Worker tasks running now.
  int running() const;
  int workers() const;
  // The pool picture jobs go to now, if built (for tests and diagnostics).
  std::shared_ptr<PicturePool> executor() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ks_core::thumbs
