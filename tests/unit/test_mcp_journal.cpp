// The development journal on a real folder, with the clock handed in.

#include "ks_core/mcp/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "ks_core/mcp/schema.hpp"
#include "ks_sdk/json_line.hpp"
#include "log_capture.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using ks_core::isotime::UtcTime;
using ks_core::mcp::DevJournal;
using ks_sdk::Json;

// Midnight is cast to microseconds first, so the sum keeps that precision: 31250 in micros is
// later written as .031250.
UtcTime at(int year, int month, int day, int hour, int minute, int second, int micros) {
  using namespace std::chrono;
  const sys_days date = year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  return time_point_cast<microseconds>(date) + hours(hour) + minutes(minute) + seconds(second) + microseconds(micros);
}

// Binary mode compares the bytes as they are on disk. A missing file reads as an empty string, the
// same as an empty file.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat reports on a link itself and not on its target. The mask drops the file type and keeps the
// permission bits, so a private folder gives 0700. A failed call leaves info zeroed and returns 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A journal whose clock gives the moments handed to it, one per reading.
struct Bench {
  ks_test::TempFolder root{"ks-journal"};
  fs::path folder = root.path() / "install" / "agent-journal";
  std::vector<UtcTime> moments;
  std::size_t next = 0;
  // The clock holds this, so a Bench must stay where it was built, and it uses moments and next,
  // which are declared before it. A reading beyond the last moment throws std::out_of_range.
  std::shared_ptr<DevJournal> journal =
      std::make_shared<DevJournal>(folder, [this] { return moments.at(next++); });
};

TEST(JournalLine, WritesPythonsSpacingNonFiniteWordsAndFallsBackToAsciiForALoneSurrogate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Json entry = {{"text", "caf\xC3\xA9 \xF0\x9F\x98\x80\t\x01\x7F/"},
                      {"n", Json::array({1, 2.0, nan, inf, -inf, Json::object(), Json::array()})},
                      {"raw", Json::binary({0x00, 'a', '\''})}};
  // 2.0 keeps its fraction, the control character 0x01 is escaped, 0x7F and the slash are not, and
  // binary becomes the text of a Python bytes literal.
  EXPECT_EQ(ks_sdk::write_json_line(entry),
            "{\"text\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\\t\\u0001\x7F/\", \"n\": [1, 2.0, NaN, Infinity, -Infinity, {}, "
            "[]], \"raw\": \"b'\\\\x00a\\\\''\"}");
  Json deep = entry;
  deep["deep"] = {{"list", Json::array({Json{{"k", "\xED\xA0\x80"}}})}};
  EXPECT_EQ(ks_sdk::write_json_line(deep),
            "{\"text\": \"caf\\u00e9 \\ud83d\\ude00\\t\\u0001\\u007f/\", \"n\": [1, 2.0, NaN, Infinity, -Infinity, {}, "
            "[]], \"raw\": \"b'\\\\x00a\\\\''\", \"deep\": {\"list\": [{\"k\": \"\\ud800\"}]}}");
}

TEST(DevJournal, WritesOneLinePerCallInTheFileOfItsUtcDayOwnerOnly) {
  Bench bench;
  // The first two moments lie one microsecond apart on either side of midnight and must land in
  // two files.
  bench.moments = {at(2026, 12, 16, 23, 59, 59, 999999), at(2026, 12, 17, 0, 0, 0, 0), at(2026, 12, 17, 0, 0, 0, 1),
                   at(2026, 12, 17, 2, 42, 52, 31250)};
  bench.journal->record(Json{{"tool", "identify"}, {"arguments", {{"url", "caf\xC3\xA9"}}}});
  bench.journal->record(Json{{"tool", "x"}, {"value", std::numeric_limits<double>::quiet_NaN()}});
  // The entry's own "at" replaces the stamp in the text, yet the file is still picked by the
  // clock. This call uses up the third moment, so the issue gets the fourth.
  bench.journal->record(Json{{"tool", "y"}, {"at", "mine"}, {"arguments", {{"s", "\xED\xB0\x80"}}}});
  bench.journal->issue("other", "");

  EXPECT_EQ(read(bench.folder / "2026-12-16.jsonl"),
            "{\"at\": \"2026-12-16T23:59:59.999999+00:00\", \"tool\": \"identify\", \"arguments\": {\"url\": "
            "\"caf\xC3\xA9\"}}\n");
  EXPECT_EQ(read(bench.folder / "2026-12-17.jsonl"),
            "{\"at\": \"2026-12-17T00:00:00+00:00\", \"tool\": \"x\", \"value\": NaN}\n"
            "{\"at\": \"mine\", \"tool\": \"y\", \"arguments\": {\"s\": \"\\udc00\"}}\n");
  // Issues share one file without a day in its name, and an empty text is still recorded.
  EXPECT_EQ(read(bench.folder / "issues.jsonl"),
            "{\"at\": \"2026-12-17T02:42:52.031250+00:00\", \"kind\": \"other\", \"text\": \"\"}\n");
  EXPECT_EQ(mode_of(bench.folder), 0700u);
  for (const char* name : {"2026-12-16.jsonl", "2026-12-17.jsonl", "issues.jsonl"})
    EXPECT_EQ(mode_of(bench.folder / name), 0600u) << name;
}

TEST(DevJournal, AFolderItCannotWriteLosesTheLineWithAWarningAndAGoneFolderIsMadeAgain) {
  ks_test::LogCapture log("ks_core.mcp.journal");
  Bench bench;
  bench.moments.assign(5, at(2026, 12, 16, 2, 42, 52, 0));
  fs::create_directories(bench.folder.parent_path());
  // A plain file in the folder's place keeps the directory from being made, and record() must
  // return without throwing.
  std::ofstream(bench.folder) << "a plain file";
  bench.journal->record(Json{{"tool", "a"}});

  // A link in the folder's place is not followed, not even to a folder.
  fs::remove(bench.folder);
  fs::create_directories(bench.root.path() / "elsewhere");
  fs::create_directory_symlink(bench.root.path() / "elsewhere", bench.folder);
  bench.journal->issue("other", "through a link");
  EXPECT_TRUE(fs::is_empty(bench.root.path() / "elsewhere"));

  // A file link inside the folder is not followed either.
  fs::remove(bench.folder);
  fs::create_directories(bench.folder);
  // The target exists and is empty, so a line written through the link would show up in it.
  std::ofstream(bench.root.path() / "target") << "";
  fs::create_symlink(bench.root.path() / "target", bench.folder / "issues.jsonl");
  bench.journal->issue("other", "through a file link");
  EXPECT_EQ(read(bench.root.path() / "target"), "");

  // Removing the parent too means that the same journal object has to build both levels again for
  // its next line.
  fs::remove_all(bench.root.path() / "install");
  bench.journal->record(Json{{"tool", "b"}});
  EXPECT_EQ(read(bench.folder / "2026-12-16.jsonl"), "{\"at\": \"2026-12-16T02:42:52+00:00\", \"tool\": \"b\"}\n");
  // One warning for the plain file, one for the folder link and one for the file link; the last
  // record succeeds.
  EXPECT_EQ(log.count("warning the agent's journal could not be written in " + bench.folder.string()), 3u);
}

TEST(DevJournal, ReportIssueRecordsWhatTheAgentSaysAndAnswersTheSameEitherWay) {
  Bench bench;
  bench.moments.assign(4, at(2026, 12, 16, 2, 42, 52, 0));
  auto first = bench.journal->tool();
  auto second = bench.journal->tool();
  EXPECT_EQ(first.declaration, ks_core::mcp::REPORT_ISSUE());
  EXPECT_EQ(first.declaration.to_dict()["input_schema"].dump(),
            R"({"type":"object","properties":{"kind":{"type":"string","enum":["guide_unclear","tool_missing","tool_failed","other"],"description":"What sort of problem."},"text":{"type":"string","minLength":1,"description":"What happened and what you expected."}},"required":["kind","text"],"additionalProperties":false})");
  EXPECT_NO_THROW(ks_core::mcp::SchemaValidator(first.declaration.input_schema()));
  boost::asio::io_context io;
  // The handlers are awaited one after the other, which fixes the order of the lines in the file.
  // The work happens in run() on this thread, so get() has to follow it; get() also rethrows what
  // the coroutine threw.
  auto answered = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<std::vector<ks_sdk::tools::ToolResult>> {
        std::vector<ks_sdk::tools::ToolResult> out;
        const Json missing = {{"kind", "tool_missing"}, {"text", "No zoom."}};
        const Json other = {{"kind", "other"}, {"text", "é"}};
        auto answer = co_await first.handler(missing);
        out.push_back(std::move(answer));
        answer = co_await second.handler(other);
        out.push_back(std::move(answer));
        co_return out;
      },
      boost::asio::use_future);
  io.run();
  const auto results = answered.get();
  EXPECT_EQ(results[0].result(), (Json{{"recorded", true}}));
  ASSERT_TRUE(results[0].activity());
  EXPECT_EQ(results[0].activity()->key(), "agent.report_issue");
  // The activity names the kind and leaves out the agent's text, which goes to the file.
  EXPECT_EQ(results[0].activity()->params(), (Json{{"kind", "tool_missing"}}));
  EXPECT_EQ(read(bench.folder / "issues.jsonl"),
            "{\"at\": \"2026-12-16T02:42:52+00:00\", \"kind\": \"tool_missing\", \"text\": \"No zoom.\"}\n"
            "{\"at\": \"2026-12-16T02:42:52+00:00\", \"kind\": \"other\", \"text\": \"é\"}\n");
}

}  // namespace
