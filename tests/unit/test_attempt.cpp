/*
 * Runs single transfer attempts against a local HTTP server and checks the outcome, the files left
 * on disk and the requests the server saw. A work order goes through the fixture's run step, which
 * drives the coroutine to its end on one event loop and folds an outcome or a transfer error into
 * one value, while a watcher records the partial file and the progress reported on the way. The
 * server is shared by the fixture's tests; the folder, watcher, loop and connection are new for
 * each test. The later tests call the header and address functions directly, without a server.
 */
#include "ks_sdk/manners.hpp"
#include "ks_sdk/transfer/attempt.hpp"
#include "ks_sdk/transfer/wire.hpp"
#include "ks_sdk/work.hpp"
#include "support/test_server.hpp"
#include "temp_folder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ks_sdk::transfer;
using namespace ks_sdk::transfer::attempt_steps;
using ks_sdk::Abort;
using ks_sdk::AttemptOutcome;
using ks_sdk::Completed;
using ks_sdk::Download;
using ks_sdk::Filtered;
using ks_sdk::HeadersVerdict;
using ks_sdk::HeadersView;
using ks_sdk::Json;
using ks_sdk::PermanentError;
using ks_sdk::Redirected;
using ks_sdk::TransferError;
using ks_sdk::TransientError;
using ks_sdk::WorkOrder;

using ks_test::pattern;

using ks_test::slurp;

// Replaces the content of a file that exists already and makes the folders above it, so a test can
// plant a file at a nested path in one call.
void spill(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Has the same two fields that a body plan writes as its resume state, so a test can pose as an
// earlier attempt that left a partial file.
Json resume_of(const char* validator) { return Json{{"validator", validator}, {"impossible", false}}; }

struct Watcher : ks_sdk::TransferObserver {
  std::vector<std::tuple<fs::path, std::optional<Json>, std::int64_t>> started;
  std::vector<std::int64_t> downloaded;
  // Lets a test change the disk while the body is still arriving, after the attempt has settled on
  // its partial file.
  std::function<void()> on_first_progress;
  void part_started(const std::string&, const fs::path& part, const std::optional<Json>& resume,
                    std::int64_t from) override {
    started.emplace_back(part, resume, from);
  }
  void progress(const std::string&, std::int64_t bytes, std::optional<std::int64_t>) override {
    // An empty list stands for "nothing reported yet", so the hook has to run before the count is
    // stored. Assigning a new Watcher clears both the list and the hook.
    if (downloaded.empty() && on_first_progress) on_first_progress();
    downloaded.push_back(bytes);
  }
};

// After a run one of the two is set. completed() also gives null for a redirect or a filtered
// transfer, so a test that expects a file must check the pointer before it uses it.
struct Result {
  std::optional<AttemptOutcome> outcome;
  std::unique_ptr<TransferError> failure;
  const Completed* completed() const { return outcome ? std::get_if<Completed>(&*outcome) : nullptr; }
};

class AttemptTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, so its request log also holds what earlier tests sent.
  // Tests that read the log therefore put a tag of their own in the address.
  static void SetUpTestSuite() { server_ = new ks_test::TestServer(); }
  static void TearDownTestSuite() { delete server_; }

  WorkOrder order(const std::string& path, const std::string& name = "f.bin") {
    WorkOrder out;
    out.key = "item-1";
    out.url = server_->url(path);
    out.destination_root = root_.path();
    out.relative_path = name;
    return out;
  }

  // The order is taken by value and the coroutine captures it, the settings and the hooks by
  // reference. That holds because the loop below runs the coroutine to its end before this
  // function returns.
  Result run(WorkOrder request, double read = 10.0, OnHeaders on_headers = always_download,
             WhatAbout what_about = leave_it_alone) {
    DownloadSettings settings(5.0, read, 4096);
    auto work = [&]() -> asio::awaitable<Result> {
      Result out;
      try {
        out.outcome = co_await attempt_transfer(*wire_, request, settings, on_headers, &watcher_, what_about);
      } catch (const TransferError& failure) {
        // The caught reference ends with the handler, so the error is copied. The copy has to keep
        // its derived type, since tests tell transient from permanent failures by a dynamic_cast.
        out.failure = failure.clone();
      }
      co_return out;
    };
    auto future = asio::co_spawn(io_, work(), asio::use_future);
    // A loop that has run out of work stays stopped. Without the restart a second run in the same
    // test would return at once and the future below would wait forever.
    io_.restart();
    io_.run();
    // Only transfer errors are caught above; an exception of another type comes out here and fails
    // the test.
    return future.get();
  }

  // Fetches the server's request log through the same client the attempts use. The answer is read
  // to its end and released before the text is parsed.
  Json requests() {
    auto work = [&]() -> asio::awaitable<std::string> {
      auto answer = co_await wire_->open(server_->url("/_requests"), {}, 5.0, 5.0);
      std::string body;
      while (auto piece = co_await answer->next_chunk(65536)) body += *piece;
      co_await answer->release();
      co_return body;
    };
    auto future = asio::co_spawn(io_, work(), asio::use_future);
    io_.restart();
    io_.run();
    return ks_sdk::read_json(future.get());
  }

  // Searches from the newest request backwards and gives the headers of the first match. A null
  // result means that no logged path holds the fragment, which tests use as proof that nothing was
  // sent.
  Json last_request_to(const std::string& fragment) {
    const Json all = requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if ((*it)["path"].get<std::string>().find(fragment) != std::string::npos) return (*it)["headers"];
    return Json();
  }

  static ks_test::TestServer* server_;
  ks_test::TempFolder root_{"ks-attempt"};
  Watcher watcher_;
  // Must stand before the wire, which is built from this loop's executor. Members are destroyed in
  // reverse order, so the wire is also gone before its loop.
  asio::io_context io_;
  std::unique_ptr<Wire> wire_ = make_plain_wire(io_.get_executor());
};

ks_test::TestServer* AttemptTest::server_ = nullptr;

// One row: what the server does, what was left on disk before, what must come of it.
struct Row {
  const char* name;
  std::string path;
  std::optional<std::string> part;  // bytes in the recorded partial file "f.bin.part"
  std::optional<Json> resume;
  // Limits silence, not the whole transfer. The dripping row sends 2000 bytes in 8 pieces of 250
  // with a delay of 0.2, about 1.6 in total, and still completes under a limit of 1.0, while the
  // stalled row fails under the same limit.
  double read = 10.0;
  std::string failure;  // key; empty for an outcome
  // Read only together with a failure key: true expects a TransientError, false expects some other
  // transfer error.
  bool transient = false;
  // Stays at -1 in rows that expect a failure or a redirect, where it is not looked at.
  std::int64_t size = -1;  // a Completed of this many bytes of the pattern
  bool resumed = false;
  std::string redirect_to;  // a Redirected to this path (or whole address)
  bool drop_cookies = false;
  // False in the one row where a 416 confirms that the partial file is already whole: no body
  // follows, so there is nothing to report.
  bool observed = true;  // the watcher hears of a partial file and its bytes
};

TEST_F(AttemptTest, OneRequestForOneFile) {
  const std::string here = "http://127.0.0.1:" + std::to_string(server_->port());
  const std::string other = "http://localhost:" + std::to_string(server_->port());
  // Values follow the field order of Row, and trailing ones keep their defaults. In the second row
  // 20000 recorded bytes and an unchanged validator lead to a resumed file of 50000. In the third
  // the partial file is filled with 'x', not with the pattern, so a single byte kept from it would
  // show up when the contents are compared.
  const std::vector<Row> rows = {
      {"200", "/bytes/50000?etag=%22v1%22", {}, {}, 10.0, "", false, 50000},
      {"206 with the validator unchanged", "/bytes/50000?etag=%22v1%22", pattern(0, 20000), resume_of("\"v1\""),
       10.0, "", false, 50000, true},
      {"206 asked, the validator changed: a 200 from the start", "/bytes/50000?etag=%22v2%22",
       std::string(20000, 'x'), resume_of("\"v1\""), 10.0, "", false, 50000, false},
      {"a date as the validator", "/bytes/9000?lm=Sun,%2006%20Nov%201994%2008:49:37%20GMT", pattern(0, 100),
       resume_of("Sun, 06 Nov 1994 08:49:37 GMT"), 10.0, "", false, 9000, true},
      {"a weak validator asks for everything", "/bytes/9000?etag=W/%22v1%22", pattern(0, 100), resume_of("W/\"v1\""),
       10.0, "", false, 9000, false},
      // A partial file that holds the whole file: the server, asked for the
      // rest of it, answers that the range starts past the end.
      {"416 to a partial file holding the whole file", "/bytes/5000?etag=%22v1%22", pattern(0, 5000),
       resume_of("\"v1\""), 10.0, "", false, 5000, true, "", false, false},
      // Any other 416 says the server has another file now: the partial
      // file is fetched afresh, once; a server that refuses that too fails.
      {"416 to a partial file longer than the file", "/bytes/4000?etag=%22v1%22", pattern(0, 5000),
       resume_of("\"v1\""), 10.0, "", false, 4000, false},
      {"416 naming another validator", "/bytes/5000?etag=%22v2%22&ifrange=ignore", pattern(0, 5000),
       resume_of("\"v1\""), 10.0, "", false, 5000, false},
      {"416 with a length that is no length", "/bytes/5000?etag=%22v1%22&plus=1", pattern(0, 5000),
       resume_of("\"v1\""), 10.0, "", false, 5000, false},
      {"416 without a whole length", "/status/416", pattern(0, 5000), resume_of("\"v1\""), 10.0,
       "download.http_status"},
      {"relative redirect", "/redirect?to=/bytes/10&code=301", {}, {}, 10.0, "", false, -1, false,
       here + "/bytes/10", false},
      {"redirect to another host", "/redirect?to=" + other + "/bytes/10", {}, {}, 10.0, "", false, -1, false,
       other + "/bytes/10", true},
      {"redirect to another scheme", "/redirect?to=https://127.0.0.1:" + std::to_string(server_->port()) + "/x",
       {}, {}, 10.0, "", false, -1, false, "https://127.0.0.1:" + std::to_string(server_->port()) + "/x", true},
      {"redirect to a scheme that is no web's", "/redirect?to=file:///etc/passwd", {}, {}, 10.0,
       "download.bad_url"},
      {"206 shorter than its declared whole", "/partial/500?total=1000", {}, {}, 10.0, "download.body_truncated",
       true},
      {"206 without a whole length", "/partial/500", {}, {}, 10.0, "", false, 500},
      {"no length at all", "/bytes/30000?nolength=1", {}, {}, 10.0, "", false, 30000},
      {"a stalled body", "/stall/1000", {}, {}, 1.0, "download.timeout", true},
      {"a dripping body never silent for long", "/drip/2000?piece=250&delay=0.2", {}, {}, 1.0, "", false, 2000},
      {"a cut connection", "/cut/40000", {}, {}, 10.0, "download.connection", true},
      {"429 with Retry-After", "/status/429?retry-after=120", {}, {}, 10.0, "download.http_status", true},
      {"503 with Retry-After", "/status/503?retry-after=7", {}, {}, 10.0, "download.http_status", true},
      {"404", "/status/404", {}, {}, 10.0, "download.http_status", false},
      {"201 is no file", "/status/201", {}, {}, 10.0, "download.unexpected_status", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both names must be free before the next row: a finished file or a partial file left here
    // would push the next transfer to another name.
    fs::remove_all(root_.path() / "f.bin");
    fs::remove_all(root_.path() / "f.bin.part");
    watcher_ = Watcher();
    WorkOrder request = order(row.path);
    if (row.part) {
      spill(root_ / "f.bin.part", *row.part);
      request.part_path = "f.bin.part";
      request.resume = row.resume;
    }
    const Result got = run(request, row.read);
    if (!row.failure.empty()) {
      // A failed ASSERT leaves the whole test, not just this row. It is needed here because the
      // lines below dereference the failure.
      ASSERT_TRUE(got.failure) << "no failure";
      EXPECT_EQ(got.failure->key(), row.failure);
      EXPECT_EQ(dynamic_cast<TransientError*>(got.failure.get()) != nullptr, row.transient);
      // A failed attempt may leave a partial file, but nothing may stand under the final name.
      EXPECT_FALSE(fs::exists(root_ / "f.bin"));
      continue;
    }
    ASSERT_FALSE(got.failure) << got.failure->what();
    if (!row.redirect_to.empty()) {
      const auto* moved = std::get_if<Redirected>(&*got.outcome);
      ASSERT_NE(moved, nullptr);
      EXPECT_EQ(moved->url, row.redirect_to);
      EXPECT_EQ(moved->drop_cookies, row.drop_cookies);
      // A redirect ends the attempt before a partial file is begun.
      EXPECT_TRUE(watcher_.started.empty());
      continue;
    }
    const Completed* done = got.completed();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->path, root_ / "f.bin");
    EXPECT_EQ(done->size, row.size);
    EXPECT_EQ(done->resumed, row.resumed);
    EXPECT_FALSE(done->recognised);
    // Comparing with the pattern from offset 0 also catches a resumed body that was joined at the
    // wrong place, which a check of the size alone would miss.
    EXPECT_EQ(slurp(done->path), pattern(0, static_cast<std::size_t>(row.size)));
    EXPECT_FALSE(fs::exists(root_ / "f.bin.part"));
    if (!row.observed) {
      EXPECT_TRUE(watcher_.started.empty());
      EXPECT_TRUE(watcher_.downloaded.empty());
      continue;
    }
    ASSERT_EQ(watcher_.started.size(), 1u);
    EXPECT_EQ(std::get<0>(watcher_.started[0]), root_ / "f.bin.part");
    // The resume state announced when the partial file was begun and the one in the outcome must
    // be the same.
    EXPECT_EQ(std::get<1>(watcher_.started[0]), done->resume);
    // Progress counts the bytes of the whole file, not of this request: when 20000 bytes are
    // already on disk and 30000 arrive, the last report is 50000.
    EXPECT_EQ(watcher_.downloaded.back(), row.size);
  }
}

TEST_F(AttemptTest, FailuresCarryWhatTheLoopNeeds) {
  const Result limited = run(order("/status/429?retry-after=120"));
  auto* transient = dynamic_cast<TransientError*>(limited.failure.get());
  ASSERT_NE(transient, nullptr);
  // The waiting time is offered as a number, and the header it came from is still there as text.
  EXPECT_EQ(transient->retry_after(), 120.0);
  EXPECT_EQ(transient->params()["status"], 429);
  EXPECT_EQ(transient->headers()["retry-after"], "120");

  const Result missing = run(order("/status/404"));
  ASSERT_TRUE(dynamic_cast<PermanentError*>(missing.failure.get()));

  const Result shorter = run(order("/partial/500?total=1000"));
  // The server declared 1000 bytes and ended the body after 500; both counts travel with the
  // error.
  EXPECT_EQ(shorter.failure->params(), (Json{{"key", "item-1"}, {"expected", 1000}, {"written", 500}}));
  // The bytes received stay in the partial file for the next attempt.
  EXPECT_EQ(slurp(root_ / "f.bin.part"), pattern(0, 500));
  // Frees the partial name. Otherwise the next transfer would find it taken and write somewhere
  // other than the path checked below.
  fs::remove(root_ / "f.bin.part");

  const Result stalled = run(order("/stall/1000"), 1.0);
  EXPECT_EQ(stalled.failure->key(), "download.timeout");
  // The 1000 bytes that came before the silence must be on disk although the attempt timed out.
  EXPECT_EQ(slurp(root_ / "f.bin.part"), pattern(0, 1000));
}

TEST_F(AttemptTest, SendsExactlyTheRequestHeaders) {
  WorkOrder request = order("/bytes/3000?etag=%22v1%22&tag=headers");
  // Names are matched without regard to case or surrounding spaces, so "x-token" replaces
  // "X-Token" and its later value wins. The plugin's Accept-Encoding and Range give way to the
  // attempt's own, and the number 3 is sent as text.
  request.transport = {{"headers",
                        {{"X-Token", "abc"},
                         {" User-Agent ", "mine"},
                         {"Accept-Encoding", "gzip"},
                         {"Range", "bytes=0-1"},
                         {"x-token", "later"},
                         {"X-Count", 3}}}};
  spill(root_ / "f.bin.part", pattern(0, 1000));
  request.part_path = "f.bin.part";
  request.resume = resume_of("\"v1\"");
  const Result got = run(request);
  ASSERT_TRUE(got.completed());
  EXPECT_TRUE(got.completed()->resumed);
  const Json sent = last_request_to("tag=headers");
  // Compares the complete set, so an extra header would fail the test as well. The range starts at
  // 1000 because the recorded partial file holds 1000 bytes, and If-Range carries the recorded
  // validator.
  EXPECT_EQ(sent, (Json{{"host", "127.0.0.1:" + std::to_string(server_->port())},
                        {"x-token", "later"},
                        {"user-agent", "mine"},
                        {"x-count", "3"},
                        {"accept-encoding", "identity"},
                        {"range", "bytes=1000-"},
                        {"if-range", "\"v1\""}}));

  // The default identity goes out when the plugin names none; no range without a part.
  ASSERT_TRUE(run(order("/bytes/10?tag=plain", "g.bin")).completed());
  const Json plain = last_request_to("tag=plain");
  // This order has neither headers nor a partial file, so what was sent shows the defaults alone.
  EXPECT_EQ(plain["user-agent"], std::string(ks_sdk::manners::USER_AGENT));
  EXPECT_FALSE(plain.contains("range"));
  EXPECT_FALSE(plain.contains("if-range"));
  EXPECT_FALSE(plain.contains("accept"));
}

TEST_F(AttemptTest, RefusesHeadersThatWouldSplitTheRequest) {
  // The first has a line break in its value, the second a colon in its name and the third a space
  // in its name. Any of these could change how the server splits the request into headers.
  for (const Json& headers : {Json{{"X-Bad", "a\r\nInjected: 1"}}, Json{{"range: bytes=0-", "x"}}, Json{{"a b", "x"}}}) {
    WorkOrder request = order("/bytes/10?tag=refused");
    request.transport = {{"headers", headers}};
    const Result got = run(request);
    ASSERT_TRUE(got.failure);
    EXPECT_EQ(got.failure->key(), "download.bad_request");
    EXPECT_FALSE(got.failure->params()["header"].get<std::string>().empty());
  }
  // Null shows that the refusals came before a request left the client.
  EXPECT_TRUE(last_request_to("tag=refused").is_null());
  // A reserved name is dropped before its value is looked at.
  WorkOrder reserved = order("/bytes/10?tag=reserved");
  reserved.transport = {{"headers", {{"Range", "a\nb"}}}};
  EXPECT_TRUE(run(reserved).completed());
}

TEST_F(AttemptTest, ThePluginsVerdict) {
  std::optional<HeadersView> seen;
  const auto abort = plain_on_headers([&](const HeadersView& view) -> HeadersVerdict {
    // The view is copied out so that it can be examined after the attempt has ended.
    seen = view;
    return Abort{"filter.too_big"};
  });
  spill(root_ / "f.bin.part", pattern(0, 100));
  WorkOrder request = order("/bytes/30000?nolength=1&type=video/mp4");
  // The recorded partial file must go as well when the plugin turns the transfer down.
  request.part_path = "f.bin.part";
  request.known = {{"title", "t"}};
  const Result got = run(request, 10.0, abort);
  ASSERT_TRUE(got.outcome);
  // Being turned down is an outcome, not a failure: it carries the item's key and the plugin's
  // reason.
  EXPECT_EQ(std::get<Filtered>(*got.outcome), (Filtered{"item-1", "filter.too_big"}));
  EXPECT_FALSE(fs::exists(root_ / "f.bin.part"));
  EXPECT_TRUE(watcher_.started.empty());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status, 200);
  // The server was told to send no length, so the plugin must see "unknown" here and not zero.
  EXPECT_EQ(seen->content_length, std::nullopt);
  EXPECT_EQ(seen->content_type, "video/mp4");
  EXPECT_EQ(seen->known, (Json{{"title", "t"}}));
  EXPECT_EQ(seen->headers.get("Content-Type"), "video/mp4");

  // A path in the verdict takes the place of the name in the order, and the missing folder "sub"
  // is created on the way.
  const auto rename = plain_on_headers([](const HeadersView&) -> HeadersVerdict { return Download{"sub/new.bin"}; });
  const Result renamed = run(order("/bytes/100"), 10.0, rename);
  ASSERT_TRUE(renamed.completed());
  EXPECT_EQ(renamed.completed()->path, root_ / "sub/new.bin");

  // The plugin's path is held to the destination folder too. One that climbs out of it is refused,
  // and the error repeats the path as it was given.
  const auto escape = plain_on_headers([](const HeadersView&) -> HeadersVerdict { return Download{"../out.bin"}; });
  const Result refused = run(order("/bytes/100"), 10.0, escape);
  EXPECT_EQ(refused.failure->key(), "download.path_refused");
  EXPECT_EQ(refused.failure->params()["path"], "../out.bin");
}

TEST_F(AttemptTest, AFileAlreadyAtTheName) {
  spill(root_ / "f.bin", "old");
  std::vector<std::tuple<std::string, fs::path, Seen>> asked;
  // The standing is captured by value because the hook outlives this call; the list is captured by
  // reference and lives as long as the test.
  auto answer = [&](Standing standing) {
    return plain_what_about([&asked, standing](const std::string& key, const fs::path& target, const Seen& seen) {
      asked.emplace_back(key, target, seen);
      return standing;
    });
  };
  const std::string address = "/bytes/700?lm=Sun,%2006%20Nov%201994%2008:49:37%20GMT";

  const Result beside = run(order(address), 10.0, always_download, answer(Standing::BESIDE));
  ASSERT_TRUE(beside.completed());
  // BESIDE keeps the old file and finishes the new one under another name.
  EXPECT_NE(beside.completed()->path, root_ / "f.bin");
  EXPECT_EQ(slurp(root_ / "f.bin"), "old");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(std::get<0>(asked[0]), "item-1");
  EXPECT_EQ(std::get<1>(asked[0]), root_ / "f.bin");
  // The hook is told what the server offers: 700 bytes, and the Last-Modified date as seconds
  // since 1970.
  EXPECT_EQ(std::get<2>(asked[0]), (Seen{700, 784111777.0}));
  // The server's date is on the finished file.
  struct stat info {};
  ASSERT_EQ(::stat(beside.completed()->path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, 784111777);
  // Removed so that the next run again finds just the old file.
  fs::remove(beside.completed()->path);

  watcher_ = Watcher();
  const Result take = run(order(address), 10.0, always_download, answer(Standing::TAKE));
  ASSERT_TRUE(take.completed());
  // TAKE reports the file on disk, so the size is the 3 bytes of "old" and not the 700 offered.
  // There is no resume state, and the last flag marks the file as recognised.
  EXPECT_EQ(*take.completed(), (Completed{"item-1", root_ / "f.bin", 3, false, std::nullopt, true}));
  EXPECT_TRUE(watcher_.started.empty());

  const Result replace = run(order(address), 10.0, always_download, answer(Standing::REPLACE));
  ASSERT_TRUE(replace.completed());
  EXPECT_EQ(replace.completed()->path, root_ / "f.bin");
  EXPECT_EQ(slurp(root_ / "f.bin"), pattern(0, 700));

  // Another transfer is filling that name: the replacement goes beside it.
  spill(root_ / "f.bin.part", "in flight");
  const Result busy = run(order(address), 10.0, always_download, answer(Standing::REPLACE));
  ASSERT_TRUE(busy.completed());
  EXPECT_NE(busy.completed()->path, root_ / "f.bin");
  EXPECT_EQ(slurp(root_ / "f.bin.part"), "in flight");
  fs::remove(root_ / "f.bin.part");

  // A file recognised and gone by the time it is reported is fetched, not
  // reported as completed.
  auto vanishing = plain_what_about([this](const std::string&, const fs::path& target, const Seen&) {
    // Removing the file inside the hook puts its disappearance right between the decision to take
    // it and the report of it.
    fs::remove(target);
    (void)this;
    return Standing::TAKE;
  });
  const Result gone = run(order(address), 10.0, always_download, vanishing);
  ASSERT_TRUE(gone.completed());
  EXPECT_FALSE(gone.completed()->recognised);
  EXPECT_EQ(slurp(root_ / "f.bin"), pattern(0, 700));
}

TEST_F(AttemptTest, LinksAtThePartialNameAreNeverFollowed) {
  ks_test::TempFolder outside("ks-outside");
  spill(outside / "victim", "precious");
  struct Link {
    const char* name;
    fs::path to;
  };
  for (const Link& link : {Link{"to a file outside", outside / "victim"}, Link{"dangling", outside / "absent"}}) {
    SCOPED_TRACE(link.name);
    // The folder is emptied for each link, so the finished file of one round cannot influence the
    // name chosen in the next.
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
    fs::create_symlink(link.to, root_ / "f.bin.part");
    const Result got = run(order("/bytes/800"));
    ASSERT_TRUE(got.completed()) << (got.failure ? got.failure->what() : "");
    // The transfer still succeeds inside the folder, but under another name, because the link
    // occupies the partial name.
    EXPECT_EQ(got.completed()->path.parent_path(), root_.path());
    EXPECT_NE(got.completed()->path, root_ / "f.bin");
    EXPECT_EQ(slurp(got.completed()->path), pattern(0, 800));
    EXPECT_EQ(slurp(outside / "victim"), "precious");
    // Opening a dangling link for writing would create its target, so the absence of that file
    // shows the link was not followed.
    EXPECT_FALSE(fs::exists(outside / "absent"));
    // The link itself is left as it was found.
    EXPECT_TRUE(fs::is_symlink(root_ / "f.bin.part"));
  }
  // A recorded partial path that leads outside is refused before anything is sent.
  WorkOrder request = order("/bytes/800?tag=recorded-link");
  request.part_path = "f.bin.part";
  fs::remove(root_ / "f.bin.part");
  fs::create_symlink(outside / "victim", root_ / "f.bin.part");
  const Result refused = run(request);
  EXPECT_EQ(refused.failure->key(), "download.path_refused");
  EXPECT_EQ(slurp(outside / "victim"), "precious");
  // Null confirms that the refusal came before the request.
  EXPECT_TRUE(last_request_to("tag=recorded-link").is_null());
}

TEST_F(AttemptTest, AFileThatAppearedDuringTheTransferIsKept) {
  // A resumed transfer starts from a partial file that is already there and a fresh one makes its
  // own; the final rename has to spare the other file in both cases.
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed" : "fresh");
    fs::remove_all(root_.path());
    fs::create_directories(root_.path());
    WorkOrder request = order("/bytes/20000?etag=%22v1%22");
    if (resumed) {
      spill(root_ / "f.bin.part", pattern(0, 5000));
      request.part_path = "f.bin.part";
      request.resume = resume_of("\"v1\"");
    }
    watcher_ = Watcher();
    // Set after the watcher is replaced, since that clears the hook. The name is free when the
    // attempt begins and taken by the time it ends, so a check made at the start alone would
    // overwrite the other file.
    watcher_.on_first_progress = [this] { spill(root_ / "f.bin", "somebody else's"); };
    const Result got = run(request);
    ASSERT_TRUE(got.completed()) << (got.failure ? got.failure->what() : "");
    EXPECT_EQ(slurp(root_ / "f.bin"), "somebody else's");
    EXPECT_NE(got.completed()->path, root_ / "f.bin");
    EXPECT_EQ(slurp(got.completed()->path), pattern(0, 20000));
    EXPECT_EQ(got.completed()->resumed, resumed);
  }
}

TEST_F(AttemptTest, APartThatShrankIsNeverPaddedWithZeros) {
  // The request asks for the bytes from 5000 on, and the file is then cut to 1000. Writing at 5000
  // would leave a gap of 4000 zero bytes in a file of the right length, so the attempt has to fail
  // and discard the partial file.
  spill(root_ / "f.bin.part", pattern(0, 5000));
  WorkOrder request = order("/bytes/20000?etag=%22v1%22");
  request.part_path = "f.bin.part";
  request.resume = resume_of("\"v1\"");
  // Another writer cuts the file while the headers are being judged.
  const auto cut = plain_on_headers([this](const HeadersView&) -> HeadersVerdict {
    fs::resize_file(root_ / "f.bin.part", 1000);
    return Download{};
  });
  const Result got = run(request, 10.0, cut);
  ASSERT_TRUE(got.failure);
  EXPECT_EQ(got.failure->key(), "download.part_vanished");
  // Transient, because a new attempt can succeed once the damaged partial file is gone.
  EXPECT_TRUE(dynamic_cast<TransientError*>(got.failure.get()));
  EXPECT_FALSE(fs::exists(root_ / "f.bin"));
  EXPECT_FALSE(fs::exists(root_ / "f.bin.part"));
  // The next attempt starts over and gets the file whole.
  request.part_path.reset();
  // The order still holds a validator, but without a recorded partial file there is nothing to
  // continue.
  const Result again = run(request);
  ASSERT_TRUE(again.completed());
  EXPECT_EQ(slurp(root_ / "f.bin"), pattern(0, 20000));
}

TEST_F(AttemptTest, TwoAttemptsWhoseNamesCollideTakeTwoNames) {
  // Six pieces with a pause between them keep both transfers open at the same time.
  WorkOrder first = order("/drip/3000?piece=500&delay=0.02");
  WorkOrder second = first;
  second.key = "item-2";
  // Both are spawned before the loop runs. Running one to its end first would let the second find
  // a finished file, which is a different case from two transfers in flight.
  auto one = asio::co_spawn(io_, attempt_transfer(*wire_, first), asio::use_future);
  auto two = asio::co_spawn(io_, attempt_transfer(*wire_, second), asio::use_future);
  io_.restart();
  io_.run();
  const auto a = std::get<Completed>(one.get());
  const auto b = std::get<Completed>(two.get());
  // The contents are compared too, since two names alone would not show whether the bodies had
  // been mixed.
  EXPECT_NE(a.path, b.path);
  EXPECT_EQ(slurp(a.path), pattern(0, 3000));
  EXPECT_EQ(slurp(b.path), pattern(0, 3000));
}

TEST_F(AttemptTest, ExactlyOneOutcomeEvenWhenTheHookFails) {
  // The co_return is not reached, but it makes the lambda a coroutine. The exception therefore
  // comes out when the verdict is awaited and not when the hook is called.
  const auto broken = [](const HeadersView&) -> asio::awaitable<HeadersVerdict> {
    throw std::runtime_error("hook broke");
    co_return Download{};
  };
  const Result got = run(order("/bytes/100"), 10.0, broken);
  ASSERT_TRUE(got.failure);
  // An exception of a foreign type is turned into a transfer error with a key of its own, and its
  // text is kept as the detail.
  EXPECT_EQ(got.failure->key(), "download.unexpected");
  EXPECT_EQ(got.failure->params()["detail"], "hook broke");
  // The connection was let go: the next attempt on the same client works.
  EXPECT_TRUE(run(order("/bytes/100", "h.bin")).completed());
}

// ---------------------------------------------------------------------------

HeaderMap headers_from(std::initializer_list<std::pair<const char*, const char*>> entries) {
  HeaderMap out;
  for (const auto& [name, value] : entries) out.add(name, value);
  return out;
}

TEST(AttemptPlan, ReadsTheBodyPlanFromTheHeaders) {
  WorkOrder request;
  request.url = "http://h/f";
  // The recorded validator is used in two ways. A 206 that names none takes it over, and a 200 to
  // a range request is compared with it: the same tag means the server ignored the range, another
  // tag means that the file changed.
  request.resume = resume_of("\"v1\"");
  struct Case {
    const char* name;
    int status;
    HeaderMap headers;
    std::int64_t asked;
    BodyPlan plan;
  };
  // A plan holds the whole size, the offset where the body starts, the validator and two flags.
  // "bytes 100-999/1000" asked from 100 gives 1000 and 100; with "*" as the total the size stays
  // unknown. The first flag is set for a 200 that ignored the range on the same file, has no
  // readable length, turns ranges down or is encoded. The second is set when the size is known and
  // the body is not encoded.
  const std::vector<Case> cases = {
      {"206 from the offset", 206, headers_from({{"content-range", "bytes 100-999/1000"}}), 100,
       {1000, 100, "\"v1\"", false, true}},
      {"206 of unknown whole", 206, headers_from({{"content-range", "bytes 100-999/*"}}), 100,
       {std::nullopt, 100, "\"v1\"", false, false}},
      {"206 unasked", 206, headers_from({{"content-range", "BYTES 0-499/1000"}, {"etag", "\"n\""}}), 0,
       {1000, 0, "\"n\"", false, true}},
      {"a total that is no number", 206, headers_from({{"content-range", "bytes 5-9/abc"}}), 5,
       {std::nullopt, 5, "\"v1\"", false, false}},
      {"200, range ignored on the same file", 200, headers_from({{"content-length", "10"}, {"etag", "\"v1\""}}), 100,
       {10, 0, "\"v1\"", true, true}},
      {"200, the file changed", 200, headers_from({{"content-length", "10"}, {"etag", "\"v2\""}}), 100,
       {10, 0, "\"v2\"", false, true}},
      {"200 without a validator records none", 200, headers_from({{"content-length", "10"}}), 100,
       {10, 0, std::nullopt, false, true}},
      {"200 without a readable length", 200, headers_from({{"content-length", "12abc"}}), 0,
       {std::nullopt, 0, std::nullopt, true, false}},
      {"accept-ranges none", 200, headers_from({{"content-length", "10"}, {"accept-ranges", " NONE "}}), 0,
       {10, 0, std::nullopt, true, true}},
      {"encoded", 200, headers_from({{"content-length", "10"}, {"content-encoding", "gzip"}}), 0,
       {10, 0, std::nullopt, true, false}},
      {"identity is no encoding", 200, headers_from({{"content-length", "10"}, {"content-encoding", " Identity "}}),
       0, {10, 0, std::nullopt, false, true}},
      {"a weak tag and a date give the date", 200,
       headers_from({{"content-length", "1"}, {"etag", "W/\"w\""}, {"last-modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}),
       0, {1, 0, "Sun, 06 Nov 1994 08:49:37 GMT", false, true}},
      {"a weak tag alone", 200, headers_from({{"content-length", "1"}, {"etag", "W/\"w\""}}), 0,
       {1, 0, "W/\"w\"", false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_plan(c.status, c.headers, request.url, request, c.asked), c.plan);
  }
  struct Refusal {
    int status;
    HeaderMap headers;
    std::int64_t asked;
    const char* key;
  };
  // In the first case bytes from 100 were asked for and the answer starts at 0, so appending it
  // would corrupt the partial file. "bytes=0-1/2" is refused because the equals sign belongs to
  // the Range request header; Content-Range has a space there.
  const std::vector<Refusal> refusals = {
      {206, headers_from({{"content-range", "bytes 0-999/1000"}}), 100, "download.content_range_mismatch"},
      {206, headers_from({}), 0, "download.content_range_missing"},
      {206, headers_from({{"content-range", "items 0-1/2"}}), 0, "download.content_range_unparsed"},
      {206, headers_from({{"content-range", "bytes=0-1/2"}}), 0, "download.content_range_unparsed"},
      {204, headers_from({}), 0, "download.unexpected_status"},
  };
  for (const auto& r : refusals) {
    try {
      read_plan(r.status, r.headers, request.url, request, r.asked);
      // Unlike FAIL, this records the failure and lets the loop go on to the next case.
      ADD_FAILURE() << r.key;
    } catch (const TransferError& failure) {
      EXPECT_EQ(failure.key(), r.key);
    }
  }
  // Just the start and the total are returned, and an end that lies before the start is not
  // objected to.
  EXPECT_EQ(parse_content_range("bytes 100-50/1000"), (std::pair<std::int64_t, std::optional<std::int64_t>>{100, 1000}));
  EXPECT_EQ((BodyPlan{}.resume_state()), (Json{{"validator", nullptr}, {"impossible", false}}));
}

TEST(AttemptPlan, ReadsTheResumeStateTolerantly) {
  struct Case {
    std::optional<Json> resume;
    bool barred;
  };
  // Resuming needs a non-empty strong validator given as text. A missing "impossible" counts as
  // unset and the number 1 as set; a state that is no object, or no state at all, bars resuming
  // without raising an error.
  const std::vector<Case> cases = {
      {resume_of("\"v1\""), false},
      {Json{{"validator", "\"v1\""}}, false},
      {Json{{"validator", "\"v1\""}, {"impossible", true}}, true},
      {Json{{"validator", "\"v1\""}, {"impossible", 1}}, true},
      {resume_of("W/\"v1\""), true},
      {resume_of(""), true},
      {Json{{"validator", 5}}, true},
      {Json::array({1}), true},
      {Json("text"), true},
      {Json(nullptr), true},
      {std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(resume_barred(c.resume), c.barred) << (c.resume ? c.resume->dump() : "none");
}

TEST(AttemptPlan, EachServerDateIsReadForItself) {
  const std::string nov = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string oct = "Wed, 21 Oct 2015 07:28:00 GMT";
  // In this order: a date repeated, another, an unreadable one, back again.
  const std::vector<std::pair<std::optional<std::string>, std::optional<double>>> cases = {
      {nov, 784111777.0},  {nov, 784111777.0},   {oct, 1445412480.0}, {"no date", std::nullopt},
      {nov, 784111777.0},  {"no date", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
      {oct, 1445412480.0},
  };
  // The calls follow one another, so an answer carried over from the previous one would show: "no
  // date" right after the 2015 date must give nothing, not 1445412480.
  for (const auto& [text, when] : cases) EXPECT_EQ(http_date(text), when) << text.value_or("none");
}

TEST(AttemptPlan, RedirectsAndCredentials) {
  WorkOrder request;
  request.key = "k";
  request.url = "https://Example.com/a/b";
  const auto to = [&](const char* location) {
    return redirect(request, request.url, 302, headers_from({{"location", location}}));
  };
  // Relative addresses are resolved against the request: "c" replaces the last segment of /a/b,
  // while "?q=1" keeps the path and adds a query.
  EXPECT_EQ(to("c"), (Redirected{"k", "https://Example.com/a/c", false}));
  EXPECT_EQ(to("?q=1"), (Redirected{"k", "https://Example.com/a/b?q=1", false}));
  // Cookies stay while scheme, host and port agree. Letter case and a user name do not count, and
  // 443 equals the unwritten https port. Another port, plain http or a subdomain drops them.
  EXPECT_EQ(to("//EXAMPLE.com/x").drop_cookies, false);
  EXPECT_EQ(to("https://user@example.com/x").drop_cookies, false);
  EXPECT_EQ(to("https://example.com:443/x").drop_cookies, false);
  EXPECT_EQ(to("https://example.com:8443/x").drop_cookies, true);
  EXPECT_EQ(to("http://example.com/x").drop_cookies, true);
  EXPECT_EQ(to("https://cdn.example.com/x").drop_cookies, true);
  // Two schemes that a web transfer does not follow, and a web address whose bracket is never
  // closed.
  for (const char* bad : {"ftp://example.com/x", "data:text/plain,hi", "http://[::1/x"}) {
    try {
      to(bad);
      ADD_FAILURE() << bad;
    } catch (const PermanentError& failure) {
      EXPECT_EQ(failure.key(), "download.bad_url");
    }
  }
  try {
    // An empty Location is treated like a missing one and is not resolved to the request's own
    // address, which would redirect to itself.
    redirect(request, request.url, 301, headers_from({{"location", ""}}));
    ADD_FAILURE();
  } catch (const PermanentError& failure) {
    EXPECT_EQ(failure.key(), "download.redirect_without_location");
    EXPECT_EQ(failure.params(), (Json{{"url", request.url}, {"status", 301}}));
  }
  // The user name, port and brackets are stripped and the letters lowered; an address without a
  // host gives empty text.
  EXPECT_EQ(host_of("http://user@[FE80::1]:8/x"), "fe80::1");
  EXPECT_EQ(host_of("mailto:someone"), "");
  // Header names are matched whatever their case, and a header that carries no credentials stays.
  EXPECT_EQ(without_credentials(Json{{"headers", {{"Cookie", "a"}, {"authorization", "b"}, {"x", "c"}}}}),
            (Json{{"headers", {{"x", "c"}}}}));
}

}  // namespace
