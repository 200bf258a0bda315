/*
 * Checks the moves of plugin folders from old names to new ones on real files in a temporary root,
 * by the returned count, the contents afterwards and the exact log lines. move_state_folders works
 * through the projects with its built-in renames, while move_editor_folders follows a table the
 * caller may pass in. Both share one rule: what already stands at the new name is never replaced,
 * and the old files stay where they were. A LogCapture has to exist before the call whose lines it
 * collects.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ks_core/plugins/moves.hpp"
#include "log_capture.hpp"
#include "plugin_folders.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using ks_core::plugins::EditorFolder;
using ks_core::plugins::move_editor_folders;
using ks_core::plugins::move_state_folders;
using ks_test::write_text;
using testing::ElementsAre;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// with its expected text and does not throw.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(StartUpMoves, StateFoldersFollowTheRenamesAndBothAreLeftAlone) {
  ks_test::TempFolder root("ks-moves");
  const fs::path projects = root / "projects";
  // The first project has old names only, the second has both old and new, and the third has a
  // name no rename covers. The loose file stands where a project folder would be and is passed
  // over without a log line.
  write_text(projects / "aaaa000000000001" / "plugins" / "yt-dlp" / "state.json", "a");
  write_text(projects / "aaaa000000000001" / "plugins" / "gallery-dl" / "state.json", "b");
  write_text(projects / "aaaa000000000002" / "plugins" / "yt-dlp" / "state.json", "old");
  write_text(projects / "aaaa000000000002" / "plugins" / "video-downloader" / "state.json", "new");
  write_text(projects / "aaaa000000000003" / "plugins" / "other" / "state.json", "c");
  write_text(projects / "loose-file", "x");

  ks_test::LogCapture log("ks_core.plugins.moves");
  // Both moves belong to the first project; the conflict in the second is not counted.
  EXPECT_EQ(move_state_folders(projects), 2);
  EXPECT_EQ(read_text(projects / "aaaa000000000001" / "plugins" / "video-downloader" / "state.json"), "a");
  EXPECT_EQ(read_text(projects / "aaaa000000000001" / "plugins" / "gallery-downloader" / "state.json"), "b");
  EXPECT_FALSE(fs::exists(projects / "aaaa000000000001" / "plugins" / "yt-dlp"));
  EXPECT_EQ(read_text(projects / "aaaa000000000002" / "plugins" / "yt-dlp" / "state.json"), "old");
  EXPECT_EQ(read_text(projects / "aaaa000000000002" / "plugins" / "video-downloader" / "state.json"), "new");
  EXPECT_THAT(log.lines(), ElementsAre("warning project aaaa000000000002 keeps plugin folders under both yt-dlp and "
                                       "video-downloader; both are left as they are"));
  // A second pass finds nothing left to move, and a missing projects folder gives 0 instead of an
  // error.
  EXPECT_EQ(move_state_folders(projects), 0);
  EXPECT_EQ(move_state_folders(root / "missing"), 0);
}

TEST(StartUpMoves, ATargetThatAppearsIsNeverReplacedAndTheMoveIsTriedAgain) {
  ks_test::TempFolder root("ks-moves");
  const fs::path plugins = root / "projects" / "aaaa000000000001" / "plugins";
  write_text(plugins / "yt-dlp" / "state.json", "old");
  ks_test::LogCapture log("ks_core.plugins.moves");
  // Something takes the new name between the look and the rename.
  const int moved = move_state_folders(
      root / "projects", [&](const fs::path&, const fs::path& to) { write_text(to / "state.json", "raced"); });
  // The callback fills the new name after the look had found it free, so the rename itself must
  // fail on an existing target; otherwise "raced" would be lost.
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(read_text(plugins / "video-downloader" / "state.json"), "raced");
  EXPECT_EQ(read_text(plugins / "yt-dlp" / "state.json"), "old");
  EXPECT_THAT(log.lines(), ElementsAre("warning could not move " + (plugins / "yt-dlp").string() + " to " +
                                       (plugins / "video-downloader").string() + "; trying again at the next start"));

  // With the target gone, the same call succeeds, so the failed attempt left nothing behind that
  // blocks a later one.
  fs::remove_all(plugins / "video-downloader");
  EXPECT_EQ(move_state_folders(root / "projects"), 1);
  EXPECT_EQ(read_text(plugins / "video-downloader" / "state.json"), "old");
}

TEST(StartUpMoves, EditorFoldersMoveWholeOrEntryByEntry) {
  ks_test::TempFolder root("ks-moves");
  // An empty environment is passed in, so the paths follow from root and not from the variables of
  // the machine running the test.
  const auto paths = ks_core::paths::CorePaths::resolve(root.path(), {.environ = ks_core::paths::Environment{}});
  EXPECT_EQ(move_editor_folders(paths), 0);  // the shipped table is empty
  // A call with nothing to move must not create the data folder either.
  EXPECT_FALSE(fs::exists(paths.plugin_data_dir()));

  write_text(root / "recipes" / "one.json", "1");
  write_text(root / "drafts" / "a.json", "new a");
  write_text(root / "drafts" / "b.json", "new b");
  const fs::path data = paths.plugin_data_dir() / "web-crawler";
  write_text(data / "drafts" / "a.json", "kept a");
  // recipes has no target yet and moves whole; drafts has one, so its entries move singly. The
  // third row has no source folder, and the last has an id with a slash; neither adds to the count
  // of 2.
  const std::vector<EditorFolder> table = {
      {"recipes", "web-crawler"}, {"drafts", "web-crawler"}, {"absent", "web-crawler"}, {"recipes", "Bad/Id"}};
  ks_test::LogCapture log("ks_core.plugins.moves");
  EXPECT_EQ(move_editor_folders(paths, table), 2);
  EXPECT_EQ(read_text(data / "recipes" / "one.json"), "1");
  EXPECT_EQ(read_text(data / "drafts" / "a.json"), "kept a");
  EXPECT_EQ(read_text(data / "drafts" / "b.json"), "new b");
  EXPECT_EQ(read_text(root / "drafts" / "a.json"), "new a");  // its name was taken: it stays
  EXPECT_FALSE(fs::exists(root / "recipes"));
  // A taken name is passed over silently here, unlike the state folders, where it gives a warning.
  EXPECT_TRUE(log.lines().empty());
}
