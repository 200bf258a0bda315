/*
 * Follows worker output from raw bytes to the log. The drain cuts each stream into lines, limits
 * their length and rate, masks secrets and passes them to a sink, while losses are summed up in
 * lines on a stream of their own, "drain". Most tests feed it by hand with a clock they set
 * themselves, so none of those has to sleep. One runs a real worker process, and the last two
 * cover the worker's PATH and command line and the sink that writes to the core log.
 */
#include "ipc_helpers.hpp"
#include "ks_core/ipc/drain.hpp"
#include "ks_core/ipc/session.hpp"
#include "ks_core/ipc/spawn.hpp"

#include "ks_core/logs.hpp"

#include <fstream>
#include <gmock/gmock.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace ks_core::ipc;
namespace asio = boost::asio;

namespace {

struct Lines {
  std::vector<std::pair<std::string, std::string>> got;
  // The sink keeps a pointer to this object, so it must stay in place for as long as the drain can
  // call it. The views are stored as strings of their own.
  Sink sink() {
    return [this](std::string_view stream, std::string_view line) { got.emplace_back(stream, line); };
  }
  std::size_t count(std::string_view stream) const {
    return std::count_if(got.begin(), got.end(), [&](const auto& entry) { return entry.first == stream; });
  }
};

struct ManualClock {
  double now = 0.0;
  // The clock reads the field at each call, so assigning to now moves time for a bucket or drain
  // already built.
  Clock clock() {
    return [this] { return now; };
  }
};

}  // namespace

TEST(TokenBucket, BurstThenRateAndNeverOverCapacity) {
  ManualClock time;
  TokenBucket bucket(100.0, 200, time.clock());
  int granted = 0;
  // The bucket starts full: of 201 requests, 200 are granted and the last is refused.
  for (int i = 0; i < 201; ++i) granted += bucket.take();
  EXPECT_EQ(granted, 200);
  time.now = 1.0;
  granted = 0;
  for (int i = 0; i < 101; ++i) granted += bucket.take();
  EXPECT_EQ(granted, 100);
  // Ten seconds at 100 per second would earn 1000 tokens, but the capacity holds it to 200.
  time.now = 11.0;
  granted = 0;
  for (int i = 0; i < 300; ++i) granted += bucket.take();
  EXPECT_EQ(granted, 200);
  // A rate of zero still allows the initial burst of 3, and then nothing however much time passes.
  TokenBucket never(0.0, 3, time.clock());
  time.now = 1000.0;
  granted = 0;
  for (int i = 0; i < 10; ++i) granted += never.take();
  EXPECT_EQ(granted, 3);
}

TEST(OutputDrain, DropsAreCountedAcrossStreamsAndReportedOncePerInterval) {
  ManualClock time;
  Lines lines;
  // With no rate and no burst each line is dropped, so the sink receives only the reports.
  OutputDrain drain(lines.sink(), 0.0, 0, time.clock());
  drain.feed("stdout", "a\n");
  time.now = 0.5;
  drain.feed("stderr", "b\n");
  EXPECT_TRUE(lines.got.empty());
  time.now = 1.0;
  drain.feed("stdout", "c\n");
  // The third drop comes one second in and triggers the report, which already includes it: two
  // lines from stdout and one from stderr.
  ASSERT_EQ(lines.got.size(), 1u);
  EXPECT_EQ(lines.got[0], (std::pair<std::string, std::string>("drain", "dropped 3 line(s) over the output rate limit")));
  time.now = 1.5;
  drain.feed("stdout", "d\n");
  // Only half a second has passed since the last report, so this drop waits until a forced flush.
  EXPECT_EQ(lines.got.size(), 1u);
  drain.flush_drops(true);
  EXPECT_EQ(lines.got.back().second, "dropped 1 line(s) over the output rate limit");
  drain.flush_drops(true);
  // A forced flush with nothing new to count stays silent.
  EXPECT_EQ(lines.got.size(), 2u);
}

TEST(OutputDrain, CutsLinesAtTheirEnds) {
  Lines lines;
  OutputDrain drain(lines.sink());
  // All carriage returns before a line feed go, while one inside a line stays. Empty lines are
  // kept, and each of the two invalid bytes becomes its own replacement character. The tail "split
  // " waits for the next read.
  drain.feed("stdout", "crlf\r\ndouble\r\r\n\nin\rside\nbad \xff\xfe end\nsplit ");
  drain.feed("stdout", "across reads\nlast without feed");
  // Without this call the last text would stay in the buffer, as no line feed ever ends it.
  drain.finish("stdout");
  std::vector<std::string> texts;
  for (const auto& [stream, text] : lines.got) texts.push_back(text);
  EXPECT_THAT(texts, testing::ElementsAre("crlf", "double", "", "in\rside", "bad \xEF\xBF\xBD\xEF\xBF\xBD end",
                                          "split across reads", "last without feed"));
}

TEST(OutputDrain, ALineOverTheCapGoesOutByItsHeadAndTheRestIsCounted) {
  ManualClock time;
  Lines lines;
  // The last argument caps a line at 8 bytes. Of the first 13 bytes 5 are cut, then 1000 and 2
  // more, which makes the 1007 reported below. The line feed ends the cutting, so "next" arrives
  // whole.
  OutputDrain drain(lines.sink(), 100.0, 200, time.clock(), 8);
  drain.feed("stderr", "0123456789abc");
  drain.feed("stderr", std::string(1000, 'z'));
  drain.feed("stderr", "zz\nnext\n");
  drain.flush_drops(true);
  ASSERT_EQ(lines.got.size(), 3u);
  EXPECT_EQ(lines.got[0], (std::pair<std::string, std::string>("stderr", "01234567")));
  EXPECT_EQ(lines.got[1], (std::pair<std::string, std::string>("stderr", "next")));
  EXPECT_EQ(lines.got[2].second, "cut 1007 byte(s) from lines over 8 bytes");
}

TEST(OutputDrain, ForwardedLinesHaveTheirSecretsMasked) {
  // A header loses its whole value, a quoted one keeps its quotes and the entries after it, and a
  // query parameter is masked up to the next & or #. The word "cookies" in plain prose is left
  // alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Authorization: Bearer abc.def", "Authorization: [redacted]"},
      {"{'Cookie': 'sid=1; x=2', 'Accept': '*/*'}", "{'Cookie': '[redacted]', 'Accept': '*/*'}"},
      {"set-cookie: a=b", "set-cookie: [redacted]"},
      {"GET https://x.test/a?token=s3cr3t&page=2", "GET https://x.test/a?token=[redacted]&page=2"},
      {"url /cb?access_token=zz#frag", "url /cb?access_token=[redacted]#frag"},
      {"cookies are tasty", "cookies are tasty"},
      {"plain line", "plain line"},
  };
  for (const auto& [line, expected] : cases) {
    Lines lines;
    OutputDrain drain(lines.sink());
    drain.feed("stderr", line + "\n");
    ASSERT_EQ(lines.got.size(), 1u);
    EXPECT_EQ(lines.got[0].second, expected) << line;
  }
}

TEST(OutputDrain, AWorkerFloodingWithoutNewlinesCannotGrowTheCore) {
  // 32 MiB without a line feed: the drain keeps the head, counts the rest,
  // and the worker still completes its handshake (the pipe never fills).
  std::vector<std::pair<std::string, std::string>> got;
  SessionOptions options;
  options.address = "probe:flood";
  options.log_sink = [&](std::string_view stream, std::string_view line) { got.emplace_back(stream, line); };
  const auto command = ks_test::worker_command("flood", {"32"});
  const int status = ks_test::run_on_loop([&]() -> asio::awaitable<int> {
    // The sink refers to the local list, which is fine because the loop finishes the whole session
    // before the list is read.
    auto session = co_await WorkerSession::open(command, std::move(options));
    co_return co_await session->close();
  });
  EXPECT_EQ(status, 0);
  std::size_t longest = 0;
  for (const auto& [stream, line] : got) longest = std::max(longest, line.size());
  EXPECT_LE(longest, MAX_LINE_BYTES);
  EXPECT_THAT(got, testing::Contains(std::pair<std::string, std::string>("stdout", "after the flood")));
  // The flood is a single line, so all but its head is cut: 33554432 - 65536 = 33488896 bytes.
  EXPECT_THAT(got, testing::Contains(std::pair<std::string, std::string>(
                       "drain", "cut " + std::to_string(32u * (1u << 20) - MAX_LINE_BYTES) +
                                    " byte(s) from lines over 65536 bytes")));
}

TEST(WorkerSpawn, ToolsFolderGoesFirstOnPath) {
  const std::optional<std::filesystem::path> tools = std::filesystem::path("/opt/k/bin");
  // Entries are compared as text, so a trailing slash makes a different folder. If the tools
  // folder is already the first non-empty entry, the value stays untouched, empty entries
  // included. Otherwise it is put in front, its later copy and empty entries are removed, and
  // other duplicates stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/opt/k/bin"},
      {"/usr/bin:/bin", "/opt/k/bin:/usr/bin:/bin"},
      {"/usr/bin:/opt/k/bin:/bin", "/opt/k/bin:/usr/bin:/bin"},
      {"/opt/k/bin:/usr/bin", "/opt/k/bin:/usr/bin"},
      {"::/usr/bin::", "/opt/k/bin:/usr/bin"},
      {":/opt/k/bin:/usr/bin", ":/opt/k/bin:/usr/bin"},
      {"/usr/bin:/usr/bin", "/opt/k/bin:/usr/bin:/usr/bin"},
      {"/opt/k/bin/:/usr/bin", "/opt/k/bin:/opt/k/bin/:/usr/bin"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(with_bundled_tools(value, tools), expected) << value;
  EXPECT_EQ(with_bundled_tools("::/a", std::nullopt), "::/a");
  const auto command = python_worker_command("/p/my plugin/w.py", std::filesystem::path("/x/ks-core"));
  // The command is a list of arguments, so a path with a space needs no quoting.
  EXPECT_EQ(command, (std::vector<std::string>{"/x/ks-core", "--run-worker", "/p/my plugin/w.py"}));
}

TEST(WorkerSink, WorkerLinesGoToTheCoreLogWithTheirRunInItsColumn) {
  const auto install = std::filesystem::temp_directory_path() / ("ks-sink-" + std::to_string(::getpid()));
  const auto file = ks_core::logs::configure(install, "INFO", false);
  worker_sink("r1")("stderr", "boom Authorization: Bearer x");
  worker_sink(std::nullopt)("stdout", "plain");
  // An empty run id is treated like a missing one: both show as "-" in the column.
  worker_sink("")("stdout", "empty id");
  // The file is read back right away, so lines still held in the logger's buffer must be written
  // first.
  ks_core::logs::logger("ks_core.ipc.session")->flush();
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove_all(install);
  ASSERT_EQ(lines.size(), 3u);
  // The sink is called without a drain here, so the masking seen in this line doesn't depend on
  // one.
  EXPECT_THAT(lines[0], testing::EndsWith(" INFO ks_core.ipc.session [r1] worker[stderr] boom Authorization: [redacted]"));
  EXPECT_THAT(lines[1], testing::EndsWith(" ks_core.ipc.session [-] worker[stdout] plain"));
  EXPECT_THAT(lines[2], testing::EndsWith(" ks_core.ipc.session [-] worker[stdout] empty id"));
}
