// The request the core hands the engine check child, and its command line.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ks_core/engines/pack.hpp"
#include "ks_core/frozen.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using ks_core::engines::Request;

// Binary mode keeps the bytes as they are on disk, so a stray carriage return or newline would
// show in the comparison. A file that does not open reads as empty text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(EnginePackRequest, WritesOneAsciiLineInItsKeyOrderOverAnyOldFile) {
  ks_test::TempFolder folder("ks-pack");
  const fs::path file = folder / ".request-0a1b2c3d.json";
  // The temporary stream closes at the end of this statement, so the old bytes are on disk before
  // the request is written over them.
  std::ofstream(file) << "an older request that was longer than this one ever could be, by far";
  Request request{folder / ".download-0a1b2c3d.whl", folder / "0a1b2c3d", "/plugins/caf\xc3\xa9",
                  "yt-dlp", "2024.8.6", {"curl-cffi", "default"}};
  request.write(file);
  const std::string dir = folder.path().string();
  EXPECT_EQ(read_text(file), "{\"wheel\": \"" + dir + "/.download-0a1b2c3d.whl\", \"out\": \"" + dir +
                                 "/0a1b2c3d\", \"plugin_dir\": \"/plugins/caf\\u00e9\", \"package\": \"yt-dlp\", "
                                 "\"version\": \"2024.8.6\", \"extras\": [\"curl-cffi\", \"default\"]}");
}

TEST(EnginePackRequest, AFailedWriteReachesTheCaller) {
  ks_test::TempFolder folder("ks-pack");
  std::ofstream(folder / "plain") << "a file, not a folder";
  const Request request{"w.whl", "out", "plugin", "p", "1", {}};
  // The parent is a regular file, so the write fails whatever the user's permissions are, even for
  // root.
  EXPECT_THROW(request.write(folder / "plain" / "request.json"), fs::filesystem_error);
}

TEST(EnginePackCommand, StartsThisExecutableInItsCheckMode) {
  EXPECT_EQ(ks_core::engines::pack_engine_command("/e/.request-1.json"),
            (std::vector<std::string>{ks_core::frozen::executable().string(), "--pack-engine",
                                      "/e/.request-1.json"}));
}

}  // namespace
