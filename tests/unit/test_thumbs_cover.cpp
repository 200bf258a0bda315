// Project covers, decoded in a picture process of their own.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <sstream>

#include "ipc_helpers.hpp"
#include "ks_core/logs.hpp"
#include "ks_core/thumbs/cover.hpp"
#include "temp_folder.hpp"
#include "thumbs_pictures.hpp"

using namespace ks_core::thumbs::cover;
using namespace ks_test::pictures;
using ks_test::TempFolder;
namespace fs = std::filesystem;

namespace {

std::string png_bytes(int w, int h) {
  Img image = ramp(w, h);
  void* buffer = nullptr;
  std::size_t length = 0;
  // libvips allocates the buffer through GLib. The bytes are therefore copied out by length, and
  // the buffer is released with g_free.
  check(vips_pngsave_buffer(image.p, &buffer, &length, nullptr), "png");
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

// A folder that does not exist counts as holding nothing, because directory_iterator would throw
// on it. Only the last extension is compared, so a name such as cover.webp.12.34.part is caught.
bool no_staging_left(const fs::path& dir) {
  if (!fs::exists(dir)) return true;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".part") return false;
  return true;
}

// Collects what the cover logger writes while the object lives. The sink keeps a reference to
// text, so the destructor has to take it off the shared logger before text goes; otherwise the
// next log line would be written into a dead stream.
struct Warnings {
  Warnings() : logger(ks_core::logs::logger("ks_core.thumbs.cover")) {
    sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    // Lines read as the level, a space and the message, which is the form the tests search for.
    sink->set_pattern("%l %v");
    logger->sinks().push_back(sink);
  }
  ~Warnings() {
    auto& sinks = logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  }
  std::shared_ptr<spdlog::logger> logger;
  std::ostringstream text;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
};

}  // namespace

TEST(ThumbCover, StoresASquareAndKeepsOneWhenAskedTo) {
  TempFolder dir("ks-cover");
  const fs::path project = dir / "a" / "b";
  EXPECT_FALSE(has_cover(project));
  EXPECT_FALSE(cover_stamp(project));
  Warnings warnings;
  // Only the one writer that may come first makes the folder, owner-only:
  // any other meets a folder gone with its project and leaves it gone.
  EXPECT_FALSE(save_cover(project, png_bytes(640, 480), true, ks_test::core_bin()));
  // The refusal creates nothing at all, not even the parent folder of the project.
  EXPECT_FALSE(fs::exists(dir / "a"));
  // Drops whatever the refused save logged, so that the later check for an empty log covers only
  // the calls from here on.
  warnings.text.str("");
  ASSERT_TRUE(save_cover(project, png_bytes(640, 480), true, ks_test::core_bin(), true));
  EXPECT_EQ(fs::status(project).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(has_cover(project));
  // Kept byte for byte, to tell an untouched cover from one that was written again with a similar
  // picture.
  const std::string first = read_bytes(cover_path(project));
  const Measured m = measure(first);
  EXPECT_EQ(m.loader, "webpload_buffer");
  // The 640 x 480 source is cut to a square and enlarged, since its shorter side has only 480
  // pixels.
  EXPECT_EQ(m.width, 512);
  EXPECT_EQ(m.height, 512);
  const auto stamp = cover_stamp(project);
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->find_first_not_of("0123456789"), std::string::npos);
  // A run's picture never replaces a cover: false, untouched, nothing logged.
  EXPECT_FALSE(save_cover(project, png_bytes(100, 80), false, ks_test::core_bin()));
  EXPECT_EQ(read_bytes(cover_path(project)), first);
  EXPECT_TRUE(no_staging_left(project));
  EXPECT_EQ(warnings.text.str(), "");
  // A person's choice does.
  EXPECT_TRUE(save_cover(project, png_bytes(100, 80), true, ks_test::core_bin()));
  EXPECT_NE(read_bytes(cover_path(project)), first);
  EXPECT_TRUE(no_staging_left(project));
}

TEST(ThumbCover, FailuresAreWarningsAndLeaveTheCoverAlone) {
  TempFolder dir("ks-cover");
  const fs::path project = dir / "p";
  ASSERT_TRUE(save_cover(project, png_bytes(64, 64), true, ks_test::core_bin(), true));
  const std::string kept = read_bytes(cover_path(project));
  Warnings warnings;
  // Three kinds of failure follow: bytes that are no picture, no bytes at all, and a project path
  // that is a regular file. Each has to come back as false, not as an exception.
  EXPECT_FALSE(save_cover(project, "no picture at all", true, ks_test::core_bin()));
  EXPECT_FALSE(save_cover(project, "", false, ks_test::core_bin()));
  EXPECT_EQ(read_bytes(cover_path(project)), kept);
  write_bytes(dir / "file", "a file where a project folder should be");
  EXPECT_FALSE(save_cover(dir / "file", png_bytes(64, 64), true, ks_test::core_bin()));
  EXPECT_TRUE(no_staging_left(project));
  const std::string text = warnings.text.str();
  EXPECT_NE(text.find("warning could not store a cover in " + project.string()), std::string::npos) << text;
  EXPECT_NE(text.find("warning could not store a cover in " + (dir / "file").string()), std::string::npos) << text;
}

TEST(ThumbCover, StagingNameAndAFolderNamedLikeTheCover) {
  // Process and thread ids are both in the name, so two writers running at the same time never
  // share a staging file.
  EXPECT_EQ(staging_name(), "cover.webp." + std::to_string(::getpid()) + "." + std::to_string(::gettid()) + ".part");
  TempFolder dir("ks-cover");
  // A directory sits where the cover file would be. It does not count as a cover, yet it still
  // yields a stamp, so a stamp alone does not prove that there is a cover.
  fs::create_directories(dir / "p" / "cover.webp");
  EXPECT_FALSE(has_cover(dir / "p"));
  EXPECT_TRUE(cover_stamp(dir / "p"));
}
