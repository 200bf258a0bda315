/*
 * Checks the log file by configuring it in a temporary folder, logging through named loggers,
 * RunScope, worker_line or a database opening, and reading the file back as text. Each line is a
 * time stamp, the level, the logger name, a run id in brackets and the message; tail_of checks the
 * stamp and cuts it off so the rest can be compared exactly. configure is called repeatedly within
 * the process, and each call directs the output to the folder it is given.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "ks_core/logs.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
namespace logs = ks_core::logs;
using ks_test::TempFolder;

namespace {

// A file that cannot be opened gives an empty string, so lines_of then gives no lines.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  std::istringstream in(slurp(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// What one line carries after its time stamp.
std::string tail_of(const std::string& line) {
  // Built once and reused. The stamp is 24 characters long: 10 for the date, a space, 8 for the
  // time, 4 for the comma and milliseconds, and a space.
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
  EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  return line.size() > 24 ? line.substr(24) : line;
}

}  // namespace

TEST(Logs, PathAndLevels) {
  EXPECT_EQ(logs::log_path("/data/install"), fs::path("/data/install/logs/core.log"));
  // Asking for the path must not create anything on disk; configure does that.
  EXPECT_FALSE(fs::exists("/data/install/logs"));
  TempFolder dir;
  // Level names are taken in either case, and warn and fatal are accepted as well. The number "10"
  // and the empty text are refused below.
  for (const auto* good : {"debug", "INFO", "warn", "Warning", "fatal", "CRITICAL", "error", "notset"})
    EXPECT_NO_THROW(logs::configure(dir.path(), good, false)) << good;
  for (const auto* bad : {"verbose", "10", ""}) EXPECT_THROW(logs::configure(dir.path(), bad, false), std::invalid_argument);
}

TEST(Logs, LineFormatRunFieldAndEscapes) {
  TempFolder dir;
  // The install folder does not exist yet, so configure has to create it along with logs.
  const auto path = logs::configure(dir / "install", "INFO", false);
  EXPECT_EQ(path, dir / "install" / "logs" / "core.log");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto log = logs::logger("ks_core.test.format");
  log->info("core log in {}", "/data");
  log->debug("not written at INFO");
  {
    logs::RunScope run("3f9a0c1b2d4e");
    log->warn("inside a run");
    {
      // The empty id hides the outer run while this scope lives, so the line shows [-] and not the
      // outer id.
      logs::RunScope other("");
      log->error("an empty id is no run");
    }
  }
  log->info(std::string("bad byte \xff here, 100% literal"));
  // The level is set on the parent name and silences ks_core.test.format below it, so levels pass
  // down the dotted names.
  logs::set_logger_level("ks_core.test", "ERROR");
  log->warn("quiet now");
  logs::set_logger_level("ks_core.test", "INFO");
  const auto lines = lines_of(path);
  // Six messages were logged, but the debug one and "quiet now" fall below their levels.
  ASSERT_EQ(lines.size(), 4u) << slurp(path);
  EXPECT_EQ(tail_of(lines[0]), "INFO ks_core.test.format [-] core log in /data");
  EXPECT_EQ(tail_of(lines[1]), "WARNING ks_core.test.format [3f9a0c1b2d4e] inside a run");
  EXPECT_EQ(tail_of(lines[2]), "ERROR ks_core.test.format [-] an empty id is no run");
  EXPECT_EQ(tail_of(lines[3]), "INFO ks_core.test.format [-] bad byte \\udcff here, 100% literal");
  // A second configure appends to the same file with one file sink.
  logs::configure(dir / "install", "INFO", false);
  log->info("again");
  // A second file sink would have written "again" twice and made six lines.
  EXPECT_EQ(lines_of(path).size(), 5u);
}

TEST(Logs, RotationBySizeIntoFiveBackups) {
  TempFolder dir;
  const auto path = logs::log_path(dir.path());
  fs::create_directories(path.parent_path());
  auto log = logs::logger("ks_core.test.rotation");
  // One line is 24 (stamp) + "INFO ks_core.test.rotation [-] " (31) + message + "\n".
  const std::size_t overhead = 24 + 31 + 1;
  auto fill_to = [&](std::size_t size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
  };
  // Leaves room for 99 bytes: a 99-byte line brings the file to MAX_BYTES - 1, while a line that
  // reached MAX_BYTES would rotate first.
  fill_to(logs::MAX_BYTES - 100);
  logs::configure(dir.path(), "INFO", false);
  // 99 - 56 gives 43 letters, which with the stamp, prefix and newline make a line of exactly 99
  // bytes.
  log->info(std::string(99 - overhead, 'a'));  // 99 bytes: still fits
  EXPECT_FALSE(fs::exists(path.string() + ".1"));
  EXPECT_EQ(fs::file_size(path), logs::MAX_BYTES - 1);
  log->info(std::string(100 - overhead, 'b'));  // reaches MAX_BYTES: rotate first
  ASSERT_TRUE(fs::exists(path.string() + ".1"));
  EXPECT_EQ(fs::file_size(path.string() + ".1"), logs::MAX_BYTES - 1);
  EXPECT_EQ(fs::file_size(path), 100u);

  // Each backup holds its own number, so the shift can be read from the contents: afterwards .2
  // holds 1 and .5 holds 4. The old .5 is dropped and no .6 appears.
  for (int n = 1; n <= 5; ++n) std::ofstream(path.string() + "." + std::to_string(n)) << n;
  fill_to(logs::MAX_BYTES);
  logs::configure(dir.path(), "INFO", false);
  log->info("one more");
  for (int n = 2; n <= 5; ++n) EXPECT_EQ(slurp(path.string() + "." + std::to_string(n)), std::to_string(n - 1));
  EXPECT_EQ(fs::file_size(path.string() + ".1"), logs::MAX_BYTES);
  EXPECT_FALSE(fs::exists(path.string() + ".6"));
  EXPECT_EQ(lines_of(path).size(), 1u);

  // An empty file takes a record longer than MAX_BYTES whole; the next rotates.
  fill_to(0);
  logs::configure(dir.path(), "INFO", false);
  log->info(std::string(logs::MAX_BYTES + 10, 'c'));
  EXPECT_GT(fs::file_size(path), logs::MAX_BYTES);
  // The file is already past the limit, so this line rotates it: the long record moves whole to .1
  // and the new file holds one line.
  log->info("next");
  EXPECT_EQ(lines_of(path).size(), 1u);
  EXPECT_GT(fs::file_size(path.string() + ".1"), logs::MAX_BYTES);
}

TEST(Logs, WorkerLinesAreRedacted) {
  TempFolder dir;
  const auto path = logs::configure(dir.path(), "INFO", false);
  logs::worker_line("run0123456789", "stdout", "plain progress 50%");
  logs::worker_line("", "stderr", "Authorization: Bearer abc.def");
  logs::worker_line("r1", "stderr", "{'cookie': 'sid=s3cr3t; a=b', 'accept': '*/*'}");
  // A secret in a query ends at the next &, so page=2 survives, and id=4 is untouched. In the
  // quoted forms only the text inside the quotes is replaced, while the bare Authorization header
  // loses everything after its name.
  logs::worker_line("r1", "stdout", "GET https://h/x?id=4&access_token=zzz&page=2 token=abc");
  logs::worker_line("r1", "stdout", "\"Set-Cookie\": \"k=v\"");
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(tail_of(lines[0]), "INFO ks_core.ipc.session [run0123456789] worker[stdout] plain progress 50%");
  EXPECT_EQ(tail_of(lines[1]), "INFO ks_core.ipc.session [-] worker[stderr] Authorization: [redacted]");
  EXPECT_EQ(tail_of(lines[2]), "INFO ks_core.ipc.session [r1] worker[stderr] {'cookie': '[redacted]', 'accept': '*/*'}");
  EXPECT_EQ(tail_of(lines[3]),
            "INFO ks_core.ipc.session [r1] worker[stdout] GET https://h/x?id=4&access_token=[redacted]&page=2 "
            "token=[redacted]");
  EXPECT_EQ(tail_of(lines[4]), "INFO ks_core.ipc.session [r1] worker[stdout] \"Set-Cookie\": \"[redacted]\"");
}

#include "ks_core/storage/migrations.hpp"

TEST(Logs, EachAppliedMigrationStepIsOneInfoLine) {
  using namespace ks_core::storage;
  TempFolder dir;
  const auto path = logs::configure(dir.path(), "INFO", false);
  std::vector<Migration> steps;
  // The steps change nothing in the database; only their version and description matter for the
  // log.
  for (int v = 1; v <= 3; ++v)
    steps.push_back(Migration{v, "step " + std::to_string(v), [](Connection&) {}});
  { open_database(dir / "x.db", steps); }
  { open_database(dir / "x.db", steps); }
  const auto lines = lines_of(path);
  // Opening the same file again applies no step, so three lines remain instead of six.
  ASSERT_EQ(lines.size(), 3u);
  for (int v = 1; v <= 3; ++v)
    EXPECT_EQ(tail_of(lines[v - 1]), "INFO ks_core.storage.migrations [-] applying migration " + std::to_string(v) +
                                         ": step " + std::to_string(v));
}
