#include "ks_core/thumbs/queue.hpp"

#include <SQLiteCpp/Exception.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "ks_core/background/tasks.hpp"
#include "ks_core/logs.hpp"

namespace ks_core::thumbs {

namespace asio = boost::asio;

namespace {

auto log() { return logs::logger("ks_core.thumbs.queue"); }

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

// How long a search that found no ffmpeg stands before the next ask searches again.
constexpr auto VIDEO_RELOOK = std::chrono::seconds(2);

// A video met with no ffmpeg to make its thumbnail.
struct NoVideoTools {};

// A failed worker: the pool broke, or the system failed while rendering.
bool worker_died(const std::exception_ptr& error, std::string& what) {
  try {
    std::rethrow_exception(error);
  } catch (const BrokenPool& e) {
    what = e.what();
    return true;
  } catch (const std::system_error& e) {
    what = e.what();
    return true;
  } catch (...) {
  }
  return false;
}

// The failures of a cache write that are logged and absorbed.
bool store_error(const std::exception_ptr& error, std::string& what) {
  try {
    std::rethrow_exception(error);
  } catch (const SQLite::Exception& e) {
    what = e.what();
    return true;
  } catch (const std::system_error& e) {
    what = e.what();
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace

int default_workers(unsigned reported) {
  const int n = reported == 0 ? 2 : static_cast<int>(std::min(reported, 1024u));
  return std::max(1, std::min(4, n - 1));
}

int default_workers() { return default_workers(std::thread::hardware_concurrency()); }

struct ThumbQueue::State : std::enable_shared_from_this<ThumbQueue::State> {
  asio::any_io_executor loop;
  asio::thread_pool::executor_type blocking;
  Notify _notify;
  Current _current;
  ThumbStore _store;
  VideoToolsProvider _video_tools;
  // The last look for ffmpeg, so that a run's every file does not search for
  // it again. It still follows the machine: the ffmpeg found is looked at on
  // every ask, and where none was found the search runs again after
  // VIDEO_RELOOK.
  std::mutex _video_mutex;
  std::optional<FfmpegTools> _video_found;
  struct Stamp {
    dev_t device;
    ino_t inode;
    time_t seconds;
    long nanoseconds;
    bool operator==(const Stamp&) const = default;
  };
  // Of the ffmpeg and the ffprobe found, as they were when found.
  std::pair<std::optional<Stamp>, std::optional<Stamp>> _video_stamps;
  std::optional<std::chrono::steady_clock::time_point> _video_looked;
  int _workers = 1;
  std::shared_ptr<PicturePool> _executor;
  bool _owns_executor = true;
  int _size = THUMB_SIZE;
  int _quality = QUALITY;
  std::deque<ThumbRequest> _stack;  // the back is the top
  std::set<ThumbRequest::Id> _queued;
  int _running = 0;
  std::unique_ptr<asio::steady_timer> _batch;
  bool _closed = false;
  long long completed = 0;
  std::optional<fs::path> program;
  double ffmpeg_timeout = FFMPEG_TIMEOUT;
  // Renders and writes under way (both paths), for close to wait on.
  int in_flight = 0;
  int videos = 0;
  std::deque<std::shared_ptr<asio::steady_timer>> video_waiters;

  State(asio::any_io_executor l, asio::thread_pool::executor_type b) : loop(std::move(l)), blocking(b) {}

  struct Busy {
    State& state;
    explicit Busy(State& s) : state(s) { ++state.in_flight; }
    ~Busy() { --state.in_flight; }
  };

  std::shared_ptr<PicturePool> _pool() {
    if (!_executor) _executor = std::make_shared<PicturePool>(_workers, program);
    return _executor;
  }

  void _reset_executor() {
    if (_executor && _owns_executor) {
      _executor->shutdown();
      _executor.reset();
    }
  }

  // After a worker's failure: the pool is set aside, and the next picture
  // builds a new one. Every job of a broken pool hears of the break, some
  // after that new pool exists: a report of a break that the pool now in use
  // has not had leaves it alone.
  void _set_aside_after(const std::exception_ptr& error) {
    bool broke = false;
    try {
      std::rethrow_exception(error);
    } catch (const BrokenPool&) {
      broke = true;
    } catch (...) {
    }
    if (broke && _executor && !_executor->broken()) return;
    _reset_executor();
  }

  void _report(const ThumbRequest& request, const Outcome& made) {
    if (!_notify) return;
    try {
      _notify(request, made);
    } catch (const std::exception& error) {
      log()->error("thumbnail callback failed for {}: {}", request.key, error.what());
    }
  }

  // The file a path names and its last change of any kind: the status time
  // moves with the content, the mode (a lost execute permission) and the links.
  static std::optional<Stamp> stamp_of(const std::optional<fs::path>& path) {
    struct stat info {};
    if (!path || ::stat(path->c_str(), &info) != 0) return std::nullopt;
    return Stamp{info.st_dev, info.st_ino, info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
  }

  // Thread-safe: a run asks from its own thread.
  std::optional<FfmpegTools> video_tools() {
    std::lock_guard lock(_video_mutex);
    const auto now = std::chrono::steady_clock::now();
    const bool relook_due = !_video_looked || now - *_video_looked >= VIDEO_RELOOK;
    bool look = relook_due;
    if (_video_looked && _video_found) {
      // What was found is looked at on every ask; an ffprobe that was not
      // beside it is searched for again after a while.
      look = stamp_of(_video_found->ffmpeg) != _video_stamps.first ||
             stamp_of(_video_found->ffprobe) != _video_stamps.second || (relook_due && !_video_found->ffprobe);
    }
    if (look) {
      _video_found = _video_tools ? _video_tools() : find_tools();
      _video_looked = now;
      _video_stamps = {};
      if (_video_found) _video_stamps = {stamp_of(_video_found->ffmpeg), stamp_of(_video_found->ffprobe)};
    }
    return _video_found;
  }

  void relearn_video() {
    std::lock_guard lock(_video_mutex);
    _video_looked.reset();
  }

  // At most as many videos at once as the pool has processes.
  asio::awaitable<void> video_slot() {
    while (videos >= _workers) {
      auto waiter = std::make_shared<asio::steady_timer>(loop, asio::steady_timer::time_point::max());
      video_waiters.push_back(waiter);
      co_await waiter->async_wait(asio::as_tuple(asio::use_awaitable));
      // Out of the line however it woke: a wake-up must only ever go to
      // somebody still waiting.
      std::erase(video_waiters, waiter);
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        // It may have been woken for a slot just before it gave up.
        wake_waiter();
        throw background::Cancelled();
      }
    }
    ++videos;
  }

  void video_done() {
    --videos;
    wake_waiter();
  }

  void wake_waiter() {
    if (videos >= _workers || video_waiters.empty()) return;
    video_waiters.front()->cancel();
    video_waiters.pop_front();
  }

  // Frames are decoded in the same pool as pictures.
  FrameEncoder frame_encoder() {
    std::weak_ptr<State> weak = shared_from_this();
    return [weak](std::string frame, int size, int quality) -> asio::awaitable<std::optional<std::string>> {
      auto self = weak.lock();
      if (!self) co_return std::nullopt;
      auto pool = self->_pool();
      // Arguments are named before each co_await: GCC 12 may destroy a
      // temporary of a co_await expression twice.
      PictureJob job{JobKind::frame, {}, std::move(frame), size, quality};
      auto [error, answer] = co_await pool->async_run(std::move(job), asio::as_tuple(asio::use_awaitable));
      if (error) std::rethrow_exception(error);
      co_return answer.data;
    };
  }

  asio::awaitable<Outcome> _render_video(const ThumbRequest& request) {
    auto self = shared_from_this();
    const std::optional<FfmpegTools> tools = video_tools();
    // Without ffmpeg nothing was tried: the video is not the one at fault,
    // and is tried again once there is one. A configured ffmpeg that does not
    // work turns video off: no other copy is tried.
    if (!tools) throw NoVideoTools();
    ToolsChoice choice = ToolsChoice(*tools);
    co_await video_slot();
    Outcome made;
    try {
      FrameEncoder encode = frame_encoder();
      const fs::path source = request.source;
      made = co_await render_video(source, _size, _quality, choice, encode, ffmpeg_timeout);
    } catch (...) {
      video_done();
      throw;
    }
    video_done();
    co_return made;
  }

  asio::awaitable<Outcome> _render(const ThumbRequest& request) {
    auto self = shared_from_this();
    if (VIDEO_EXTENSIONS.count(extension_of(request.source))) co_return co_await _render_video(request);
    auto pool = _pool();
    PictureJob job{JobKind::thumb, request.source, {}, _size, _quality};
    auto [error, answer] = co_await pool->async_run(std::move(job), asio::as_tuple(asio::use_awaitable));
    if (error) std::rethrow_exception(error);
    if (!answer.data) {
      logs::logger("ks_core.thumbs.generator")->debug("no thumbnail for {}: {}", request.source.string(), answer.error);
      co_return std::nullopt;
    }
    co_return Rendered{answer.data, answer.width, answer.height, std::nullopt, false};
  }

  // False when the project went meanwhile: nothing was stored.
  asio::awaitable<bool> write(const ThumbRequest& request, const std::string& data) {
    auto self = shared_from_this();
    auto call = [self, dir = request.project_dir, key = request.key, data] {
      return self->_store.write(dir, key, data);
    };
    co_return co_await background::run_blocking(blocking, std::move(call));
  }

  void forget_project(const fs::path& project_dir) {
    // Requests name the folder as the directories spell it, as the deletion does.
    const fs::path folder = project_dir.lexically_normal();
    std::erase_if(_stack, [&](const ThumbRequest& waiting) {
      if (waiting.project_dir.lexically_normal() != folder) return false;
      _queued.erase(waiting.id());
      return true;
    });
    _store.retire(project_dir);
  }

  // Renders a request for make_now, as the background does; none when
  // nothing was made and nothing is to be reported (no ffmpeg, a dead worker:
  // then `died`).
  asio::awaitable<std::optional<Outcome>> _render_now(const ThumbRequest& request, bool& died) {
    died = false;
    try {
      co_return co_await _render(request);
    } catch (const NoVideoTools&) {
      co_return std::nullopt;
    } catch (...) {
      std::string what;
      if (!worker_died(std::current_exception(), what)) throw;
      log()->warn("thumbnail worker died on {}: {}", request.key, what);
      _set_aside_after(std::current_exception());
      died = true;
      co_return std::nullopt;
    }
  }

  asio::awaitable<MadeNow> make_now(ThumbRequest request) {
    auto self = shared_from_this();
    if (_closed) co_return MadeNow{};
    // Asked for a file without the version of its item (a cover drawn from
    // what landed): made from the file the item names now, for that version.
    if (!request.version) {
      auto now = _now(request);
      if (!now) co_return MadeNow{};
      request = std::move(*now);
    }
    Busy busy(*this);
    for (int turn = 1;; ++turn) {
      bool died = false;
      const std::optional<Outcome> rendered = co_await _render_now(request, died);
      // A worker that died (killed, or its pool broken by another) says
      // nothing of the file: a new one tries it again. One that dies on it
      // every time leaves it without a picture, as before.
      if (died && !_closed && turn < MAKE_NOW_TURNS) continue;
      // Closed meanwhile: nothing is stored, reported or served from now on.
      if (!rendered || _closed) co_return MadeNow{};
      const Outcome& made = *rendered;
      if (!_settled(request, made)) {
        // What was read may be another item's file, or none: the file the
        // item names now is made instead.
        std::optional<ThumbRequest> now = turn < MAKE_NOW_TURNS ? _now(request) : std::nullopt;
        if (!now) co_return MadeNow{std::nullopt, true};
        request = std::move(*now);
        continue;
      }
      if (!made || !made->data) {
        _report(request, made);
        co_return MadeNow{};
      }
      try {
        if (!co_await write(request, *made->data)) co_return MadeNow{made->data};
      } catch (...) {
        std::string what;
        if (!store_error(std::current_exception(), what)) throw;
        log()->warn("could not store a thumbnail for {}: {}", request.key, what);
        co_return MadeNow{made->data};
      }
      _report(request, made);
      co_return MadeNow{made->data};
    }
  }

  void submit(ThumbRequest request, bool urgent) {
    if (_closed) return;
    const auto id = request.id();
    if (_queued.count(id)) {
      if (!urgent) return;
      std::erase_if(_stack, [&](const ThumbRequest& waiting) { return waiting.id() == id; });
      _stack.push_back(std::move(request));
      return;
    }
    _queued.insert(id);
    if (urgent)
      _stack.push_back(std::move(request));
    else
      _stack.push_front(std::move(request));
    _schedule();
  }

  void _schedule() {
    if (_running >= _workers || _batch || _closed) return;
    _batch = std::make_unique<asio::steady_timer>(loop, seconds(BATCH_DELAY));
    std::weak_ptr<State> weak = shared_from_this();
    _batch->async_wait([weak](const boost::system::error_code& error) {
      if (error) return;
      if (auto self = weak.lock()) self->_start();
    });
  }

  void _start() {
    _batch.reset();
    while (_running < _workers && !_stack.empty()) {
      ++_running;
      auto self = shared_from_this();
      background::spawn_guarded(loop, "thumbs.worker", [self]() -> asio::awaitable<void> { co_await self->_work(); },
                                "ks_core.thumbs.queue");
    }
  }

  asio::awaitable<void> _work() {
    auto self = shared_from_this();
    struct Ending {
      State& s;
      ~Ending() {
        --s._running;
        if (!s._stack.empty()) s._schedule();
      }
    } ending{*this};
    while (!_stack.empty()) {
      ThumbRequest request = std::move(_stack.back());
      _stack.pop_back();
      // The identity leaves the queued set however the generation ends, so
      // a later ask for the item is queued again.
      struct Release {
        State& s;
        ThumbRequest::Id id;
        ~Release() { s._queued.erase(id); }
      } release{*this, request.id()};
      co_await _generate(request);
      ++completed;
    }
  }

  // The request as its item stands now; none: nothing to make.
  std::optional<ThumbRequest> _now(const ThumbRequest& waited) {
    if (!_current) return waited;
    try {
      return _current(waited);
    } catch (const std::exception& error) {
      log()->warn("could not look up item {} for its thumbnail: {}", waited.key, error.what());
      return std::nullopt;
    }
  }

  // Whether a picture made for `request` still stands for its item: not
  // when the item was renamed, swapped or fetched again while it was made,
  // nor when a picture of the item as it is now was stored meanwhile. Only
  // such a picture goes into the cache, where it would stand for the item.
  bool _still(const ThumbRequest& request) {
    if (!request.version) return true;
    const auto now = _now(request);
    return now && now->version == request.version && now->source == request.source;
  }

  // Whether what a render came to is the item's own, as it stands: the item
  // still names that file at that version, and a render that found no
  // picture found the file there (a rename moves the file before its row,
  // so a file missing under a row that stands is a rename under way, never
  // a file without a picture). Only a settled outcome is served, stored or
  // reported.
  bool _settled(const ThumbRequest& request, const Outcome& made) {
    if (!_still(request)) return false;
    if (made && made->data) return true;
    std::error_code ec;
    return fs::is_regular_file(request.source, ec) && !ec;
  }

  asio::awaitable<void> _generate(const ThumbRequest& waited) {
    if (_closed) co_return;
    const std::optional<ThumbRequest> now = _now(waited);
    if (!now) co_return;
    const ThumbRequest& request = *now;
    Busy busy(*this);
    Outcome made;
    try {
      made = co_await _render(request);
    } catch (const NoVideoTools&) {
      co_return;
    } catch (...) {
      const auto error = std::current_exception();
      if (background::is_cancellation(error)) throw;
      std::string what;
      if (worker_died(error, what)) {
        log()->warn("thumbnail worker died on {}: {}", request.key, what);
        _set_aside_after(error);
        co_return;
      }
      try {
        std::rethrow_exception(error);
      } catch (const JobCancelled&) {
        throw;  // the pool shut down under it: nothing to report
      } catch (const std::exception& e) {
        log()->error("unexpected failure making a thumbnail for {}: {}", request.key, e.what());
        co_return;
      }
    }
    if (_closed || !_settled(request, made)) co_return;
    if (!made || !made->data) {
      _report(request, made);
      co_return;
    }
    try {
      if (!co_await write(request, *made->data)) co_return;
    } catch (...) {
      std::string what;
      if (!store_error(std::current_exception(), what)) throw;
      log()->warn("could not store a thumbnail for {}: {}", request.key, what);
      co_return;
    }
    _report(request, made);
  }

  asio::awaitable<void> pause(double value) {
    asio::steady_timer timer(loop, seconds(value));
    co_await timer.async_wait(asio::use_awaitable);
  }

  asio::awaitable<void> close() {
    auto self = shared_from_this();
    _closed = true;
    _stack.clear();
    _queued.clear();
    if (_batch) {
      _batch->cancel();
      _batch.reset();
    }
    if (_executor && _owns_executor) {
      _executor->shutdown();
      _executor.reset();
    }
    const auto deadline = std::chrono::steady_clock::now() + seconds(CLOSE_WAIT);
    while (in_flight > 0 && std::chrono::steady_clock::now() < deadline) co_await pause(0.01);
    _store.close();
  }
};

ThumbQueue::ThumbQueue(asio::any_io_executor loop, asio::thread_pool::executor_type blocking,
                       ThumbQueueOptions options)
    : state_(std::make_shared<State>(std::move(loop), blocking)) {
  state_->_notify = std::move(options.notify);
  state_->_video_tools = options.video_tools ? std::move(options.video_tools) : VideoToolsProvider([] {
    return find_tools();
  });
  state_->_workers = options.workers ? std::max(1, *options.workers) : default_workers();
  state_->_executor = options.executor;
  state_->_owns_executor = options.executor == nullptr;
  state_->_size = options.size;
  state_->_quality = options.quality;
  state_->program = std::move(options.program);
  state_->ffmpeg_timeout = options.ffmpeg_timeout;
}

ThumbQueue::~ThumbQueue() {
  state_->_closed = true;
  if (state_->_batch) state_->_batch->cancel();
  state_->_reset_executor();
}

void ThumbQueue::attach(Notify notify, Current current) {
  state_->_notify = std::move(notify);
  state_->_current = std::move(current);
}
ThumbStore& ThumbQueue::store() { return state_->_store; }
bool ThumbQueue::video_supported() { return state_->video_tools().has_value(); }
bool ThumbQueue::closed() const { return state_->_closed; }

void ThumbQueue::relearn_video() { state_->relearn_video(); }

asio::awaitable<MadeNow> ThumbQueue::make_now(ThumbRequest request) {
  auto state = state_;
  co_return co_await state->make_now(std::move(request));
}

void ThumbQueue::submit(ThumbRequest request, bool urgent) { state_->submit(std::move(request), urgent); }
std::size_t ThumbQueue::depth() const { return state_->_stack.size(); }
void ThumbQueue::forget_project(const fs::path& project_dir) { state_->forget_project(project_dir); }

asio::awaitable<void> ThumbQueue::close() {
  auto state = state_;
  co_await state->close();
}

asio::awaitable<void> ThumbQueue::drain() {
  auto state = state_;
  while (!state->_stack.empty() || state->_running > 0) co_await state->pause(0.01);
}

long long ThumbQueue::completed() const { return state_->completed; }
int ThumbQueue::running() const { return state_->_running; }
int ThumbQueue::workers() const { return state_->_workers; }
std::shared_ptr<PicturePool> ThumbQueue::executor() const { return state_->_executor; }

}  // namespace ks_core::thumbs
