// The file side of a run's attempts: a partial file is continued only by
// the file that left it, and only while it is still that file; names are
// never shared; and the root resolved once checks paths as the full
// resolution does.

#include "ks_sdk/paths.hpp"
#include "ks_sdk/transfer/attempt.hpp"
#include "ks_sdk/transfer/desk.hpp"
#include "ks_sdk/transfer/naming.hpp"
#include "ks_sdk/transfer/wire.hpp"
#include "ks_sdk/unique_fd.hpp"
#include "ks_sdk/work.hpp"
#include "support/test_server.hpp"
#include "temp_folder.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ks_sdk::transfer;
using ks_sdk::Completed;
using ks_sdk::Json;
using ks_sdk::WorkOrder;
using ks_test::pattern;
using ks_test::slurp;

void spill(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class DeskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ks_test::TestServer(); }
  static void TearDownTestSuite() { delete server_; }

  WorkOrder order(const std::string& key, const std::string& name = "f.bin") {
    WorkOrder out;
    out.key = key;
    out.url = server_->url("/drip/3000?piece=500&delay=0.01");
    out.destination_root = root_.path();
    out.relative_path = name;
    return out;
  }

  std::vector<Completed> fetch_all(const std::vector<WorkOrder>& orders) { return fetch_all(orders, desk_); }
  std::vector<Completed> fetch_all(const std::vector<WorkOrder>& orders, FileDesk& desk) {
    std::vector<std::future<ks_sdk::AttemptOutcome>> futures;
    for (const auto& request : orders)
      futures.push_back(asio::co_spawn(io_,
                                       attempt_transfer(*wire_, request, std::nullopt, always_download, nullptr,
                                                        leave_it_alone, &desk),
                                       asio::use_future));
    io_.restart();
    io_.run();
    std::vector<Completed> out;
    for (auto& future : futures) out.push_back(std::get<Completed>(future.get()));
    return out;
  }

  // The key of the failure the one file meets; a file taken is a test failure.
  std::string refusal_of(const WorkOrder& request) {
    auto future = asio::co_spawn(
        io_, attempt_transfer(*wire_, request, std::nullopt, always_download, nullptr, leave_it_alone, &desk_),
        asio::use_future);
    io_.restart();
    io_.run();
    try {
      future.get();
      ADD_FAILURE() << "the file was taken";
      return "";
    } catch (const ks_sdk::TransferError& refused) {
      return refused.key();
    }
  }

  static ks_test::TestServer* server_;
  ks_test::TempFolder root_{"ks-desk"};
  ks_test::TempFolder outside_{"ks-desk-outside"};
  FileDesk desk_{root_.path(), 2};
  asio::io_context io_;
  std::unique_ptr<Wire> wire_ = make_plain_wire(io_.get_executor());
};

ks_test::TestServer* DeskTest::server_ = nullptr;

// Nothing of the run's holds it, and nothing says it is this file's: it may
// be another project's, another core's, or another file's whose run was
// stopped, and it keeps its name for whoever left it.
TEST_F(DeskTest, APartialFileNobodyOfTheRunHoldsIsLeftAlone) {
  spill(root_ / "f.bin.part", std::string(50000, 'x'));
  const auto landed = fetch_all({order("k1")});
  EXPECT_EQ(landed[0].path, root_ / suffixed("f.bin", "k1", COLLISION_WIDTHS[0]));
  EXPECT_EQ(slurp(landed[0].path), pattern(0, 3000));
  EXPECT_FALSE(fs::exists(root_ / "f.bin"));
  EXPECT_EQ(slurp(root_ / "f.bin.part"), std::string(50000, 'x'));
}

TEST_F(DeskTest, APartialFileAnotherFileHoldsIsLeftAlone) {
  spill(root_ / "f.bin.part", "theirs");
  ASSERT_TRUE(desk_.claim(root_ / "f.bin.part", "k0"));
  const auto landed = fetch_all({order("k1")});
  EXPECT_EQ(landed[0].path, root_ / suffixed("f.bin", "k1", COLLISION_WIDTHS[0]));
  EXPECT_EQ(slurp(landed[0].path), pattern(0, 3000));
  EXPECT_EQ(slurp(root_ / "f.bin.part"), "theirs");
}

TEST_F(DeskTest, OnlyARegularFileWithOneNameIsTakenOver) {
  const fs::path theirs = outside_ / "theirs";
  for (const char* kind : {"link", "dangling link", "second name", "pipe", "folder"}) {
    SCOPED_TRACE(kind);
    spill(theirs, "keep me");
    const fs::path part = root_ / "f.bin.part";
    const std::string k(kind);
    if (k == "link") fs::create_symlink(theirs, part);
    if (k == "dangling link") fs::create_symlink(outside_ / "nothing", part);
    if (k == "second name") fs::create_hard_link(theirs, part);
    if (k == "pipe") {
      ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
    }
    if (k == "folder") fs::create_directory(part);
    const auto landed = fetch_all({order(k)});
    EXPECT_NE(landed[0].path, root_ / "f.bin");
    EXPECT_EQ(slurp(landed[0].path), pattern(0, 3000));
    EXPECT_EQ(slurp(theirs), "keep me");
    EXPECT_FALSE(fs::exists(outside_ / "nothing"));
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
  }
}

TEST_F(DeskTest, FilesWantingOneNameGetOneNameEach) {
  spill(root_ / "f.bin.part", "left behind");
  const auto landed = fetch_all({order("k1"), order("k2"), order("k3")});
  std::set<fs::path> names;
  for (const auto& file : landed) {
    names.insert(file.path);
    EXPECT_EQ(slurp(file.path), pattern(0, 3000));
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_FALSE(names.contains(root_ / "f.bin"));
  EXPECT_EQ(slurp(root_ / "f.bin.part"), "left behind");
  for (const auto& entry : fs::directory_iterator(root_.path()))
    EXPECT_TRUE(entry.path() == root_ / "f.bin.part" || !entry.path().filename().string().ends_with(PART_SUFFIX))
        << entry.path();
}

// A writer of a partial file holds a lock on it for as long as it writes,
// so another run writing into the same folder (here, another open file of
// this one) never takes it over: the name counts as taken, whether the
// partial file stands at the name the file wants or was recorded as the
// file's own.
TEST_F(DeskTest, APartialFileSomebodyStillWritesIsLeftAlone) {
  const std::string beside = suffixed("f.bin", "k1", COLLISION_WIDTHS[0]);
  for (const bool recorded : {false, true}) {
    SCOPED_TRACE(recorded ? "recorded" : "left at the name");
    spill(root_ / "f.bin.part", pattern(0, 1000));
    ks_sdk::UniqueFd theirs(::open((root_ / "f.bin.part").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(lock_part(theirs.get()));
    WorkOrder request = order("k1");
    request.url = server_->url("/bytes/3000?etag=%22v1%22");
    if (recorded) {
      request.part_path = "f.bin.part";
      request.resume = Json{{"validator", "\"v1\""}, {"impossible", false}};
    }
    for (const char* url : {"/bytes/3000?etag=%22v1%22", "/bytes/3000?etag=%22v1%22&together=1"}) {
      request.url = server_->url(url);
      FileDesk desk(root_.path(), 2);
      const auto landed = fetch_all({request}, desk);
      EXPECT_EQ(landed[0].path, root_ / beside) << url;
      EXPECT_EQ(slurp(landed[0].path), pattern(0, 3000));
      EXPECT_FALSE(landed[0].resumed);
      EXPECT_EQ(slurp(root_ / "f.bin.part"), pattern(0, 1000));
      fs::remove(landed[0].path);
    }
    // Let go, it is continued by the file it is recorded for, and left
    // alone by any other.
    theirs.reset();
    const auto taken = fetch_all({request});
    EXPECT_EQ(taken[0].path, recorded ? root_ / "f.bin" : root_ / beside);
    EXPECT_EQ(slurp(taken[0].path), pattern(0, 3000));
    EXPECT_EQ(taken[0].resumed, recorded);
    EXPECT_EQ(fs::exists(root_ / "f.bin.part"), !recorded);
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
  }
}

// A partial file that holds the whole file already: asked for the rest,
// the server answers 416 with the partial file's size as the whole, and the
// partial file takes its name.
TEST_F(DeskTest, APartialFileHoldingTheWholeFileLands) {
  spill(root_ / "f.bin.part", pattern(0, 3000));
  WorkOrder request = order("k1");
  request.url = server_->url("/bytes/3000?etag=%22v1%22");
  request.part_path = "f.bin.part";
  request.resume = Json{{"validator", "\"v1\""}, {"impossible", false}};
  const auto landed = fetch_all({request});
  EXPECT_EQ(landed[0], (Completed{"k1", root_ / "f.bin", 3000, true, request.resume, false}));
  EXPECT_EQ(slurp(root_ / "f.bin"), pattern(0, 3000));
  EXPECT_FALSE(fs::exists(root_ / "f.bin.part"));
  EXPECT_FALSE(desk_.held(root_ / "f.bin.part"));
}

// The server's answer in hand before the attempt looks at it, in pieces no
// larger than the attempt asks for: a body that arrived whole.
class InHand final : public Answer {
 public:
  explicit InHand(std::unique_ptr<Answer> real) : real_(std::move(real)) {}
  boost::asio::awaitable<void> drain() {
    while (auto piece = co_await real_->next_chunk(1 << 20)) body_ += *piece;
  }
  int status() const override { return real_->status(); }
  const HeaderMap& headers() const override { return real_->headers(); }
  const std::string& url() const override { return real_->url(); }
  bool complete() const override { return true; }
  boost::asio::awaitable<std::optional<std::string>> next_chunk(std::size_t size) override {
    if (at_ >= body_.size()) co_return std::nullopt;
    std::string piece = body_.substr(at_, size);
    at_ += piece.size();
    co_return piece;
  }
  boost::asio::awaitable<void> release() override { co_await real_->release(); }

 private:
  std::unique_ptr<Answer> real_;
  std::string body_;
  std::size_t at_ = 0;
};

class InHandWire final : public Wire {
 public:
  explicit InHandWire(Wire& real) : real_(real) {}
  boost::asio::awaitable<std::unique_ptr<Answer>> open(std::string url, RequestHeaders headers, double connect,
                                                       double read) override {
    auto answer = std::make_unique<InHand>(co_await real_.open(std::move(url), std::move(headers), connect, read));
    co_await answer->drain();
    co_return answer;
  }

 private:
  Wire& real_;
};

struct Progress final : ks_sdk::TransferObserver {
  std::vector<std::int64_t> downloaded;
  void part_started(const std::string&, const fs::path&, const std::optional<Json>&, std::int64_t) override {}
  void progress(const std::string&, std::int64_t bytes, std::optional<std::int64_t>) override {
    downloaded.push_back(bytes);
  }
};

TEST_F(DeskTest, ABodyInHandIsReportedPieceByPiece) {
  InHandWire wire(*wire_);
  for (const char* name : {"f.bin", "g.bin"}) {
    SCOPED_TRACE(name);
    Progress watcher;
    WorkOrder request = order("k1", name);
    // The second one lands through the partial file recorded as its own.
    if (std::string(name) == "g.bin") {
      spill(root_ / "g.bin.part", "stale");
      request.part_path = "g.bin.part";
    }
    request.url = server_->url("/bytes/10000");
    auto future = asio::co_spawn(io_,
                                 attempt_transfer(wire, request, DownloadSettings(5.0, 10.0, 4096), always_download,
                                                  &watcher, leave_it_alone, &desk_),
                                 asio::use_future);
    io_.restart();
    io_.run();
    EXPECT_EQ(std::get<Completed>(future.get()).size, 10000);
    EXPECT_EQ(watcher.downloaded, (std::vector<std::int64_t>{4096, 8192, 10000}));
  }
}

// A body that is all in hand when its headers are read goes to the disk in
// one step, without a partial file of its own; whatever stands at or beside
// its name is judged as for a body that streams. Each case is a run of its
// own: what it finds was there before it began.
TEST_F(DeskTest, ABodyInHandLandsWholeBesideWhatStandsAtItsName) {
  const std::string beside = suffixed("f.bin", "k1", COLLISION_WIDTHS[0]);
  struct Case {
    const char* what;
    const char* lands_at;
  };
  for (const Case& c : {Case{"nothing", "f.bin"}, Case{"a file", beside.c_str()},
                        Case{"a partial file left behind", beside.c_str()},
                        Case{"a partial file another file holds", beside.c_str()},
                        Case{"a folder still to be made", "sub/f.bin"}}) {
    SCOPED_TRACE(c.what);
    const std::string what(c.what);
    if (what == "a file") spill(root_ / "f.bin", "theirs");
    if (what == "a partial file left behind") spill(root_ / "f.bin.part", std::string(9000, 'x'));
    FileDesk desk(root_.path(), 2);
    if (what == "a partial file another file holds") {
      spill(root_ / "f.bin.part", "theirs");
      ASSERT_TRUE(desk.claim(root_ / "f.bin.part", "k0"));
    }
    WorkOrder request = order("k1", what == "a folder still to be made" ? "sub/f.bin" : "f.bin");
    request.url = server_->url("/bytes/3000?together=1&lm=Wed,%2021%20Oct%202015%2007:28:00%20GMT");
    const auto landed = fetch_all({request}, desk);
    EXPECT_EQ(landed[0].path, root_ / c.lands_at);
    EXPECT_EQ(slurp(landed[0].path), pattern(0, 3000));
    struct stat info {};
    ASSERT_EQ(::stat(landed[0].path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtime, 1445412480);  // the server's Last-Modified
    if (what == "a file") {
      EXPECT_EQ(slurp(root_ / "f.bin"), "theirs");
    }
    if (what == "a partial file another file holds") {
      EXPECT_EQ(slurp(root_ / "f.bin.part"), "theirs");
    } else if (what == "a partial file left behind") {
      EXPECT_EQ(slurp(root_ / "f.bin.part"), std::string(9000, 'x'));
    } else {
      EXPECT_FALSE(fs::exists(root_ / "f.bin.part"));
    }
    EXPECT_FALSE(desk.held(root_ / (std::string(c.lands_at) + PART_SUFFIX)));
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
  }
}

// The folder of a body in hand may go while the body waits for its name
// (here while the core's ledger is asked about it): the file then lands as
// one whose folder is still to be made does, the folder made again.
TEST_F(DeskTest, ABodyInHandWhoseFolderWentBeforeItsNameLandsInTheFolderMadeAgain) {
  // Takes the folder away when asked about the round, and answers nothing.
  struct TakingTheFolderAway final : FileLedgerLink {
    fs::path folder;
    std::optional<std::vector<Word>> whose(const std::string&, const std::vector<Asked>&) override {
      return std::nullopt;
    }
    std::optional<bool> take(const std::string&, const fs::path&, const FileMark&) override { return std::nullopt; }
    std::optional<bool> begin(const std::string&, const fs::path&, const FileMark&) override { return std::nullopt; }
    Entered land(const std::vector<Landing>&) override {
      fs::remove_all(folder);
      return [] { return std::optional<std::vector<bool>>(); };
    }
    void withdraw(const Landing&) override {}
  };
  for (const std::string name : {"sub/f.bin", "f.bin"}) {
    SCOPED_TRACE(name);
    fs::create_directories(root_ / "sub");
    FileDesk desk(root_.path(), 2);
    auto ledger = std::make_shared<TakingTheFolderAway>();
    ledger->folder = name == "f.bin" ? root_.path() : root_ / "sub";
    desk.set_ledger(ledger);
    WorkOrder request = order("k1", name);
    request.url = server_->url("/bytes/3000?together=1");
    const auto landed = fetch_all({request}, desk);
    EXPECT_EQ(landed[0].path, root_ / name);
    EXPECT_EQ(slurp(root_ / name), pattern(0, 3000));
    EXPECT_FALSE(fs::exists(root_ / (name + PART_SUFFIX)));
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
  }
}

// Files of a run landing beside a name where a file stands never hold that
// name's partial file, not even for a moment: a file of the run writing over
// the one there claims it, and would be turned away to land beside its own
// file. A look from another thread, all the while they land, never finds it
// held.
TEST_F(DeskTest, FilesLandingBesideAStandingFileNeverHoldItsPartialName) {
  spill(root_ / "f.bin", "theirs");
  FileDesk desk(root_.path(), 4);
  std::vector<WorkOrder> orders;
  for (int i = 0; i < 16; ++i) {
    WorkOrder request = order("k" + std::to_string(i));
    request.url = server_->url("/bytes/700?together=1&n=" + std::to_string(i));
    WorkOrder streamed = order("s" + std::to_string(i));
    orders.push_back(std::move(request));
    orders.push_back(std::move(streamed));
  }
  std::atomic<bool> over{false};
  std::atomic<int> seen_held{0};
  std::jthread looker([&] {
    const fs::path part = root_ / "f.bin.part";
    while (!over.load()) {
      if (desk.held(part)) ++seen_held;
      std::this_thread::yield();
    }
  });
  std::vector<Completed> landed;
  try {
    landed = fetch_all(orders, desk);
  } catch (...) {
    over = true;
    throw;
  }
  over = true;
  looker.join();
  EXPECT_EQ(seen_held.load(), 0);
  for (const auto& file : landed) EXPECT_NE(file.path, root_ / "f.bin");
  EXPECT_EQ(slurp(root_ / "f.bin"), "theirs");
}

// The name is another's (or free by now), and the file's own variant beside
// it stands, left by an earlier run that found the name spoken for: it is
// asked about that variant next (first), and takes it, writes over it or,
// told to leave it too, lands under its next variant (at the free name).
// Streamed or in hand, and with no desk, alike.
TEST_F(DeskTest, AFileBesideANameNotItsOwnIsAskedAboutItsOwnVariantStandingThere) {
  const fs::path first = root_ / suffixed("f.bin", "k1", COLLISION_WIDTHS[0]);
  const fs::path second = root_ / suffixed("f.bin", "k1", COLLISION_WIDTHS[1]);
  struct Case {
    Standing answer;
    const fs::path& lands_at;
    bool recognised;
  };
  const std::vector<Case> cases{{Standing::TAKE, first, true}, {Standing::REPLACE, first, false},
                                {Standing::BESIDE, second, false}};
  for (const bool held : {true, false}) {
    for (const bool on_desk : {true, false}) {
      for (const char* address : {"/drip/3000?piece=500&delay=0.01", "/bytes/3000?together=1"}) {
        for (const Case& c : cases) {
          SCOPED_TRACE(std::string(held ? "" : "free ") + (on_desk ? "desk " : "") + address + " " +
                       std::string(standing_text(c.answer)));
          if (held) spill(root_ / "f.bin", "theirs");
          spill(first, "mine");
          std::vector<fs::path> asked;
          const WhatAbout what_about = plain_what_about([&](const std::string&, const fs::path& target, const Seen&) {
            asked.push_back(target);
            return target == root_ / "f.bin" ? Standing::BESIDE : c.answer;
          });
          FileDesk desk(root_.path(), 2);
          WorkOrder request = order("k1");
          request.url = server_->url(address);
          auto future = asio::co_spawn(io_,
                                       attempt_transfer(*wire_, request, std::nullopt, always_download, nullptr,
                                                        what_about, on_desk ? &desk : nullptr),
                                       asio::use_future);
          io_.restart();
          io_.run();
          const Completed done = std::get<Completed>(future.get());
          const std::vector<fs::path> first_asked = held ? std::vector<fs::path>{root_ / "f.bin", first}
                                                         : std::vector<fs::path>{first};
          EXPECT_EQ(asked, first_asked);
          EXPECT_EQ(done.path, held || c.answer != Standing::BESIDE ? c.lands_at : root_ / "f.bin");
          EXPECT_EQ(done.recognised, c.recognised);
          EXPECT_EQ(slurp(done.path), c.recognised ? "mine" : pattern(0, 3000));
          if (held) {
            EXPECT_EQ(slurp(root_ / "f.bin"), "theirs");
          }
          if (c.answer == Standing::BESIDE) {
            EXPECT_EQ(slurp(first), "mine");
          }
          EXPECT_TRUE(std::none_of(fs::directory_iterator(root_.path()), fs::directory_iterator(),
                                   [](const fs::directory_entry& entry) {
                                     return entry.path().extension() == PART_SUFFIX;
                                   }));
          fs::remove_all(root_.path());
          fs::create_directories(root_.path());
        }
      }
    }
  }
}

// Many small files land in one folder where an earlier run left partial
// files for some of them, with nothing of this run's to say whose: however
// many of the folder's files went before, each of those names stays taken.
TEST_F(DeskTest, AFolderOfManyFilesLeavesAnEarlierRunsPartialFilesTheirNames) {
  spill(root_ / "f7.bin.part", std::string(9000, 'x'));
  spill(root_ / "f19.bin.part", "short");
  spill(root_ / "nobodys.bin.part", "stays");
  std::vector<WorkOrder> orders;
  for (int n = 0; n < 24; ++n) {
    orders.push_back(order("k" + std::to_string(n), "f" + std::to_string(n) + ".bin"));
    orders.back().url = server_->url("/bytes/3000?together=1");
  }
  for (const auto& request : orders) {
    const auto landed = fetch_all({request});
    const bool taken = request.key == "k7" || request.key == "k19";
    EXPECT_EQ(landed[0].path, root_ / (taken ? suffixed(request.relative_path, request.key, COLLISION_WIDTHS[0])
                                             : request.relative_path));
    EXPECT_EQ(slurp(landed[0].path), pattern(0, 3000));
  }
  EXPECT_EQ(slurp(root_ / "f7.bin.part"), std::string(9000, 'x'));
  EXPECT_EQ(slurp(root_ / "f19.bin.part"), "short");
  EXPECT_EQ(slurp(root_ / "nobodys.bin.part"), "stays");
}

// A partial file appears at a name after the run's files have landed all
// around it: somebody else fills it now, so the name is taken, for a body in
// hand and for one that streams alike.
TEST_F(DeskTest, APartialFileMadeByAnotherWriterAfterTheRunBeganTakesItsName) {
  for (const char* url : {"/bytes/3000?together=1", "/bytes/3000?piece=500&delay=0.01"}) {
    SCOPED_TRACE(url);
    FileDesk desk(root_.path(), 2);
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
      WorkOrder early = order(std::string("early-") + name, name);
      early.url = server_->url("/bytes/3000?together=1");
      EXPECT_EQ(fetch_all({early}, desk)[0].path, root_ / name);
    }
    spill(root_ / "f.bin.part", "theirs");
    ks_sdk::UniqueFd theirs(::open((root_ / "f.bin.part").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(lock_part(theirs.get()));
    WorkOrder request = order("k1");
    request.url = server_->url(url);
    const auto landed = fetch_all({request}, desk);
    EXPECT_EQ(landed[0].path, root_ / suffixed("f.bin", "k1", COLLISION_WIDTHS[0]));
    EXPECT_EQ(slurp(landed[0].path), pattern(0, 3000));
    EXPECT_FALSE(fs::exists(root_ / "f.bin"));
    EXPECT_EQ(slurp(root_ / "f.bin.part"), "theirs");
    theirs.reset();
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
  }
}

// A run killed before it recorded a partial file leaves only the name the
// file carries: the file it names takes it over from its first byte, and
// nobody else does, another project's file of the same key included.
TEST_F(DeskTest, APartialFileLeftUnrecordedIsTakenOverOnlyByTheFileItsNameSays) {
  const std::string beside = suffixed("f.bin", "k1", COLLISION_WIDTHS[0]);
  struct Case {
    const char* what;
    const char* writer;
    const char* key;
    bool locked;
    bool taken_over;
  };
  for (const Case& c : {Case{"this file's", "run-a", "k1", false, true},
                        Case{"another file's", "run-a", "k2", false, false},
                        Case{"another project's file of this key", "run-b", "k1", false, false},
                        Case{"this file's, written by somebody now", "run-a", "k1", true, false}}) {
    SCOPED_TRACE(c.what);
    const fs::path part = root_ / "f.bin.part";
    spill(part, std::string(50000, 'x'));
    ks_sdk::UniqueFd left(::open(part.c_str(), O_WRONLY | O_CLOEXEC));
    FileDesk(root_.path(), 1, c.writer).sign(left.get(), c.key);
    if (c.locked) {
      ASSERT_TRUE(lock_part(left.get()));
    } else {
      left.reset();
    }
    FileDesk desk(root_.path(), 2, "run-a");
    for (const char* url : {"/bytes/3000?together=1", "/bytes/3000?piece=500&delay=0.01"}) {
      SCOPED_TRACE(url);
      WorkOrder request = order("k1");
      request.url = server_->url(url);
      const auto landed = fetch_all({request}, desk);
      EXPECT_EQ(landed[0].path, root_ / (c.taken_over ? "f.bin" : beside));
      EXPECT_EQ(slurp(landed[0].path), pattern(0, 3000));
      EXPECT_FALSE(landed[0].resumed);
      if (c.taken_over) {
        EXPECT_FALSE(fs::exists(part));
        fs::remove(landed[0].path);
        spill(part, std::string(50000, 'x'));
        ks_sdk::UniqueFd again(::open(part.c_str(), O_WRONLY | O_CLOEXEC));
        desk.sign(again.get(), "k1");
      } else {
        EXPECT_EQ(slurp(part), std::string(50000, 'x'));
        fs::remove(landed[0].path);
      }
    }
    left.reset();
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
  }
}

// An earlier run's record of a partial file vouches for the very file it
// left there: the same file, holding at least the bytes recorded. Anything
// else at that name is somebody else's now, and the file starts over under
// a name of its own, leaving it as it is.
TEST_F(DeskTest, ARecordedPartialFileIsContinuedOnlyWhileItIsTheFileItsRecordDescribes) {
  const std::string beside = suffixed("f.bin", "k1", COLLISION_WIDTHS[0]);
  struct Case {
    const char* what;
    bool continued;
  };
  for (const Case& c : {Case{"the same file", true}, Case{"the same file, written on after its record", true},
                        Case{"the same file, cut shorter", false}, Case{"another file at the name", false},
                        Case{"another file given the same inode number", false},
                        Case{"a record whose mark cannot be read", false},
                        Case{"a record from before records were marked", true},
                        Case{"another file's record", false}}) {
    SCOPED_TRACE(c.what);
    const std::string what(c.what);
    const fs::path part = root_ / "f.bin.part";
    spill(part, pattern(0, 1000));
    Looked seen;
    ASSERT_TRUE(look_at(AT_FDCWD, part.c_str(), 0, seen));
    ASSERT_TRUE(seen.born.has_value());
    std::optional<FileMark> mark = FileMark::of(seen, 3000);
    // The number of a removed file is the next new file's: only the birth
    // time tells them apart.
    if (what == "another file given the same inode number") *mark->born += 1;
    if (what == "the same file, written on after its record") {
      mark->size = 600;
      fs::resize_file(part, 800);
    }
    if (what == "the same file, cut shorter") fs::resize_file(part, 600);
    if (what == "another file at the name") {
      // Made while the first still is, so it is another inode.
      spill(root_ / "other", pattern(0, 1000));
      fs::rename(root_ / "other", part);
    }
    if (what == "a record whose mark cannot be read" || what == "a record from before records were marked")
      mark.reset();
    const std::uint64_t left_size = fs::file_size(part);
    FileDesk desk(root_.path(), 2);
    desk.recorded(part, what == "another file's record" ? "k0" : "k1", mark,
                  what != "a record from before records were marked");
    WorkOrder request = order("k1");
    request.url = server_->url("/bytes/3000?etag=%22v1%22");
    request.part_path = "f.bin.part";
    request.resume = Json{{"validator", "\"v1\""}, {"impossible", false}};
    const auto landed = fetch_all({request}, desk);
    EXPECT_EQ(landed[0].path, root_ / (c.continued ? "f.bin" : beside));
    EXPECT_EQ(slurp(landed[0].path), pattern(0, 3000));
    EXPECT_EQ(landed[0].resumed, c.continued);
    if (c.continued) {
      EXPECT_FALSE(fs::exists(part));
    } else {
      EXPECT_EQ(fs::file_size(part), left_size);
    }
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
  }
}

// One book answers whose file stands at a name: the names the run's files
// were given or took, and the partial files they hold.
TEST_F(DeskTest, TheDeskTellsWhoseFileStandsAtAName) {
  EXPECT_EQ(desk_.owner_of(root_ / "a.bin", "k1"), Owner::nobody_known);
  EXPECT_TRUE(desk_.take(root_ / "a.bin", "k1"));
  EXPECT_TRUE(desk_.take(root_ / "a.bin", "k1"));
  EXPECT_FALSE(desk_.take(root_ / "a.bin", "k2"));
  EXPECT_EQ(desk_.owner_of(root_ / "a.bin", "k1"), Owner::this_file);
  EXPECT_EQ(desk_.owner_of(root_ / "a.bin", "k2"), Owner::another_file);
  ASSERT_TRUE(desk_.claim(root_ / "b.bin.part", "k3"));
  EXPECT_EQ(desk_.owner_of(root_ / "b.bin.part", "k4"), Owner::another_file);
  EXPECT_FALSE(desk_.take(root_ / "b.bin.part", "k4"));
  desk_.let_go(root_ / "b.bin.part", "k3");
  EXPECT_EQ(desk_.owner_of(root_ / "b.bin.part", "k4"), Owner::nobody_known);
  // A mark read back from its record is the mark written.
  const FileMark mark{7, 1ull << 40, 1000, 3000};
  EXPECT_EQ(FileMark::from_json(mark.to_json()), mark);
  for (const Json& unreadable : {Json(nullptr), Json::array(), Json{{"device", 1}, {"inode", -2}, {"size", 3}},
                                 Json{{"device", "1"}, {"inode", 2}, {"size", 3}}})
    EXPECT_EQ(FileMark::from_json(unreadable), std::nullopt) << unreadable.dump();
}

TEST_F(DeskTest, ANameThroughALinkOutOfTheRootIsRefusedBeforeAnythingIsWritten) {
  fs::create_directory_symlink(outside_.path(), root_ / "out");
  for (const char* url : {"/bytes/3000?together=1", "/drip/3000?piece=500&delay=0.01"}) {
    SCOPED_TRACE(url);
    WorkOrder request = order("k1", "out/f.bin");
    request.url = server_->url(url);
    EXPECT_EQ(refusal_of(request), "download.path_refused");
    EXPECT_TRUE(fs::is_empty(outside_.path()));
    EXPECT_FALSE(desk_.held(outside_ / "f.bin.part"));
  }
}

// A body in hand lands without a look at its name first: a link standing at
// the name still leads the file where it points inside the root, and one
// that leads out of it still refuses the file.
TEST_F(DeskTest, ALinkAtTheNameOfABodyInHandIsFollowedOnlyInsideTheRoot) {
  fs::create_symlink("real.bin", root_ / "f.bin");
  WorkOrder request = order("k1", "f.bin");
  request.url = server_->url("/bytes/3000?together=1");
  const auto landed = fetch_all({request});
  EXPECT_EQ(landed[0].path, root_ / "real.bin");
  EXPECT_EQ(slurp(root_ / "real.bin"), pattern(0, 3000));
  EXPECT_TRUE(fs::is_symlink(root_ / "f.bin"));

  fs::remove(root_ / "f.bin");
  fs::create_symlink(outside_ / "f.bin", root_ / "f.bin");
  request.key = "k2";
  EXPECT_EQ(refusal_of(request), "download.path_refused");
  EXPECT_TRUE(fs::is_empty(outside_.path()));
}

// A destination reached through a link, holding links that stay inside,
// lead out of it, climb out of it and name an absolute folder; and the
// relative paths worth resolving in it.
struct LinkedRoot {
  LinkedRoot() {
    fs::create_directory_symlink(real.path(), root);
    fs::create_directories(real / "a");
    fs::create_directory_symlink(real / "a", real / "in");
    fs::create_directory_symlink(links.path(), real / "out");
    fs::create_symlink("../../", real / "a" / "up");
    fs::create_symlink("/etc", real / "abs");
  }
  ks_test::TempFolder real{"ks-linked-real"};
  ks_test::TempFolder links{"ks-linked-links"};
  fs::path root = links / "root";
  static constexpr const char* RELATIVES[] = {"f.bin", "a/f.bin", "in/f.bin", "in/../f.bin", "out/f.bin",
                                              "a/up/x", "in", "abs/x", "./f.bin", "a/./b/c.bin", "", "/etc/x",
                                              "../x", "a/../../x", "in/.."};
};

// What `resolve` answers, or none where it refuses the path as escaping.
template <class F>
std::optional<fs::path> unless_escaping(F resolve) {
  try {
    return resolve();
  } catch (const ks_sdk::paths::PathEscapeError&) {
    return std::nullopt;
  }
}

TEST(DeskPaths, TheRootResolvedOnceChecksAsTheFullResolutionDoes) {
  const LinkedRoot tree;
  const FileDesk desk(tree.root);
  EXPECT_EQ(desk.real_root(), ks_sdk::paths::resolve_lenient(tree.real.path()));
  for (const char* relative : LinkedRoot::RELATIVES) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(unless_escaping([&] { return ks_sdk::paths::resolve_for_write(tree.root, relative); }),
              unless_escaping([&] { return desk.resolve(relative); }));
  }
}

TEST(DeskPaths, OnlyTheFoldersOfANameAreResolvedAndABareNameStaysAsItIs) {
  const LinkedRoot tree;
  const FileDesk desk(tree.root);
  const fs::path real = desk.real_root();
  struct Case {
    const char* relative;
    std::optional<fs::path> resolved;
  };
  // A link standing at the name itself is not followed: only its folders are.
  const Case cases[] = {
      {"f.bin", real / "f.bin"},  {"in", real / "in"},          {"abs", real / "abs"},
      {"a\\b", real / "a\\b"},   {"in/f.bin", real / "a" / "f.bin"}, {"out/f.bin", std::nullopt},
      {".", std::nullopt},        {"..", std::nullopt},         {"", std::nullopt},
      {" ", std::nullopt},        {"/f.bin", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const auto resolved = unless_escaping([&] { return desk.resolve_folders(c.relative); });
    EXPECT_EQ(resolved, c.resolved);
    // What the run announces of a file it placed there is its path below the root.
    if (resolved) {
      EXPECT_EQ(desk.announced(*resolved), resolved->lexically_relative(real).generic_string());
    }
  }
  EXPECT_EQ(desk.announced(real / "a" / "f.bin"), "a/f.bin");
}

TEST(DeskPaths, ResolvingBelowAResolvedRootAgreesWithResolvingTheWholePath) {
  const LinkedRoot tree;
  const fs::path resolved = ks_sdk::paths::resolve_lenient(tree.root);
  for (const char* relative : LinkedRoot::RELATIVES) {
    SCOPED_TRACE(relative);
    EXPECT_EQ(ks_sdk::paths::resolve_lenient_below(resolved, relative),
              ks_sdk::paths::resolve_lenient(resolved / relative));
    const auto whole = unless_escaping([&]() -> std::optional<fs::path> {
      ks_sdk::paths::ensure_relative(relative, "path");
      const fs::path target = ks_sdk::paths::resolve_lenient(resolved / relative);
      if (!ks_sdk::paths::is_within(resolved, target)) return std::nullopt;
      return target;
    });
    const auto below = unless_escaping([&] { return ks_sdk::paths::resolve_within_below(resolved, relative); });
    EXPECT_EQ(whole, below);
    EXPECT_EQ(below, unless_escaping([&] { return ks_sdk::paths::resolve_within(tree.root, relative); }));
  }
  // One resolver for every path, twice over: the second time round each
  // folder on the way has been seen already.
  ks_sdk::paths::BelowResolver batch(resolved);
  for (int round = 0; round < 2; ++round) {
    for (const char* relative : LinkedRoot::RELATIVES) {
      SCOPED_TRACE(std::string(relative) + " in round " + std::to_string(round));
      EXPECT_EQ(batch.resolve(relative), ks_sdk::paths::resolve_lenient(resolved / relative));
      EXPECT_EQ(unless_escaping([&] { return batch.within(relative); }),
                unless_escaping([&] { return ks_sdk::paths::resolve_within_below(resolved, relative); }));
    }
  }
}

}  // namespace
