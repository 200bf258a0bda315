#include "ks_core/ledger/ledger.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "ks_sdk/transfer/desk.hpp"
#include "temp_folder.hpp"

namespace {

using ks_core::ledger::compare;
using ks_core::ledger::FileLedger;
using ks_core::ledger::Identity;
using ks_core::ledger::Kind;
using ks_core::ledger::Match;
using ks_core::ledger::Whose;
using ks_test::TempFolder;

const Identity FIRST{7, 100, 1000};
// The same inode number given to a file made later.
const Identity REUSED{7, 100, 2000};

// A row's path, relative to the destination, comes to the path the ledger
// enters its file under: through a folder that is a link, and through a
// destination reached by a link, both name one file.
TEST(FileLedger, NamesARowsFileByThePathItsEntryHas) {
  TempFolder temp;
  const std::filesystem::path real = temp.path() / "real";
  std::filesystem::create_directories(real / "sub");
  std::ofstream(real / "sub" / "a.bin") << "a";
  std::filesystem::create_directory_symlink(real, temp.path() / "dest");
  std::filesystem::create_directory_symlink(real / "sub", real / "via");
  const std::filesystem::path root = ks_sdk::paths::resolve_lenient(temp.path() / "dest");
  const std::string entry = (ks_sdk::paths::resolve_lenient(real) / "sub" / "a.bin").string();
  EXPECT_EQ(ks_core::ledger::recorded_path(root, "sub/a.bin"), entry);
  ks_sdk::paths::BelowResolver below(root);
  EXPECT_EQ(ks_core::ledger::recorded_path(below, "via/a.bin"), entry);
  EXPECT_EQ(ks_core::ledger::recorded_path(below, "sub/a.bin"), entry);
  // A name not there is taken as written.
  EXPECT_EQ(ks_core::ledger::recorded_path(below, "sub/gone.bin"),
            (ks_sdk::paths::resolve_lenient(real) / "sub" / "gone.bin").string());
}

// A file's identity is its device, inode and birth time; the inode number
// alone proves nothing, and without a birth time on one side nothing is
// proven either way.
TEST(FileLedger, TellsAFileFromTheNextOneGivenItsInodeNumber) {
  EXPECT_EQ(compare(FIRST, FIRST), Match::same);
  EXPECT_EQ(compare(FIRST, REUSED), Match::differs);
  EXPECT_EQ(compare(FIRST, Identity{7, 101, 1000}), Match::differs);
  EXPECT_EQ(compare(FIRST, Identity{7, 100, std::nullopt}), Match::unproven);
}

// Whose a file is: this item's, another record's (another key of the same
// project included), or nobody's once the file standing there is another.
TEST(FileLedger, AnswersWhoseTheFileAtANameIs) {
  TempFolder folder("ks-ledger");
  FileLedger files(folder.path());
  files.landed("p1", "k1", "/d/a.bin", FIRST, 10);
  EXPECT_EQ(files.whose("p1", "k1", "/d/a.bin", FIRST), Whose::this_item);
  EXPECT_EQ(files.whose("p1", "k2", "/d/a.bin", FIRST), Whose::another);
  EXPECT_EQ(files.whose("p2", "k1", "/d/a.bin", FIRST), Whose::another);
  EXPECT_EQ(files.whose("p2", "k1", "/d/b.bin", REUSED), Whose::nobody);
  // The very file, moved to another name: still the record's.
  EXPECT_EQ(files.whose("p2", "k1", "/d/b.bin", FIRST), Whose::another);
  EXPECT_EQ(files.whose("p1", "k1", "/d/b.bin", FIRST), Whose::this_item);
  EXPECT_FALSE(files.take("p2", "k9", "/d/a.bin", FIRST, 10));
  // The person replaced it: the entry names nothing any more.
  EXPECT_EQ(files.whose("p2", "k1", "/d/a.bin", REUSED), Whose::nobody);
  EXPECT_TRUE(files.take("p2", "k9", "/d/a.bin", REUSED, 10));
  EXPECT_EQ(files.whose("p1", "k1", "/d/a.bin", REUSED), Whose::another);
}

// Many asking at once to take one file: exactly one has it.
TEST(FileLedger, OneOfManyTakingOneFileAtOnceHasIt) {
  TempFolder folder("ks-ledger");
  FileLedger files(folder.path());
  std::atomic<int> taken{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 8; ++i)
    askers.emplace_back([&files, &taken, i] {
      if (files.take("p" + std::to_string(i), "k", "/d/one.bin", FIRST, 1)) ++taken;
    });
  for (auto& asker : askers) asker.join();
  EXPECT_EQ(taken.load(), 1);
}

// A file about to be given its name is entered before the name shows it:
// refused where another record's file still stands at the name or is about
// to, given way where that file is gone, and withdrawn only while the entry
// is still the very file that was entered, by its own item.
TEST(FileLedger, EntersAFileAboutToBeNamedUnlessAnotherRecordsFileStandsThere) {
  TempFolder folder("ks-ledger");
  FileLedger files(folder.path());
  const std::string name = (folder.path() / "a.bin").string();
  { std::ofstream(name) << "theirs"; }
  ks_sdk::transfer::Looked looked;
  ASSERT_TRUE(ks_sdk::transfer::look_at(AT_FDCWD, name.c_str(), 0, looked));
  const Identity theirs{static_cast<std::uint64_t>(looked.info.st_dev), static_cast<std::uint64_t>(looked.info.st_ino),
                        looked.born};
  const Identity mine{theirs.device, theirs.inode + 1, 5};
  files.landed("p1", "k1", name, theirs, 6);
  EXPECT_FALSE(files.landing("p2", "k2", name, mine, 3));
  EXPECT_EQ(files.whose("p1", "k1", name, theirs), Whose::this_item);
  // Its own item enters a new file at its name as it likes.
  EXPECT_TRUE(files.landing("p1", "k1", (folder.path() / "b.bin").string(), mine, 3));

  std::filesystem::remove(name);
  EXPECT_TRUE(files.landing("p2", "k2", name, mine, 3));
  EXPECT_EQ(files.whose("p1", "k1", name, mine), Whose::another);
  // Entered and not named yet: the name is the first asker's.
  EXPECT_FALSE(files.landing("p3", "k3", name, REUSED, 3));
  for (const auto& [project, key, identity] : {std::tuple{"p1", "k1", mine}, std::tuple{"p2", "k9", mine},
                                               std::tuple{"p2", "k2", theirs}}) {
    files.withdraw(project, key, name, identity);
    EXPECT_TRUE(files.at(name)) << project << " " << key;
  }
  files.withdraw("p2", "k2", name, mine);
  EXPECT_FALSE(files.at(name));
}

// An item's partial file that its landing did not become (a killed run's,
// left at a name the next run passed by) stays the item's while it stands
// there; one gone, or the very file landed, leaves with the landing.
TEST(FileLedger, KeepsAPartialFileItsItemLandedBesideWhileItStands) {
  TempFolder folder("ks-ledger");
  FileLedger files(folder.path());
  const auto identity_at = [](const std::string& path) {
    ks_sdk::transfer::Looked looked;
    EXPECT_TRUE(ks_sdk::transfer::look_at(AT_FDCWD, path.c_str(), 0, looked));
    return Identity{static_cast<std::uint64_t>(looked.info.st_dev), static_cast<std::uint64_t>(looked.info.st_ino),
                    looked.born};
  };
  const std::string left = (folder.path() / "a~1.bin.part").string();
  const std::string gone = (folder.path() / "b~1.bin.part").string();
  const std::string renamed = (folder.path() / "c.bin.part").string();
  for (const auto& path : {left, gone, renamed}) std::ofstream(path) << "";
  const std::vector<std::tuple<std::string, std::string, Identity>> begun{
      {"ka", left, identity_at(left)}, {"kb", gone, identity_at(gone)}, {"kc", renamed, identity_at(renamed)}};
  for (const auto& [key, path, identity] : begun) EXPECT_TRUE(files.begin("p1", key, path, identity, 0));
  std::filesystem::remove(gone);
  const std::string landed = (folder.path() / "c.bin").string();
  std::filesystem::rename(renamed, landed);
  for (const auto& name : {"a~2.bin", "b~2.bin"}) std::ofstream(folder.path() / name) << "x";
  files.landed("p1", "ka", (folder.path() / "a~2.bin").string(), identity_at((folder.path() / "a~2.bin").string()), 1);
  files.landed("p1", "kb", (folder.path() / "b~2.bin").string(), identity_at((folder.path() / "b~2.bin").string()), 1);
  files.landed("p1", "kc", landed, identity_at(landed), 0);
  ASSERT_TRUE(files.at(left));
  EXPECT_EQ(files.whose("p1", "ka", left, identity_at(left)), Whose::this_item);
  EXPECT_FALSE(files.at(gone));
  EXPECT_FALSE(files.at(renamed));
  EXPECT_EQ(files.of("p1").size(), 4u);
}

// What was handed over survives the ledger's end, a landing takes its
// item's partial files' place, a restore takes a deleted project's entries,
// and dropping them leaves the files nobody's.
TEST(FileLedger, KeepsItsEntriesAcrossStartsAndHandsThemOn) {
  TempFolder folder("ks-ledger");
  {
    FileLedger files(folder.path());
    for (int i = 0; i < 500; ++i)
      EXPECT_TRUE(files.begin("p1", "k" + std::to_string(i), "/d/f" + std::to_string(i) + ".part",
                              Identity{7, static_cast<std::uint64_t>(1000 + i), i}, 0));
    files.landed("p1", "k0", "/d/f0", Identity{7, 1000, 0}, 5);
    files.flush();
  }
  FileLedger files(folder.path());
  EXPECT_FALSE(files.at("/d/f0.part"));
  ASSERT_TRUE(files.at("/d/f0"));
  EXPECT_EQ(files.at("/d/f0")->kind, Kind::landed);
  EXPECT_EQ(files.at("/d/f1.part")->kind, Kind::partial);
  EXPECT_EQ(files.of("p1").size(), 500u);
  const std::vector<std::string> two{"k1", "k2"};
  EXPECT_EQ(files.of("p1", &two).size(), 2u);
  files.reown("p1", "trashed");
  EXPECT_EQ(files.whose("p2", "k1", "/d/f1.part", std::nullopt), Whose::another);
  EXPECT_FALSE(files.holds("p1"));
  EXPECT_EQ(files.owners(), (std::set<std::string>{"trashed"}));
  files.reown("trashed", "p3");
  EXPECT_EQ(files.whose("p3", "k1", "/d/f1.part", Identity{7, 1001, 1}), Whose::this_item);
  files.landed("p4", "k0", "/d/g0", Identity{7, 5000, 0}, 5);
  files.forget("/d/f0", "p3");
  EXPECT_EQ(files.of("p3").size(), 499u);
  files.drop("p3");
  EXPECT_EQ(files.whose("p2", "k1", "/d/f1.part", std::nullopt), Whose::nobody);
  EXPECT_FALSE(files.holds("p3"));
  EXPECT_EQ(files.owners(), (std::set<std::string>{"p4"}));
}

// A file entered as it is given its name is written only with its landing;
// one whose run ended first (failed, stopped), or whose core stopped first,
// is written then: it may have its name, and is still its item's after a
// restart.
TEST(FileLedger, KeepsAFileEnteredForItsNameThatNeverLanded) {
  TempFolder folder("ks-ledger");
  const Identity second{7, 200, 2000};
  {
    FileLedger files(folder.path());
    ASSERT_TRUE(files.landing("p1", "k1", "/d/a.bin", FIRST, 10));
    ASSERT_TRUE(files.landing("p2", "k1", "/d/b.bin", second, 10));
    // Entered and then withdrawn, or landed, or moved: none is left to
    // keep where it was entered.
    ASSERT_TRUE(files.landing("p1", "k2", "/d/c.bin", Identity{7, 300, 3000}, 10));
    files.withdraw("p1", "k2", "/d/c.bin", Identity{7, 300, 3000});
    ASSERT_TRUE(files.landing("p1", "k3", "/d/d.bin", Identity{7, 400, 4000}, 10));
    files.landed("p1", "k3", "/d/d.bin", Identity{7, 400, 4000}, 10);
    ASSERT_TRUE(files.landing("p1", "k4", "/d/e.bin", Identity{7, 500, 5000}, 10));
    ASSERT_TRUE(files.moving("p1", "k4", "/d/e.bin", "/d/f.bin"));
    files.keep_unlanded("p1");
    files.flush();
    FileLedger reading(folder.path());
    EXPECT_TRUE(reading.at("/d/a.bin"));
    EXPECT_FALSE(reading.at("/d/b.bin"));
    EXPECT_FALSE(reading.at("/d/c.bin"));
    EXPECT_TRUE(reading.at("/d/d.bin"));
    EXPECT_FALSE(reading.at("/d/e.bin"));
    EXPECT_TRUE(reading.at("/d/f.bin"));
  }
  FileLedger files(folder.path());
  EXPECT_EQ(files.whose("p1", "k1", "/d/a.bin", FIRST), Whose::this_item);
  EXPECT_EQ(files.whose("p2", "k1", "/d/b.bin", second), Whose::this_item);
}

// A handover noted and a rename under way are both still known after the
// ledger's end (a kill, as far as files.db tells), and each is settled
// from there: carried out, called off, or put back.
TEST(FileLedger, KeepsWhatIsHalfDoneAcrossStartsUntilItIsSettled) {
  TempFolder folder("ks-ledger");
  using ks_core::ledger::Handover;
  {
    FileLedger files(folder.path());
    files.landed("p1", "k1", "/d/a.bin", FIRST, 10);
    files.landed("p1", "k2", "/d/b.bin", Identity{7, 101, 1000}, 10);
    files.intend(Handover{"p1", "trash:x"});
    EXPECT_TRUE(files.moving("p1", "k2", "/d/b.bin", "/d/c.bin"));
    EXPECT_FALSE(files.moving("p2", "k1", "/d/a.bin", "/d/z.bin"));
    files.flush();
  }
  FileLedger files(folder.path());
  ASSERT_EQ(files.handovers(), (std::vector<Handover>{{"p1", "trash:x"}}));
  const auto renaming = files.renames_under_way();
  ASSERT_EQ(renaming.size(), 1u);
  EXPECT_EQ(renaming.front().path, "/d/c.bin");
  EXPECT_EQ(renaming.front().renamed_from, "/d/b.bin");
  files.hand_over(files.handovers().front());
  EXPECT_TRUE(files.handovers().empty());
  EXPECT_EQ(files.owners(), (std::set<std::string>{"trash:x"}));
  files.unmoved("/d/c.bin");
  EXPECT_TRUE(files.renames_under_way().empty());
  ASSERT_TRUE(files.at("/d/b.bin"));
  EXPECT_FALSE(files.at("/d/c.bin"));
  files.intend(Handover{"trash:x", "p9"});
  files.call_off(Handover{"trash:x", "p9"});
  EXPECT_TRUE(files.handovers().empty());
  EXPECT_EQ(files.whose("p1", "k1", "/d/a.bin", FIRST), Whose::another);
}

// files.db ends as the entries stood, whatever came between its writes: an
// entry changed, dropped with its project and made again, handed on, moved
// and landed, written in one batch or in many.
TEST(FileLedger, WritesTheEntriesAsTheyStandWhateverCameBetween) {
  using ks_core::ledger::Entry;
  const auto all = [](const FileLedger& files) {
    std::set<std::tuple<std::string, std::string, std::string, int, std::int64_t, std::uint64_t, std::int64_t>> out;
    for (const auto& owner : files.owners())
      for (const Entry& e : files.of(owner))
        out.emplace(e.path, e.project, e.key, static_cast<int>(e.kind), e.size, e.identity.inode, e.moving);
    return out;
  };
  const Identity second{7, 200, 3000};
  const std::vector<std::function<void(FileLedger&)>> steps = {
      [](FileLedger& f) { f.begin("p1", "k1", "/d/a.part", FIRST, 0); },
      [](FileLedger& f) { f.fetching("p1", "k1", "r1", 0, 300); },
      [](FileLedger& f) { f.drop("p1"); },
      [&](FileLedger& f) { f.begin("p1", "k1", "/d/a.part", second, 0); },
      [](FileLedger& f) { f.landed("p1", "k2", "/d/b.bin", Identity{7, 300, 1}, 9); },
      [](FileLedger& f) { f.reown("p1", "p2"); },
      [](FileLedger& f) { f.fetching("p2", "k1", "r2", 0, 700); },
      [](FileLedger& f) { f.begin("p1", "k3", "/d/c.part", Identity{7, 400, 1}, 0); },
      [](FileLedger& f) { f.moving("p2", "k2", "/d/b.bin", "/d/renamed.bin"); },
      [&](FileLedger& f) { f.landed("p2", "k1", "/d/a.bin", second, 1000); },
      [](FileLedger& f) { f.forget("/d/c.part", "p1"); },
      [](FileLedger& f) { f.take("p1", "k4", "/d/c.part", Identity{7, 500, 1}, 4); },
  };
  for (const int every : {0, 1, 2, 5}) {
    SCOPED_TRACE("written every " + std::to_string(every) + " steps");
    TempFolder folder("ks-ledger");
    std::set<std::tuple<std::string, std::string, std::string, int, std::int64_t, std::uint64_t, std::int64_t>> before;
    {
      FileLedger files(folder.path());
      for (std::size_t i = 0; i < steps.size(); ++i) {
        steps[i](files);
        if (every > 0 && (i + 1) % every == 0) files.flush();
      }
      before = all(files);
    }
    EXPECT_EQ(before.size(), 3u);
    const FileLedger files(folder.path());
    EXPECT_EQ(all(files), before);
  }
}

}  // namespace
