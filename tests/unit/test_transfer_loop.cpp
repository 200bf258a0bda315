#include "ks_sdk/transfer/desk.hpp"
#include "ks_sdk/transfer/loop.hpp"
#include "support/test_server.hpp"
#include "temp_folder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ks_sdk::transfer;
using ks_sdk::Completed;
using ks_sdk::Json;
using ks_sdk::WorkOrder;

using ks_test::pattern;

using ks_test::slurp;

struct Fetched {
  std::optional<LoopOutcome> outcome;
  std::optional<GaveUp> failure;
  const Completed* completed() const { return outcome ? std::get_if<Completed>(&*outcome) : nullptr; }
};

class LoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ks_test::TestServer(); }
  static void TearDownTestSuite() { delete server_; }

  // Waits run at a twentieth of their length.
  ks_sdk::ScaledClock clock_{0.05};
  ks_test::TempFolder root_;
  asio::io_context io_;
  TransferGates gates_{std::nullopt, &clock_};

  WorkOrder order(const std::string& url, Json transport = Json::object()) {
    WorkOrder out;
    out.key = "item-1";
    out.url = url.starts_with("/") ? server_->url(url) : url;
    out.destination_root = root_.path();
    out.relative_path = "f.bin";
    out.transport = std::move(transport);
    return out;
  }

  Fetched run(WorkOrder request, DownloadSettings settings = DownloadSettings(5.0, 10.0, 4096),
          ks_sdk::OnRefusal on_refusal = nullptr, double* max_pause = nullptr) {
    TransferLoop loop(io_.get_executor(), &gates_, &clock_, settings, nullptr, std::move(on_refusal));
    bool done = false;
    auto work = [&]() -> asio::awaitable<Fetched> {
      Fetched out;
      try {
        out.outcome = co_await loop.fetch(request);
      } catch (const GaveUp& failure) {
        out.failure = failure;
      }
      done = true;
      co_return out;
    };
    auto watch = [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(io_);
      while (!done) {
        for (const auto& bucket : gates_.snapshot().buckets)
          if (max_pause) *max_pause = std::max(*max_pause, bucket.paused_for);
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    auto future = asio::co_spawn(io_, work(), asio::use_future);
    if (max_pause) asio::co_spawn(io_, watch(), asio::detached);
    io_.run();
    io_.restart();
    return future.get();
  }

  Json requests() {
    std::unique_ptr<Wire> wire = make_plain_wire(io_.get_executor());
    auto work = [&]() -> asio::awaitable<std::string> {
      auto answer = co_await wire->open(server_->url("/_requests"), {}, 5.0, 5.0);
      std::string body;
      while (auto piece = co_await answer->next_chunk(65536)) body += *piece;
      co_await answer->release();
      co_return body;
    };
    auto future = asio::co_spawn(io_, work(), asio::use_future);
    io_.run();
    io_.restart();
    return ks_sdk::read_json(future.get());
  }

  std::vector<Json> requests_to(const std::string& prefix) {
    std::vector<Json> out;
    for (const auto& r : requests())
      if (r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
    return out;
  }

  static ks_test::TestServer* server_;
};

ks_test::TestServer* LoopTest::server_ = nullptr;

// Once the server is done with a file, its slot goes back, before the file
// is in place: writing it to the disk holds no connection of the host.
TEST_F(LoopTest, AFileBeingPutInPlaceHoldsNoSlot) {
  struct Watcher final : ks_sdk::TransferObserver {
    TransferGates* gates = nullptr;
    fs::path target;
    int calls = 0;
    int active = -1;
    bool landed = true;
    void part_started(const std::string&, const fs::path&, const std::optional<Json>&, std::int64_t) override {}
    void progress(const std::string&, std::int64_t, std::optional<std::int64_t>) override {}
    void body_read(const std::string&) override {
      ++calls;
      active = gates->snapshot().overall_active;
      landed = fs::exists(target);
    }
  };
  struct Case {
    std::string url;
    bool desk;
    std::size_t size;
  };
  const std::vector<Case> cases{{"/bytes/5000", true, 5000},
                                {"/drip/3000?piece=500&delay=0.01", true, 3000},
                                {"/drip/3000?piece=500&delay=0.01", false, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.desk ? " with a desk" : " without"));
    FileDesk desk(root_.path(), 1);
    TransferLoop loop(io_.get_executor(), &gates_, &clock_, DownloadSettings(5.0, 10.0, 4096), nullptr, nullptr,
                      nullptr, nullptr, c.desk ? &desk : nullptr);
    Watcher watcher;
    watcher.gates = &gates_;
    watcher.target = root_ / "f.bin";
    const WorkOrder request = order(c.url);
    const OnHeaders decide = always_download;
    auto work = [&]() -> asio::awaitable<LoopOutcome> { co_return co_await loop.fetch(request, decide, &watcher); };
    auto future = asio::co_spawn(io_, work(), asio::use_future);
    io_.run();
    io_.restart();
    const auto outcome = future.get();
    ASSERT_TRUE(std::holds_alternative<Completed>(outcome));
    EXPECT_EQ(slurp(std::get<Completed>(outcome).path), pattern(0, c.size));
    EXPECT_EQ(watcher.calls, 1);
    EXPECT_EQ(watcher.active, 0);
    EXPECT_FALSE(watcher.landed);
    fs::remove(root_ / "f.bin");
  }
}

TEST_F(LoopTest, TransientRefusalsAreRetriedUntilTheFileArrives) {
  auto got = run(order("/flaky/a/5000?times=2"));
  ASSERT_TRUE(got.completed()) << (got.failure ? got.failure->what() : "");
  EXPECT_EQ(slurp(got.completed()->path), pattern(0, 5000));
  EXPECT_EQ(requests_to("/flaky/a/").size(), 3u);
}

TEST_F(LoopTest, ABodyCutOffIsContinuedByRange) {
  auto got = run(order("/cutonce/b/20000"));
  ASSERT_TRUE(got.completed()) << (got.failure ? got.failure->what() : "");
  EXPECT_EQ(slurp(got.completed()->path), pattern(0, 20000));
  EXPECT_TRUE(got.completed()->resumed);
  auto seen = requests_to("/cutonce/b/");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0]["headers"].contains("range"));
  EXPECT_EQ(seen[1]["headers"].value("range", ""), "bytes=10000-");
  EXPECT_EQ(seen[1]["headers"].value("if-range", ""), "\"cut\"");
}

TEST_F(LoopTest, CredentialsStayWithTheHostTheyWereGivenFor) {
  const Json transport = {{"headers", {{"Cookie", "a=1"}, {"Authorization", "Bearer t"}, {"X-Keep", "yes"}}}};
  const std::string other = "http://localhost:" + std::to_string(server_->port()) + "/echo";
  struct Case {
    std::string to;
    bool kept;
  };
  for (const Case& c : {Case{"/echo", true}, Case{other, false}}) {
    fs::remove(root_.path() / "f.bin");
    auto got = run(order("/redirect?to=" + c.to, transport));
    ASSERT_TRUE(got.completed()) << c.to << (got.failure ? got.failure->what() : "");
    const Json echoed = ks_sdk::read_json(slurp(got.completed()->path));
    EXPECT_EQ(echoed.contains("cookie"), c.kept) << c.to;
    EXPECT_EQ(echoed.contains("authorization"), c.kept) << c.to;
    EXPECT_EQ(echoed.value("x-keep", ""), "yes") << c.to;
  }
}

TEST_F(LoopTest, RedirectsBeyondTheBudgetEndTheFile) {
  const std::string inner = "/redirect%3Fto%3D/bytes/10";
  auto got = run(order("/redirect?to=" + inner), DownloadSettings(5.0, 10.0, 4096, 1));
  ASSERT_TRUE(got.failure);
  EXPECT_EQ(got.failure->key(), "download.too_many_redirects");
  EXPECT_EQ(got.failure->params()["hops"], 2);
  EXPECT_EQ(got.failure->params()["url"], server_->url("/redirect?to=" + inner));

  auto none = run(order("/redirect?to=/bytes/10"), DownloadSettings(5.0, 10.0, 4096, 0));
  ASSERT_TRUE(none.failure);
  EXPECT_EQ(none.failure->params()["hops"], 1);
  EXPECT_EQ(none.failure->params()["url"], server_->url("/redirect?to=/bytes/10"));
}

TEST_F(LoopTest, AddressesThatAreNotHttpAreRefusedBeforeAnySlot) {
  for (const std::string url : {"ftp://127.0.0.1/a", "file:///etc/passwd", "http:///a.bin", "gallery.test/a.jpg",
                                "http://[::1/a"}) {
    auto got = run(order(url));
    ASSERT_TRUE(got.failure) << url;
    EXPECT_EQ(got.failure->key(), "download.bad_url") << url;
    EXPECT_EQ(got.failure->params()["url"], url);
    EXPECT_TRUE(got.failure->params()["detail"].is_string());
  }
  EXPECT_TRUE(gates_.snapshot().buckets.empty());
}

TEST_F(LoopTest, PermanentRefusalEndsAtOnceAndExhaustionEndsTransientOnes) {
  auto gone = run(order("/status/404"));
  ASSERT_TRUE(gone.failure);
  EXPECT_EQ(gone.failure->key(), "download.http_status");
  EXPECT_EQ(gone.failure->params()["status"], 404);
  EXPECT_EQ(gone.failure->attempts(), 1);
  EXPECT_FALSE(gone.failure->last_transient());

  auto busy = run(order("/flaky/c/10?times=9"), DownloadSettings(5.0, 10.0, 4096, 5, RetryPolicy(2, 0.1)));
  ASSERT_TRUE(busy.failure);
  EXPECT_EQ(busy.failure->params()["status"], 503);
  EXPECT_EQ(busy.failure->attempts(), 2);
  EXPECT_TRUE(busy.failure->last_transient());
  EXPECT_EQ(requests_to("/flaky/c/").size(), 2u);

  // A pause longer than the caller will wait ends the file with attempts left.
  auto later = run(order("/flaky/d/10?times=9&retry-after=100"),
                   DownloadSettings(5.0, 10.0, 4096, 5, RetryPolicy(5, 0.1, 2.0, 60.0, 0.25, 5.0)));
  ASSERT_TRUE(later.failure);
  EXPECT_EQ(later.failure->attempts(), 1);
}

TEST_F(LoopTest, ARateLimitHoldsTheWholeHost) {
  double max_pause = 0.0;
  auto got = run(order("/flaky/e/100?times=1&status=429&retry-after=2"), DownloadSettings(5.0, 10.0, 4096),
                 nullptr, &max_pause);
  ASSERT_TRUE(got.completed()) << (got.failure ? got.failure->what() : "");
  EXPECT_GT(max_pause, 0.0);
  EXPECT_LE(max_pause, 2.0);
}

TEST_F(LoopTest, ThePluginJudgesRefusals) {
  std::vector<ks_sdk::RefusalView> seen;
  auto judge = [&](const ks_sdk::RefusalView& view) -> asio::awaitable<ks_sdk::RefusalVerdict> {
    seen.push_back(view);
    if (view.status == 403 && view.attempt == 1) co_return ks_sdk::Retry{0.1};
    co_return ks_sdk::GiveUp{"download.walled"};
  };
  WorkOrder request = order("/flaky/f/100?times=5&status=403");
  request.known = {{"page", 3}};
  auto got = run(request, DownloadSettings(5.0, 10.0, 4096), judge);
  ASSERT_TRUE(got.failure);
  EXPECT_EQ(got.failure->key(), "download.walled");
  EXPECT_EQ(got.failure->params()["status"], 403);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].attempt, 1);
  EXPECT_EQ(seen[1].attempt, 2);
  EXPECT_FALSE(seen[0].transient);
  EXPECT_FALSE(seen[0].answering);
  EXPECT_EQ(seen[0].known, (Json{{"page", 3}}));
}

TEST_F(LoopTest, AWalledHostMovesUpARungWithoutSpendingAnAttempt) {
  const DownloadSettings once(5.0, 10.0, 4096, 5, RetryPolicy(1));
  struct Case {
    bool second;
  };
  for (const Case& c : {Case{true}, Case{false}}) {
    Wires wires;
    wires.plain = make_plain_wire(io_.get_executor());
    if (c.second) wires.second = load_second_client_from(KS_FAKE_SECOND_WIRE)(io_.get_executor());
    WireMemory memory(c.second, false);
    TransferLoop loop(io_.get_executor(), &gates_, &clock_, once, wires.plain.get(), nullptr, &memory, &wires);
    WorkOrder request = order("/wall");
    request.relative_path = c.second ? "through.txt" : "walled.txt";
    auto future = asio::co_spawn(io_, loop.fetch(request), asio::use_future);
    io_.run();
    io_.restart();
    if (c.second) {
      const auto outcome = future.get();
      ASSERT_TRUE(std::holds_alternative<Completed>(outcome));
      EXPECT_EQ(slurp(std::get<Completed>(outcome).path), "through the wall");
      EXPECT_EQ(memory.wire_for_host("127.0.0.1"), WireKind::second);
      EXPECT_EQ(memory.entry("127.0.0.1")->status, 403);
    } else {
      try {
        future.get();
        ADD_FAILURE() << "a wall without a client to climb it must end the file";
      } catch (const GaveUp& failure) {
        EXPECT_EQ(failure.params()["status"], 403);
      }
      EXPECT_EQ(memory.wire_for_host("127.0.0.1"), WireKind::plain);
    }
  }
}

}  // namespace
