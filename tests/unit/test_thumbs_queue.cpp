// The thumbnail queue and the picture pool, with real ks-core --thumb-worker
// processes and real cache files.
#include <gtest/gtest.h>

#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "ipc_helpers.hpp"
#include "ks_core/ipc/spawn.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/thumbs/queue.hpp"
#include "temp_folder.hpp"
#include "thumbs_pictures.hpp"

using namespace ks_core::thumbs;
using ks_test::TempFolder;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Lines logged on one logger while it lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& name) : logger_(ks_core::logs::logger(name)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    // The level is saved before it is lowered to debug and put back by the destructor. The logger
    // is shared by name, so a changed level would carry over into later tests.
    level_ = logger_->level();
    logger_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // The sink writes into text_ by reference and has to leave the logger before text_ is
    // destroyed.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(level_);
  }
  std::string text() const { return text_.str(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

void png(const fs::path& path, int w = 40, int h = 30) {
  auto image = ks_test::pictures::ramp(w, h);
  ks_test::pictures::check(vips_pngsave(image.p, path.c_str(), nullptr), "png");
}

// The event loop that the queue lives on, driven by the test's own thread, and two threads for its
// blocking work. An io_context that has run out of work needs a restart before it can run again,
// so each Loop is good for one run.
struct Loop {
  asio::io_context io;
  asio::thread_pool blocking{2};
  template <class F>
  void run(F body) {
    // The closure stays in the parameter body until run returns, so the coroutine can use its
    // captures across every suspension. The future carries an exception out of the coroutine, and
    // get throws it again in the test.
    auto done = asio::co_spawn(io, body(), asio::use_future);
    // Returns only once the loop has no work left, so a queue that kept a timer or a job pending
    // would hold the test here.
    io.run();
    done.get();
  }
};

// Suspends only the coroutine that awaits it; the queue's own work on the same loop goes on
// meanwhile.
asio::awaitable<void> pause_for(double seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

ThumbQueueOptions options_with(int workers) {
  ThumbQueueOptions options;
  options.workers = workers;
  options.program = ks_test::core_bin();
  // By default no video tools are found, so the tests do not depend on whether the machine has
  // ffmpeg.
  options.video_tools = [] { return std::optional<FfmpegTools>(); };
  return options;
}

// Gives one entry for each open descriptor, as its number, a space and the link target, such as "3
// pipe:[123]". With the error code passed in, a process that is already gone gives an empty list
// and no exception.
std::vector<std::string> fds_of(pid_t pid) {
  std::vector<std::string> links;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const auto target = fs::read_symlink(entry.path(), error);
    if (!error) links.push_back(entry.path().filename().string() + " " + target.string());  // one closed meanwhile is skipped
  }
  std::sort(links.begin(), links.end());
  return links;
}

}  // namespace

TEST(ThumbQueue, DefaultWorkers) {
  // One processor is left free, with a floor of 1 and a ceiling of 4: 3 gives 2, and 16 gives 4.
  // The 0 stands for a machine that cannot tell its count, which is what the standard library
  // reports then.
  const std::vector<std::pair<unsigned, int>> table{{1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {16, 4}, {0, 1}};
  for (const auto& [reported, expected] : table) EXPECT_EQ(default_workers(reported), expected) << reported;
}

TEST(ThumbQueue, StackOrderDuplicatesAndBatching) {
  TempFolder dir("ks-queue");
  for (const char* name : {"b1", "b2", "b3", "u1", "u2"}) png(dir / (std::string(name) + ".png"));
  Loop loop;
  std::vector<std::string> order;
  // With a single worker the pictures are made one at a time, so the order of the reports is the
  // order in which the jobs were taken.
  ThumbQueue queue(loop.io.get_executor(), loop.blocking.get_executor(), options_with(1));
  queue.attach([&](const ThumbRequest& request, const Outcome& made) {
    EXPECT_TRUE(made && made->data);
    order.push_back(request.key);
  });
  auto request = [&](const std::string& key) {
    return ThumbRequest{dir / "project", key, dir / (key + ".png"), "plugin"};
  };
  loop.run([&]() -> asio::awaitable<void> {
    // There is no co_await between the submits, so the single-threaded loop cannot start anything
    // in between, and the depths checked below are exact.
    queue.submit(request("b1"));
    queue.submit(request("b2"));
    queue.submit(request("b3"));
    queue.submit(request("b1"));  // already waiting: keeps its place
    EXPECT_EQ(queue.depth(), 3u);
    // Nothing starts before the batching delay has passed.
    EXPECT_EQ(queue.running(), 0);
    queue.submit(request("u1"), true);
    queue.submit(request("u2"), true);
    queue.submit(request("b3"), true);  // moves from the bottom to the top...
    // Top first, the line goes from u2 u1 b1 b2 b3 to b3 u2 u1 b1 b2, and with this call to u2 b3
    // u1 b1 b2. Asking again with the flag moves a waiting job and does not add one.
    queue.submit(request("u2"), true);  // ...and back under u2
    EXPECT_EQ(queue.depth(), 5u);
    // Drain comes before close, because close drops the jobs that are still waiting.
    co_await queue.drain();
    co_await queue.close();
  });
  EXPECT_EQ(order, (std::vector<std::string>{"u2", "b3", "u1", "b1", "b2"}));
  // Eight submits but five keys: a repeated ask does not make the picture twice.
  EXPECT_EQ(queue.completed(), 5);
  EXPECT_EQ(queue.running(), 0);
}

TEST(ThumbQueue, TheStoryOrderOfTheBackgroundStack) {
  TempFolder dir("ks-queue");
  for (const char* name : {"b1", "b2", "b3", "u1", "u2"}) png(dir / (std::string(name) + ".png"));
  Loop loop;
  std::vector<std::string> order;
  ThumbQueue queue(loop.io.get_executor(), loop.blocking.get_executor(), options_with(1));
  queue.attach([&](const ThumbRequest& request, const Outcome&) { order.push_back(request.key); });
  loop.run([&]() -> asio::awaitable<void> {
    for (const char* key : {"b1", "b2", "b3"}) queue.submit({dir / "p", key, dir / (std::string(key) + ".png")});
    // Jobs with the flag go on top, so the last one asked for runs first. Those without it join at
    // the bottom and keep the order of their asking.
    for (const char* key : {"u1", "u2"}) queue.submit({dir / "p", key, dir / (std::string(key) + ".png")}, true);
    co_await queue.drain();
    co_await queue.close();
  });
  EXPECT_EQ(order, (std::vector<std::string>{"u2", "u1", "b1", "b2", "b3"}));
}

TEST(ThumbQueue, MakeNowWritesThenReportsAndNothingRunsAfterClose) {
  TempFolder dir("ks-queue");
  png(dir / "a.png", 1024, 100);
  ks_test::pictures::write_bytes(dir / "notes.txt", "no picture here");
  Loop loop;
  std::vector<std::pair<std::string, Outcome>> heard;
  ThumbQueue queue(loop.io.get_executor(), loop.blocking.get_executor(), options_with(2));
  queue.attach([&](const ThumbRequest& r, const Outcome& made) {
    // By the time a picture is reported, the cache holds it.
    if (made && made->data) {
      // Reading the store inside the callback proves the order of write and report; a check after
      // the run could not tell which came first.
      EXPECT_EQ(queue.store().read(r.project_dir, r.key), made->data);
    }
    heard.emplace_back(r.key, made);
  });
  loop.run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(queue.executor());  // the pool waits for the first picture
    const ThumbRequest first{dir / "p", "a", dir / "a.png"};
    auto bytes = co_await queue.make_now(first);
    EXPECT_TRUE(bytes);
    EXPECT_TRUE(queue.executor());
    const ThumbRequest text{dir / "p", "t", dir / "notes.txt"};
    // A file that is no picture yields an empty outcome, but it is still reported, as the second
    // entry of heard shows.
    auto none = co_await queue.make_now(text);
    EXPECT_FALSE(none);
    // Still inside the batching delay when close is called, so it is dropped without a report.
    queue.submit({dir / "p", "late", dir / "a.png"});
    co_await queue.close();
    EXPECT_EQ(queue.depth(), 0u);
    EXPECT_FALSE(queue.executor());
    queue.submit({dir / "p", "later", dir / "a.png"});
    EXPECT_EQ(queue.depth(), 0u);
    {
      const ThumbRequest asked{dir / "p", "after", dir / "a.png"};
      // A late ask is answered empty; it neither hangs nor throws.
      EXPECT_FALSE(co_await queue.make_now(asked));
    }
    EXPECT_FALSE(queue.executor());  // no pool is built after close
    // Leaves time for a timer or job that outlived close to show itself. It would add a third
    // entry to heard.
    co_await pause_for(0.2);
  });
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].first, "a");
  // The report carries the size of the source, 1024 x 100, not that of the thumbnail.
  EXPECT_EQ(heard[0].second->width, 1024);
  EXPECT_EQ(heard[0].second->height, 100);
  EXPECT_FALSE(heard[0].second->duration);
  EXPECT_EQ(heard[1].first, "t");
  EXPECT_FALSE(heard[1].second);
  EXPECT_FALSE(fs::exists(dir / "p" / "thumbs.db-wal"));  // closed and checkpointed
}

TEST(ThumbQueue, CallbackFailureAndStoreFailureAreLoggedNotPassedOn) {
  TempFolder dir("ks-queue");
  png(dir / "a.png");
  // No cache can be created below a regular file, so storing k2 is bound to fail although its
  // picture can be made.
  ks_test::pictures::write_bytes(dir / "file", "a regular file where a project folder should be");
  LogCapture captured("ks_core.thumbs.queue");
  Loop loop;
  int calls = 0;
  ThumbQueue queue(loop.io.get_executor(), loop.blocking.get_executor(), options_with(1));
  queue.attach([&](const ThumbRequest&, const Outcome&) {
    ++calls;
    // Thrown into the queue's own code. It must end there as a log line, or it would reach the
    // asker or stop the loop.
    throw std::runtime_error("handler broke");
  });
  loop.run([&]() -> asio::awaitable<void> {
    {
      const ThumbRequest asked{dir / "p", "k1", dir / "a.png"};
      EXPECT_TRUE(co_await queue.make_now(asked));
    }
    {
      const ThumbRequest asked{dir / "file", "k2", dir / "a.png"};
      // The asker still gets the picture; only the cache entry and the report are missing.
      EXPECT_TRUE(co_await queue.make_now(asked));
    }
    co_await queue.close();
  });
  EXPECT_EQ(calls, 1);  // the store failure is not reported
  EXPECT_NE(captured.text().find("error thumbnail callback failed for k1: handler broke"), std::string::npos)
      << captured.text();
  EXPECT_NE(captured.text().find("warning could not store a thumbnail for k2"), std::string::npos) << captured.text();
}

TEST(ThumbQueue, DeadPoolProcessBreaksThePoolAndTheNextPictureBuildsANewOne) {
  TempFolder dir("ks-queue");
  png(dir / "a.png");
  LogCapture captured("ks_core.thumbs.queue");
  Loop loop;
  int reports = 0;
  ThumbQueue queue(loop.io.get_executor(), loop.blocking.get_executor(), options_with(1));
  queue.attach([&](const ThumbRequest&, const Outcome&) { ++reports; });
  loop.run([&]() -> asio::awaitable<void> {
    {
      const ThumbRequest asked{dir / "p", "warm", dir / "a.png"};
      // Makes the queue build its pool, which does not exist before the first picture; without
      // this there would be no process to freeze.
      EXPECT_TRUE(co_await queue.make_now(asked));
    }
    // Holding the pool here allows asking it for broken() after the queue has let go of it. It
    // also keeps its address from being used again, so the comparison with the new pool further
    // down means something.
    auto first = queue.executor();
    const auto pids = first->pids();
    EXPECT_EQ(pids.size(), 1u);
    // Frozen, then handed a job, then killed: it dies holding the job.
    ::kill(pids.at(0), SIGSTOP);
    queue.submit({dir / "p", "doomed", dir / "a.png"});
    // Long enough for the batching delay to pass and the job to reach the frozen process. Killed
    // earlier, the process would die idle and the job would not be lost with it.
    co_await pause_for(0.3);
    ::kill(pids.at(0), SIGKILL);
    // The lost job counts as finished; otherwise drain would wait for it for ever.
    co_await queue.drain();
    EXPECT_TRUE(first->broken());
    // The broken pool is dropped at once, but its successor is built only when the next picture
    // needs it.
    EXPECT_FALSE(queue.executor());
    {
      const ThumbRequest asked{dir / "p", "again", dir / "a.png"};
      EXPECT_TRUE(co_await queue.make_now(asked));
    }
    EXPECT_NE(queue.executor(), first);
    co_await queue.close();
  });
  EXPECT_EQ(reports, 2);  // warm and again; the doomed one is not reported
  EXPECT_NE(captured.text().find("warning thumbnail worker died on doomed"), std::string::npos) << captured.text();
  // The two make_now pictures are not in this count. The submitted job is, although it produced
  // nothing.
  EXPECT_EQ(queue.completed(), 1);
}

TEST(ThumbQueue, ALateReportFromABrokenPoolLeavesTheNextPoolAlone) {
  TempFolder dir("ks-queue");
  png(dir / "a.png");
  Loop loop;
  ThumbQueue queue(loop.io.get_executor(), loop.blocking.get_executor(), options_with(1));
  loop.run([&]() -> asio::awaitable<void> {
    {
      const ThumbRequest asked{dir / "p", "warm", dir / "a.png"};
      EXPECT_TRUE(co_await queue.make_now(asked));
    }
    // The pids are read while the pool is idle and known to be good; afterwards the only process
    // is frozen and takes its next job without ever answering it.
    const auto pids = queue.executor()->pids();
    ::kill(pids.at(0), SIGSTOP);
    const auto loop_executor = co_await asio::this_coro::executor;
    // One job held by the frozen process, one waiting behind it: both hear
    // of the break, in that order. The first one's asker goes on at once to
    // a new picture, which builds the next pool before the second report.
    std::optional<std::string> after;
    // A flag of its own, since an empty after could mean either that no answer has come yet or
    // that the answer was empty.
    bool asked_after = false;
    asio::co_spawn(
        loop_executor,
        [&]() -> asio::awaitable<void> {
          const ThumbRequest held{dir / "p", "held", dir / "a.png"};
          co_await queue.make_now(held);
          const ThumbRequest next{dir / "p", "after", dir / "a.png"};
          after = (co_await queue.make_now(next)).data;
          asked_after = true;
        },
        asio::detached);
    bool waited = false;
    // Spawned second, so with one worker this ask queues behind the held one and hears of the
    // break after it.
    asio::co_spawn(
        loop_executor,
        [&]() -> asio::awaitable<void> {
          const ThumbRequest behind{dir / "p", "behind", dir / "a.png"};
          co_await queue.make_now(behind);
          waited = true;
        },
        asio::detached);
    co_await pause_for(0.3);
    ::kill(pids.at(0), SIGKILL);
    // Polls for up to about 10 seconds but stops as soon as both are through. The spawned
    // coroutines write to locals of this one, so it has to stay alive until they have finished.
    for (int i = 0; i < 1000 && !(waited && asked_after); ++i) co_await pause_for(0.01);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(asked_after);
    EXPECT_TRUE(after.has_value());
    // If the second report were taken for a failure of the current pool, the queue would have
    // dropped the new one and executor would be empty here.
    EXPECT_FALSE(queue.executor()->broken());
    co_await queue.close();
  });
}

TEST(ThumbQueue, AVideoAskThatGivesUpLeavesTheLineToThoseStillWaiting) {
  using namespace boost::asio::experimental::awaitable_operators;
  TempFolder dir("ks-queue");
  png(dir / "frame.png");
  // The content does not matter, because the scripts below stand in for the real tools and never
  // look at it.
  for (const char* clip : {"slow.mp4", "gives-up.mp4", "waits.mp4"}) std::ofstream(dir / clip) << "not really a video";
  const fs::path go_on = dir / "go-on";
  // The slow clip's frame comes only once the test says so.
  std::ofstream(dir / "ffmpeg") << "#!/bin/sh\ncase \"$*\" in *slow*) while [ ! -e '" << go_on.string()
                                << "' ]; do sleep 0.02; done;; esac\ncat '" << (dir / "frame.png").string() << "'\n";
  // Answers every clip with one video stream of 64 x 48, in the key=value lines that ffprobe
  // prints.
  std::ofstream(dir / "ffprobe") << "#!/bin/sh\necho codec_type=video; echo width=64; echo height=48\n";
  ::chmod((dir / "ffmpeg").c_str(), 0755);
  ::chmod((dir / "ffprobe").c_str(), 0755);
  ThumbQueueOptions options = options_with(1);
  // Replaces the empty lookup from options_with, so this queue finds the two scripts and takes
  // videos.
  options.video_tools = [&] { return std::optional<FfmpegTools>(FfmpegTools{dir / "ffmpeg", dir / "ffprobe"}); };
  Loop loop;
  ThumbQueue queue(loop.io.get_executor(), loop.blocking.get_executor(), options);
  loop.run([&]() -> asio::awaitable<void> {
    const auto loop_executor = co_await asio::this_coro::executor;
    const ThumbRequest slow_one{dir / "p", "slow", dir / "slow.mp4"};
    const ThumbRequest impatient{dir / "p", "gives-up", dir / "gives-up.mp4"};
    const ThumbRequest patient{dir / "p", "waits", dir / "waits.mp4"};
    bool slow_made = false;
    asio::co_spawn(
        loop_executor,
        [&]() -> asio::awaitable<void> { slow_made = (co_await queue.make_now(slow_one)).has_value(); },
        asio::detached);
    // Gives the slow clip time to take the only slot, so that both later asks have to wait in
    // line.
    co_await pause_for(0.2);
    // A person's ask with a budget of its own, spent while the one slot is taken.
    auto given_up = co_await (queue.make_now(impatient) || pause_for(0.2));
    EXPECT_EQ(given_up.index(), 1u);
    std::optional<std::string> waited;
    bool answered = false;
    asio::co_spawn(
        loop_executor,
        [&]() -> asio::awaitable<void> {
          waited = (co_await queue.make_now(patient)).data;
          answered = true;
        },
        asio::detached);
    // The patient ask has to be in line before the slot comes free; otherwise it would simply find
    // it empty and prove nothing.
    co_await pause_for(0.1);
    // Opening the stream creates the file, and its mere existence ends the script's wait.
    std::ofstream(go_on) << "";
    // Bounded at about 5 seconds, so a lost slot shows as a failed check and not as a hanging
    // test.
    for (int i = 0; i < 500 && !answered; ++i) co_await pause_for(0.01);
    EXPECT_TRUE(slow_made);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(waited);
    co_await queue.close();
  });
}

TEST(ThumbQueue, WhetherVideosCanBeDoneFollowsTheMachine) {
  TempFolder dir("ks-queue");
  png(dir / "frame.png");
  std::ofstream(dir / "clip.mp4") << "not really a video";
  const fs::path ffmpeg = dir / "tools" / "ffmpeg";
  // The script becomes executable only after it has been written in full, so a search cannot pick
  // up half of it.
  const auto put_ffmpeg = [&] {
    fs::create_directories(ffmpeg.parent_path());
    std::ofstream(ffmpeg) << "#!/bin/sh\ncat '" << (dir / "frame.png").string() << "'\n";
    ::chmod(ffmpeg.c_str(), 0755);
  };
  ThumbQueueOptions options = options_with(1);
  // The lookup runs against a path that the test creates and removes, so the answer can change
  // while the queue lives.
  options.video_tools = [&] { return find_tools(ffmpeg.string()); };
  Loop loop;
  int reports = 0;
  ThumbQueue queue(loop.io.get_executor(), loop.blocking.get_executor(), options);
  queue.attach([&](const ThumbRequest&, const Outcome&) { ++reports; });
  loop.run([&]() -> asio::awaitable<void> {
    const ThumbRequest clip{dir / "p", "clip", dir / "clip.mp4"};
    EXPECT_FALSE(queue.video_supported());
    // No ffmpeg: nothing is made, and the video is not held against it.
    EXPECT_FALSE(co_await queue.make_now(clip));
    // A missing tool is not a verdict on the file. A file that is no picture gets a report with an
    // empty outcome, while here there is none, so a listener has nothing to remember against the
    // clip.
    EXPECT_EQ(reports, 0);
    put_ffmpeg();
    // The pause outlasts the time for which the empty result is kept; asked sooner, the queue
    // could still say no.
    co_await pause_for(2.1);  // a search that found nothing stands a moment
    EXPECT_TRUE(queue.video_supported());
    EXPECT_TRUE(co_await queue.make_now(clip));
    EXPECT_EQ(reports, 1);
    // Gone again: seen at the next ask.
    fs::remove(ffmpeg);
    // No pause is needed in this direction: a tool that was found is not taken for granted at the
    // next ask.
    EXPECT_FALSE(queue.video_supported());
    co_await queue.close();
  });
}

TEST(ThumbPool, ProcessesHoldOnlyTheirPipesAndWorkersHoldNone) {
  TempFolder dir("ks-pool");
  png(dir / "a.png");
  PicturePool pool(1, ks_test::core_bin());
  // One finished picture proves that the process is up and has its final set of descriptors before
  // they are listed.
  ASSERT_TRUE(pool.run(PictureJob{JobKind::thumb, dir / "a.png", {}, 512, 80}).data);
  const pid_t pid = pool.pids().at(0);
  const auto links = fds_of(pid);
  // Six in all: the three standard ones on /dev/null and three pipes. A seventh would be something
  // leaked from the parent.
  ASSERT_EQ(links.size(), 6u) << ::testing::PrintToString(links);
  std::set<std::string> pool_pipes;
  for (const auto& link : links) {
    const auto space = link.find(' ');
    const int fd = std::stoi(link.substr(0, space));
    const std::string target = link.substr(space + 1);
    if (fd <= 2) {
      EXPECT_EQ(target, "/dev/null");
    } else {
      EXPECT_EQ(target.rfind("pipe:", 0), 0u) << link;
      pool_pipes.insert(target);
    }
  }
  // A set drops repeats, so three entries mean three different pipes and not two ends of the same
  // one.
  EXPECT_EQ(pool_pipes.size(), 3u);
  // The liveness pipe's write end and the others stay with the core.
  auto worker = ks_core::ipc::spawn_worker(ks_test::worker_command("echo"));
  // This worker starts while the pool is open and would inherit any descriptor that is not closed
  // on exec. A copy of the liveness pipe's write end would keep that pipe open after the core's
  // death, and the picture process would not notice it.
  for (const auto& link : fds_of(worker.pid())) {
    const std::string target = link.substr(link.find(' ') + 1);
    EXPECT_EQ(pool_pipes.count(target), 0u) << link;
  }
  worker.process->kill();
  // Waiting after the kill collects the worker, so it is not left behind as a zombie.
  worker.process->wait_for(std::chrono::seconds(5));
  // The watcher thread is named as Linux allows.
  bool watching = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // Linux keeps at most 15 characters of a thread name, and this is exactly 15, so the
    // comparison is with the shortened form.
    watching = watching || name == "ks-thumbs-paren";
  }
  EXPECT_TRUE(watching);
}

TEST(ThumbPool, WorkerModeWithoutItsPipesEndsWithAnError) {
  const std::string bin = ks_test::core_bin().string();
  // The three calls pass no descriptors, the standard ones 0 to 2, and numbers that this test
  // never opened. All have to end with status 2, and none may start waiting for jobs. WEXITSTATUS
  // takes the exit code out of what system returns.
  EXPECT_EQ(WEXITSTATUS(std::system(("'" + bin + "' --thumb-worker 2>/dev/null").c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(std::system(("'" + bin + "' --thumb-worker 0 1 2 2>/dev/null").c_str())), 2);
  EXPECT_EQ(WEXITSTATUS(std::system(("'" + bin + "' --thumb-worker 50 51 52 2>/dev/null").c_str())), 2);
}

TEST(ThumbPool, ShutdownCancelsWaitingJobsAndWithdrawnJobsNeverRun) {
  TempFolder dir("ks-pool");
  png(dir / "a.png");
  PicturePool pool(1, ks_test::core_bin());
  // Brings the process up, so that there is a pid to freeze and the next job can go straight to
  // it.
  ASSERT_TRUE(pool.run(PictureJob{JobKind::thumb, dir / "a.png", {}, 512, 80}).data);
  const pid_t pid = pool.pids().at(0);
  ::kill(pid, SIGSTOP);
  std::promise<bool> first_done;
  int withdrawn_calls = 0;
  pool.submit(PictureJob{JobKind::thumb, dir / "a.png", {}, 512, 80},
              [&](std::exception_ptr error, PictureAnswer) { first_done.set_value(error == nullptr); });
  // The job has to be in the hands of the frozen process by now. Still waiting, it would be
  // cancelled by shutdown and report an error.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto id = pool.submit(PictureJob{JobKind::thumb, dir / "a.png", {}, 512, 80},
                              [&](std::exception_ptr, PictureAnswer) { ++withdrawn_calls; });
  // True because the job is still waiting behind the held one; its callback is then never called.
  EXPECT_TRUE(pool.withdraw(id));
  std::promise<bool> cancelled;
  pool.submit(PictureJob{JobKind::thumb, dir / "a.png", {}, 512, 80}, [&](std::exception_ptr error, PictureAnswer) {
    try {
      // The job never ran, so an error is expected, and throwing it again is the way to learn its
      // type from an exception_ptr.
      if (error) std::rethrow_exception(error);
      cancelled.set_value(false);
    } catch (const JobCancelled&) {
      cancelled.set_value(true);
    }
  });
  // Has to return while the process is still frozen. If it waited for the running job, the test
  // would stop here, because the process is only woken further down.
  pool.shutdown();
  EXPECT_TRUE(cancelled.get_future().get());
  ::kill(pid, SIGCONT);
  EXPECT_TRUE(first_done.get_future().get());  // the running job finishes all the same
  EXPECT_EQ(withdrawn_calls, 0);
}

// Run as a child of the next test: builds a pool, prints its pids, waits to be killed.
TEST(ThumbPoolHolder, HoldsAPool) {
  // The variable carries the path of the picture and also serves as the switch: an ordinary run of
  // all tests skips this one, which would otherwise never end.
  if (!std::getenv("KS_TEST_HOLD_THUMB_POOL")) GTEST_SKIP() << "only as the parent-death test's child";
  const fs::path picture = std::getenv("KS_TEST_HOLD_THUMB_POOL");
  PicturePool pool(2, ks_test::core_bin());
  std::promise<void> a, b;
  pool.submit(PictureJob{JobKind::thumb, picture, {}, 512, 80}, [&](auto, auto) { a.set_value(); });
  pool.submit(PictureJob{JobKind::thumb, picture, {}, 512, 80}, [&](auto, auto) { b.set_value(); });
  // Both answers are awaited before the pids are read, so the pool has proved that it works before
  // its holder is killed.
  a.get_future().get();
  b.get_future().get();
  std::string line = "pids";
  for (pid_t pid : pool.pids()) line += " " + std::to_string(pid);
  // The newline tells the reader that the line is complete.
  line += "\n";
  (void)!::write(1, line.data(), line.size());
  // Never returns, so the pool's destructor does not run. The processes can learn of the end only
  // through their parent's death.
  for (;;) ::pause();
}

TEST(ThumbPool, PoolProcessesLeaveWithStatusZeroWhenTheirParentIsKilled) {
  TempFolder dir("ks-pool");
  png(dir / "a.png");
  // Orphans normally go to init, and waitpid could then not report on them. This has to be set
  // before the holder dies, as that is when they get their new parent.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("KS_TEST_HOLD_THUMB_POOL", (dir / "a.png").c_str(), 1);
    // The child runs this same test program again, limited to the holder test, and gets a fresh
    // process image in place of a forked copy.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    ::execl(self.c_str(), self.c_str(), "--gtest_filter=ThumbPoolHolder.HoldsAPool", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  // The pipe also carries the test framework's own output, so the line is looked up by its first
  // word. Without the check for the newline, a read that ended inside a number would give a wrong
  // pid.
  const auto line_complete = [&] {
    const auto at = text.find("pids");
    return at != std::string::npos && text.find('\n', at) != std::string::npos;
  };
  while (!line_complete()) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // Zero means that the holder ended without writing its line. That can be seen only because
    // this process has closed its own copy of the write end.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::kill(holder, SIGKILL);
  const auto at = text.find("pids");
  ASSERT_NE(at, std::string::npos) << text;
  // Takes what lies between the word and the newline. For "pids 12 34" the newline is at 10, so 10
  // - 0 - 4 = 6 characters are left, " 12 34".
  std::istringstream words(text.substr(at + 4, text.find('\n', at) - at - 4));
  std::vector<pid_t> pids;
  for (pid_t pid; words >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 2u) << text;
  int status = 0;
  // The holder is collected first. Once it is gone its children belong to this process, and
  // waiting for them by pid can succeed.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  // Orphaned, they come to this process (a subreaper) for their status.
  for (pid_t pid : pids) {
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The process has to leave by itself with status 0. An end by a signal, such as one from
    // writing to a closed pipe, would fail here.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}
