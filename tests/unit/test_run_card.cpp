// What a run leaves on its project's card: the file count stored after it,
// and the cover drawn from real pictures through the real thumbnail queue
// and picture processes, over a real project.db.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ipc_helpers.hpp"
#include "ks_core/background/tasks.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/run/card.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_core/thumbs/cover.hpp"
#include "ks_core/thumbs/queue.hpp"
#include "log_capture.hpp"
#include "plugin_folders.hpp"
#include "temp_folder.hpp"
#include "thumbs_pictures.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ks_core::run::Candidates;
using ks_core::run::CardParts;
using ks_core::run::CardServices;
using ks_core::run::CardSubject;
using ks_sdk::Json;

namespace {

const std::string P = "0123456789abcdef";

// Writes a real JPEG that the picture process can decode, and creates the folders above it.
void jpeg(const fs::path& path, int width = 64, int height = 48) {
  fs::create_directories(path.parent_path());
  auto image = ks_test::pictures::ramp(width, height);
  ks_test::pictures::check(vips_jpegsave(image.p, path.c_str(), nullptr), "jpeg");
}

// Holds one project under a temporary folder with the services its card needs. Members are built
// in the order they are declared, so base_ must precede the paths made from it and events must
// precede listener_. They are destroyed in reverse: the queue goes before the pool and the loop it
// runs on, and the temporary folder goes last.
class CardFixture {
 public:
  CardFixture()
      : dir_("ks-card"),
        base_(fs::canonical(dir_.path())),
        paths(base_ / "install", base_ / "install" / "projects", base_ / "Downloads", base_ / "install" / "plugins"),
        destination(base_ / "Downloads" / "Holiday"),
        listener_(events.join()) {
    // The plugin's folder is written before the PluginRegistry is built over it, so that
    // make_run() can get "pics" from there.
    ks_test::write_plugin(paths.plugins_dir(), "pics");
    plugins_ = std::make_unique<ks_core::plugins::PluginRegistry>(paths.plugins_dir());
    // As a run's books make it: a card draws only for a project still there.
    fs::create_directories(folder());
  }

  fs::path folder() const { return paths.project_dir(P); }

  // Rows of the project's registry: (key, path or "", size or -1).
  void land(const std::vector<std::tuple<std::string, std::string, std::int64_t>>& rows, std::string plugin = "pics") {
    auto db = ks_core::storage::project_db::open_project_db(folder());
    ks_core::run::ProjectRegistry registry(db, plugin);
    for (const auto& [key, path, size] : rows) {
      // Each item is announced first; one with an empty path stops there and stays a row without a
      // file.
      registry.apply(Json::array({Json{{"kind", "item"}, {"key", key}, {"url", "http://127.0.0.1/" + key}}}));
      if (path.empty()) continue;
      // mark_done() takes a size, so a finished file without one has to be written by SQL with a
      // NULL size.
      if (size >= 0)
        registry.mark_done(key, path, size);
      else
        db.exec("UPDATE item SET state = 'done', path = '" + path + "', size = NULL WHERE key = '" + key + "'");
    }
  }

  // Called with false, it leaves the queue out, for tests of a card that cannot draw.
  CardParts parts(bool with_queue = true) {
    CardParts out(paths);
    out.events = &events;
    out.pool = pool;
    out.program = ks_test::core_bin();
    // note_fails is read at each call, so a test can switch the failure on and off after the
    // services are made.
    out.note_files = [this](const std::string& id, std::int64_t count, std::int64_t size) {
      if (note_fails) throw std::runtime_error("the repository is gone");
      noted.emplace_back(id, count, size);
    };
    if (with_queue) {
      ks_core::thumbs::ThumbQueueOptions options;
      // A single worker makes one picture at a time, which lets tests compare `rendered` in order.
      options.workers = 1;
      options.program = ks_test::core_bin();
      // No video tools are found, so videos cannot be drawn here.
      options.video_tools = [] { return std::optional<ks_core::thumbs::FfmpegTools>(); };
      // Called for failed pictures too, so `rendered` lists the attempts that came to an outcome,
      // not just the successes.
      options.notify = [this](const ks_core::thumbs::ThumbRequest& request, const ks_core::thumbs::Outcome&) {
        rendered.push_back(request.key);
      };
      // The fixture keeps its own hold on the queue so that run() can close it.
      queue = std::make_shared<ks_core::thumbs::ThumbQueue>(io.get_executor(), pool->get_executor(), options);
      out.thumbs = queue;
    }
    return out;
  }

  std::unique_ptr<ks_core::run::Run> make_run(const std::string& run_id) {
    ks_core::run::RunSetup setup(paths);
    setup.id = run_id;
    setup.project = {P, "Holiday", "2026-01-01T00:00:00+00:00", "pics"};
    setup.destination = destination;
    setup.plugin = plugins_->get("pics");
    return std::make_unique<ks_core::run::Run>(io.get_executor(), std::move(setup));
  }

  CardSubject subject(const std::string& run_id) const { return {run_id, P, "pics", destination}; }

  // Runs `body` on the loop, then closes the queue.
  template <class F>
  void run(F body) {
    // The references captured here stay valid because io.run() blocks until the coroutine is over.
    // Call this once per fixture: an io_context that has run out of work does not run again
    // without restart().
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await body();
          // Tests built with parts(false) have no queue to close.
          if (queue) co_await queue->close();
        },
        asio::use_future);
    io.run();
    // Rethrows whatever escaped from `body`; without it, an exception would stay in the future and
    // the test could pass.
    done.get();
  }

  // Empties the listener, which joined in the constructor and so has seen every event. Other
  // events are dropped, and a second call returns only what came after the first.
  std::vector<Json> project_events() {
    std::vector<Json> out;
    while (auto event = listener_->try_pop())
      if (event->name() == "project.changed") out.push_back(event->payload());
    return out;
  }

 private:
  ks_test::TempFolder dir_;
  fs::path base_;

 public:
  ks_core::paths::CorePaths paths;
  fs::path destination;
  ks_core::events::Broadcaster events;
  asio::io_context io;
  std::shared_ptr<asio::thread_pool> pool = std::make_shared<asio::thread_pool>(2);
  std::shared_ptr<ks_core::thumbs::ThumbQueue> queue;
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> noted;
  std::vector<std::string> rendered;
  bool note_fails = false;

 private:
  std::shared_ptr<ks_core::events::Listener> listener_;
  std::unique_ptr<ks_core::plugins::PluginRegistry> plugins_;
};

}  // namespace

TEST(RunCard, CountsTheProjectsFilesAndPicksItsFirstPictureCapableFile) {
  CardFixture f;
  const CardServices card = ks_core::run::make_card_services(f.io.get_executor(), f.parts(false));
  auto run = f.make_run("aaaaaaaaaaaa");

  // A project whose folder is not there yet: made empty, nothing held.
  EXPECT_EQ(card.recount_files(*run), Candidates{});
  // Zeros are stored as well: a project with no files still gets its count noted.
  EXPECT_EQ(f.noted, (decltype(f.noted){{P, 0, 0}}));
  EXPECT_TRUE(fs::exists(f.folder() / "project.db"));

  // A video comes first by registry order, even where videos cannot be
  // drawn; a file without a recorded size counts with 0 bytes; rows without
  // a path are not files; another plugin's files are the project's too.
  f.land({{"doc", "notes.txt", 100}, {"clip", "d/Clip.MP4", 50}, {"pic", "pic.jpg", 10}, {"wait", "", 0},
          {"nosize", "x.png", -1}});
  f.land({{"theirs", "theirs.bin", 7}}, "other");
  // "doc" comes first but is no picture, so "clip" is the one candidate.
  EXPECT_EQ(card.recount_files(*run), (Candidates{{"clip", "d/Clip.MP4"}}));
  // Five files: 100 + 50 + 10 + 0 for this plugin plus 7 for the other make 167. "wait" has no
  // path and is not counted.
  EXPECT_EQ(f.noted.back(), std::make_tuple(P, 5, 167));

  // Storing the numbers may fail: the candidates still serve the cover.
  f.note_fails = true;
  ks_test::LogCapture log("ks_core.run.manager");
  EXPECT_EQ(card.recount_files(*run).size(), 1u);
  EXPECT_EQ(log.count("could not store the file count of project " + P), 1);
  f.note_fails = false;

  // A database this core cannot read: one warning, nothing stored, no candidates.
  {
    // A plain connection gets past the project database's own opening code. The inner scope closes
    // it again before the next recount.
    SQLite::Database raw((f.folder() / "project.db").string(), SQLite::OPEN_READWRITE);
    raw.exec("PRAGMA user_version = 999");
  }
  const auto before = f.noted.size();
  EXPECT_EQ(card.recount_files(*run), Candidates{});
  EXPECT_EQ(log.count("could not count the files of project " + P), 1);
  // note_fails is off again, so an unchanged size shows that note_files was not called at all.
  EXPECT_EQ(f.noted.size(), before);
}

TEST(RunCard, FirstLandedPictureBecomesTheCoverOnceAndLaterRunsKeepIt) {
  CardFixture f;
  // Twice as wide as high, so the square cover measured below cannot simply be the picture's own
  // shape.
  jpeg(f.destination / "one.jpg", 96, 48);
  jpeg(f.destination / "two.jpg");
  const CardServices card = ks_core::run::make_card_services(f.io.get_executor(), f.parts());
  auto first = f.make_run("aaaaaaaaaaaa");
  auto second = f.make_run("bbbbbbbbbbbb");
  std::string kept;
  f.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(card.queue_thumbnail(first->project(), "a", f.destination / "one.jpg"));
    // A text file is refused by queue_thumbnail(), while the picture before it was accepted.
    EXPECT_FALSE(card.queue_thumbnail(first->project(), "t", f.destination / "notes.txt"));
    card.picture_landed(f.subject("aaaaaaaaaaaa"), "a", "one.jpg");
    // Lands before the attempt for "a" has ended, so it has to wait its turn.
    card.picture_landed(f.subject("aaaaaaaaaaaa"), "b", "two.jpg");
    // The end waits for the landing attempt and draws nothing more.
    Candidates candidates{{"a", "one.jpg"}};
    co_await card.refresh_cover(*first, std::move(candidates));
    // Read between the two runs, so the comparison at the end shows whether the second run rewrote
    // the cover.
    kept = ks_test::pictures::read_bytes(ks_core::thumbs::cover::cover_path(f.folder()));

    // The next run finds the cover there and leaves it alone.
    card.picture_landed(f.subject("bbbbbbbbbbbb"), "b", "two.jpg");
    Candidates again{{"b", "two.jpg"}};
    co_await card.refresh_cover(*second, std::move(again));
  });
  const auto measured = ks_test::pictures::measure(kept);
  // The cover is a WebP square of 512 by 512, whatever the size of the picture it was drawn from.
  EXPECT_EQ(measured.width, 512);
  EXPECT_EQ(measured.height, 512);
  EXPECT_EQ(measured.loader, "webpload_buffer");
  EXPECT_EQ(ks_test::pictures::read_bytes(ks_core::thumbs::cover::cover_path(f.folder())), kept);
  // One event for both runs: the second, which left the cover alone, announces nothing.
  EXPECT_EQ(f.project_events(), (std::vector<Json>{Json{{"project_id", P}, {"what", "updated"}}}));
  // "b" was never made now: the cover was settled before its turn.
  EXPECT_EQ(std::count(f.rendered.begin(), f.rendered.end(), "b"), 0);
}

TEST(RunCard, ThreeBrokenLandingsAreTriedInOrderThenTheEndTriesTheFirstCandidate) {
  CardFixture f;
  // The names pass as pictures, so each file is tried and fails only when it is decoded.
  for (const char* name : {"b1.jpg", "b2.jpg", "b3.jpg"}) ks_test::write_text(f.destination / name, "not a picture");
  jpeg(f.destination / "late.jpg");
  jpeg(f.destination / "first.png");
  const CardServices card = ks_core::run::make_card_services(f.io.get_executor(), f.parts());
  auto run = f.make_run("aaaaaaaaaaaa");
  f.run([&]() -> asio::awaitable<void> {
    // "late" is a good picture but lands fourth; three failed attempts use up what a run spends on
    // landings.
    for (const char* key : {"b1", "b2", "b3", "late"})
      card.picture_landed(f.subject("aaaaaaaaaaaa"), key, std::string(key) + ".jpg");
    Candidates candidates{{"first", "first.png"}};
    co_await card.refresh_cover(*run, std::move(candidates));
  });
  // "late" is missing because the end of the run goes to its first candidate, not back to the
  // landings left over.
  EXPECT_EQ(f.rendered, (std::vector<std::string>{"b1", "b2", "b3", "first"}));
  EXPECT_TRUE(ks_core::thumbs::cover::has_cover(f.folder()));
  EXPECT_EQ(f.project_events().size(), 1u);
}

TEST(RunCard, AFileLandingAfterTheAttemptsEndedIsStillTried) {
  CardFixture f;
  ks_test::write_text(f.destination / "broken.jpg", "not a picture");
  jpeg(f.destination / "good.jpg");
  const CardServices card = ks_core::run::make_card_services(f.io.get_executor(), f.parts());
  auto run = f.make_run("aaaaaaaaaaaa");
  f.run([&]() -> asio::awaitable<void> {
    // A short pause that hands the loop back, so the attempt can go on while the test polls.
    const ks_core::background::Duration tick = std::chrono::milliseconds(10);
    card.picture_landed(f.subject("aaaaaaaaaaaa"), "broken", "broken.jpg");
    // Until its attempt is over and its task has ended.
    while (f.rendered.empty()) co_await ks_core::background::sleep_for(tick);
    // `rendered` fills before the attempt's task is finished; five more ticks give it time to end,
    // so that the next landing has to start a new one.
    for (int i = 0; i < 5; ++i) co_await ks_core::background::sleep_for(tick);
    card.picture_landed(f.subject("aaaaaaaaaaaa"), "good", "good.jpg");
    // With no candidates, the cover can come only from the landing of "good", which
    // refresh_cover() must wait for.
    Candidates none;
    co_await card.refresh_cover(*run, std::move(none));
  });
  EXPECT_EQ(f.rendered, (std::vector<std::string>{"broken", "good"}));
  EXPECT_TRUE(ks_core::thumbs::cover::has_cover(f.folder()));
}

TEST(RunCard, ADeletedProjectIsDrawnNoCover) {
  CardFixture f;
  jpeg(f.destination / "a.jpg");
  const CardServices card = ks_core::run::make_card_services(f.io.get_executor(), f.parts());
  auto run = f.make_run("aaaaaaaaaaaa");
  // Takes away the project's own folder only. The picture lies under Downloads and is still there,
  // so it is the missing project that stops the drawing.
  fs::remove_all(f.folder());
  f.run([&]() -> asio::awaitable<void> {
    card.picture_landed(f.subject("aaaaaaaaaaaa"), "a", "a.jpg");
    Candidates candidates{{"a", "a.jpg"}};
    co_await card.refresh_cover(*run, std::move(candidates));
  });
  // Neither the landing nor the end may bring the folder back.
  EXPECT_FALSE(fs::exists(f.folder()));
  // The project is checked before any picture is asked for, so nothing reaches the queue.
  EXPECT_TRUE(f.rendered.empty());
}

TEST(RunCard, NothingIsDrawnWithoutAQueueOutsideTheDestinationOrPastTheBudget) {
  {
    // A resumed run that landed nothing still gets its cover at the end.
    CardFixture f;
    jpeg(f.destination / "kept.jpg");
    const CardServices card = ks_core::run::make_card_services(f.io.get_executor(), f.parts());
    auto run = f.make_run("aaaaaaaaaaaa");
    f.run([&]() -> asio::awaitable<void> {
      Candidates candidates{{"k", "kept.jpg"}};
      // No picture_landed() call comes before this one; the candidate alone leads to the cover.
      co_await card.refresh_cover(*run, std::move(candidates));
    });
    EXPECT_TRUE(ks_core::thumbs::cover::has_cover(f.folder()));
  }
  {
    CardFixture f;
    jpeg(f.destination / "a.jpg");
    const CardServices card = ks_core::run::make_card_services(f.io.get_executor(), f.parts(false));
    auto run = f.make_run("aaaaaaaaaaaa");
    f.run([&]() -> asio::awaitable<void> {
      // Without a queue the thumbnail is turned down, and both cover calls below must pass
      // quietly.
      EXPECT_FALSE(card.queue_thumbnail(run->project(), "a", f.destination / "a.jpg"));
      card.picture_landed(f.subject("aaaaaaaaaaaa"), "a", "a.jpg");
      Candidates candidates{{"a", "a.jpg"}};
      co_await card.refresh_cover(*run, std::move(candidates));
    });
    EXPECT_FALSE(ks_core::thumbs::cover::has_cover(f.folder()));
  }
  {
    // A real picture beside the destination, named by a path that leaves it.
    CardFixture f;
    // The picture is real and readable, so only the check of its path can keep it from becoming
    // the cover.
    jpeg(f.destination.parent_path() / "outside.jpg");
    // jpeg() made just the folder above, so the destination has to be created here.
    fs::create_directories(f.destination);
    const CardServices card = ks_core::run::make_card_services(f.io.get_executor(), f.parts());
    auto run = f.make_run("aaaaaaaaaaaa");
    ks_test::LogCapture log("ks_core.run.manager");
    f.run([&]() -> asio::awaitable<void> {
      card.picture_landed(f.subject("aaaaaaaaaaaa"), "x", "../outside.jpg");
      Candidates candidates{{"x", "../outside.jpg"}};
      co_await card.refresh_cover(*run, std::move(candidates));
    });
    EXPECT_FALSE(ks_core::thumbs::cover::has_cover(f.folder()));
    EXPECT_TRUE(f.rendered.empty());
    // One warning from the landing and one from the end of the run, as each checks the path for
    // itself.
    EXPECT_EQ(log.count("names a path outside the destination"), 2);
  }
  {
    // No picture can be made in no time at all: the attempt gives up.
    CardFixture f;
    jpeg(f.destination / "a.jpg");
    CardParts parts = f.parts();
    // So small that the wait is over before the picture process can answer.
    parts.cover_budget = 1e-9;
    const CardServices card = ks_core::run::make_card_services(f.io.get_executor(), parts);
    auto run = f.make_run("aaaaaaaaaaaa");
    ks_test::LogCapture log("ks_core.run.manager");
    f.run([&]() -> asio::awaitable<void> {
      card.picture_landed(f.subject("aaaaaaaaaaaa"), "a", "a.jpg");
      Candidates candidates{{"a", "a.jpg"}};
      co_await card.refresh_cover(*run, std::move(candidates));
    });
    EXPECT_FALSE(ks_core::thumbs::cover::has_cover(f.folder()));
    // The landing and the end each make an attempt with their own wait, so the message appears
    // twice.
    EXPECT_EQ(log.count("cover for project " + P + " gave up waiting on its picture"), 2);
  }
}
