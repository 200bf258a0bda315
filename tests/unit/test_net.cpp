#include "ks_sdk/context.hpp"
#include "ks_sdk/manners.hpp"
#include "ks_sdk/net.hpp"
#include "support/test_server.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace ks_sdk;
using namespace ks_sdk::net;
using transfer::DownloadSettings;
using transfer::RetryPolicy;

// Waits compressed a hundredfold, so a server's "Retry-After: 1" costs 10 ms.
const ScaledClock FAST(0.01);

class PageReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ks_test::TestServer(); }
  static void TearDownTestSuite() { delete server_; }

  static PageReaderOptions options(DownloadSettings settings = DownloadSettings()) {
    PageReaderOptions out;
    out.settings = std::move(settings);
    out.clock = &FAST;
    return out;
  }
  static std::string url(const std::string& path) { return server_->url(path); }

  static PageError page_error(PageReader& reader, const std::string& address, transfer::RequestHeaders headers = {}) {
    try {
      reader.get(address, headers);
    } catch (const PageError& error) {
      return error;
    }
    ADD_FAILURE() << "no PageError for " << address;
    return PageError("none", Json::object(), "none");
  }

  static ks_test::TestServer* server_;
};

ks_test::TestServer* PageReaderTest::server_ = nullptr;

TEST_F(PageReaderTest, ReadsAPageWithTheOneIdentityAndNoContentCoding) {
  PageReader reader(options());
  const Page page = reader.get(url("/echo"), {{"X-Token", "abc"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.url, url("/echo"));
  EXPECT_EQ(page.final_url, url("/echo"));
  EXPECT_EQ(page.headers.get("content-type"), "application/json");
  const Json sent = read_json(page.content);
  EXPECT_EQ(sent["user-agent"], std::string(manners::USER_AGENT));
  EXPECT_EQ(sent["accept-encoding"], "identity");
  EXPECT_EQ(sent["x-token"], "abc");
  const Json own = read_json(reader.get(url("/echo"), {{"User-Agent", "mine"}}).content);
  EXPECT_EQ(own["user-agent"], "mine");
}

TEST_F(PageReaderTest, FollowsRedirectsHopByHopAndDropsCredentialsOnAHostChange) {
  PageReader reader(options());
  const transfer::RequestHeaders secrets = {{"Cookie", "a=1"}, {"Authorization", "Bearer t"}, {"X-Keep", "k"}};
  const Page same = reader.get(url("/redirect?to=/echo"), secrets);
  EXPECT_EQ(same.final_url, url("/echo"));
  Json sent = read_json(same.content);
  EXPECT_EQ(sent["cookie"], "a=1");
  EXPECT_EQ(sent["authorization"], "Bearer t");

  const std::string elsewhere = "http://localhost:" + std::to_string(server_->port()) + "/echo";
  const Page moved = reader.get(url("/redirect?code=301&to=" + elsewhere), secrets);
  EXPECT_EQ(moved.final_url, elsewhere);
  sent = read_json(moved.content);
  EXPECT_FALSE(sent.contains("cookie"));
  EXPECT_FALSE(sent.contains("authorization"));
  EXPECT_EQ(sent["x-keep"], "k");
}

TEST_F(PageReaderTest, RedirectsEndAtTheBudgetAndAtOtherSchemes) {
  PageReader reader(options(DownloadSettings(15.0, 60.0, 65536, 1)));
  const std::string twice = url("/redirect?to=/redirect%3Fto%3D/echo");
  const PageError many = page_error(reader, twice);
  EXPECT_EQ(many.key(), "download.too_many_redirects");
  EXPECT_EQ(many.params()["hops"], 2);
  EXPECT_EQ(many.params()["url"], twice);

  for (const std::string& bad : {std::string("ftp://127.0.0.1/x"), std::string("file:///etc/passwd"),
                                 std::string("no address"), url("/redirect?to=file:///etc/passwd")})
    EXPECT_EQ(page_error(reader, bad).key(), "download.bad_url") << bad;
}

TEST_F(PageReaderTest, ServerPausesAreWaitedOutThenTheReadSucceedsOrGivesUp) {
  PageReader reader(options(DownloadSettings(15.0, 60.0, 65536, 5, RetryPolicy(3, 0.01, 2.0, 0.05))));
  const Page page = reader.get(url("/flaky/rate/10?times=2&status=429&retry-after=1"));
  EXPECT_EQ(page.status, 200);

  const PageError gave_up = page_error(reader, url("/flaky/down/10?times=9&status=503"));
  EXPECT_EQ(gave_up.key(), "download.http_status");
  EXPECT_EQ(gave_up.params()["status"], 503);
  EXPECT_STREQ(gave_up.what(), "download.http_status");

  // A pause longer than the policy will wait ends the read at once.
  PageReader impatient(options(DownloadSettings(15.0, 60.0, 65536, 5, RetryPolicy(5, 0.01, 2.0, 0.05, 0.0, 2.0))));
  const PageError too_long = page_error(impatient, url("/flaky/long/10?times=1&status=429&retry-after=120"));
  EXPECT_EQ(too_long.params()["status"], 429);
}

TEST_F(PageReaderTest, APermanentStatusEndsTheReadAtOnce) {
  PageReader reader(options());
  // A second request would have been answered with the page.
  const PageError refused = page_error(reader, url("/flaky/gone/10?times=1&status=404"));
  EXPECT_EQ(refused.key(), "download.http_status");
  EXPECT_EQ(refused.params()["status"], 404);
  EXPECT_EQ(refused.params()["url"], url("/flaky/gone/10?times=1&status=404"));
}

TEST_F(PageReaderTest, ABodyOverTheLimitIsRefused) {
  PageReaderOptions small = options();
  small.max_bytes = 1000;
  PageReader reader(std::move(small));
  EXPECT_EQ(reader.get(url("/bytes/1000")).content.size(), 1000u);
  for (const char* path : {"/bytes/5000", "/bytes/5000?nolength=1"}) {
    const PageError big = page_error(reader, url(path));
    EXPECT_EQ(big.key(), "download.connection") << path;
    EXPECT_EQ(big.params()["detail"], "page larger than 1000 bytes");
  }
}

TEST_F(PageReaderTest, HeadersThatWouldSplitTheRequestAreRefused) {
  PageReader reader(options());
  EXPECT_EQ(page_error(reader, url("/echo"), {{"x-evil", "a\r\nhost: elsewhere"}}).key(), "download.bad_request");
}

TEST_F(PageReaderTest, WithoutASecondClientAWallIsAnOrdinaryRefusal) {
  PageReader plain(options());
  const PageError walled = page_error(plain, url("/wall"));
  EXPECT_EQ(walled.key(), "download.http_status");
  EXPECT_EQ(walled.params()["status"], 403);
  EXPECT_EQ(plain.memory().entry("127.0.0.1"), std::nullopt);
}

TEST_F(PageReaderTest, ALoadedSecondClientTakesOverAWalledHostAndIsRemembered) {
  const auto second = transfer::load_second_client_from(KS_FAKE_SECOND_WIRE);
  auto memory = std::make_shared<transfer::WireMemory>(true, false);
  PageReaderOptions loaded = options();
  loaded.memory = memory;
  loaded.wires = [second](asio::any_io_executor executor) {
    return transfer::Wires{transfer::make_plain_wire(executor), second(executor)};
  };
  PageReader reader(std::move(loaded));
  EXPECT_EQ(reader.get(url("/wall")).content, "through the wall");
  // The host now goes to the second client from the first request on.
  EXPECT_EQ(read_json(reader.get(url("/echo")).content)["x-ks-wire"], "second");

  const std::filesystem::path state = std::filesystem::temp_directory_path() /
                                      ("ks-wires-" + std::to_string(::getpid()));
  memory->save(state);
  transfer::WireMemory again(true, false);
  again.load(state);
  std::filesystem::remove_all(state);
  EXPECT_EQ(again.wire_for(url("/")), transfer::WireKind::second);
  EXPECT_EQ(again.entry("127.0.0.1")->status, 403);
}

TEST_F(PageReaderTest, AStopEndsTheReadBeforeTheNextRequest) {
  std::atomic<int> asked{0};
  PageReaderOptions stopping = options();
  stopping.stopping = [&asked] { return ++asked > 1; };
  PageReader reader(std::move(stopping));
  EXPECT_THROW(reader.get(url("/redirect?to=/echo")), Stopped);
}

TEST_F(PageReaderTest, AStopEndsTheWaitForAHostThatAskedForALongPause) {
  std::atomic<int> asked{0};
  // Asked before the first request, after its refusal and before the next
  // request; the fourth question comes from the wait at the paused host.
  PageReaderOptions stopping = options(DownloadSettings(15.0, 60.0, 65536, 5, RetryPolicy(3, 0.01)));
  stopping.stopping = [&asked] { return ++asked > 3; };
  PageReader reader(std::move(stopping));
  EXPECT_THROW(reader.get(url("/flaky/paused/10?times=1&status=429&retry-after=3000")), Stopped);
  EXPECT_EQ(asked.load(), 4);
}

TEST_F(PageReaderTest, AStopCutsASlowPageShort) {
  std::atomic<int> asked{0};
  // Asked once before the request; the next question comes while the body
  // drips (for a minute, if nothing cut it short).
  PageReaderOptions stopping = options();
  stopping.stopping = [&asked] { return ++asked > 1; };
  PageReader reader(std::move(stopping));
  EXPECT_THROW(reader.get(url("/drip/120000?piece=100&delay=0.05")), Stopped);
  EXPECT_EQ(asked.load(), 2);
}

TEST_F(PageReaderTest, PagesPassThroughGatesLentByAnother) {
  // Another's loop, as a pump's would be; joined however the test ends.
  struct OtherLoop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};
    ~OtherLoop() {
      guard.reset();
      thread.join();
    }
  } other;
  transfer::TransferGates gates(std::nullopt, &FAST);
  PageReaderOptions lent = options(DownloadSettings(15.0, 60.0, 65536, 5, RetryPolicy(2, 0.01)));
  const auto lent_pacing = gates_pacing(gates, other.io.get_executor());
  lent.pacing = lent_pacing;
  PageReader reader(std::move(lent));
  EXPECT_EQ(reader.get(url("/flaky/lent/10?times=1&status=429&retry-after=1")).status, 200);
  const auto snapshot = gates.snapshot();
  ASSERT_EQ(snapshot.buckets.size(), 1u);
  EXPECT_EQ(snapshot.buckets[0].bucket, "127.0.0.1");
  EXPECT_EQ(snapshot.buckets[0].active, 0);

  // The lent gates narrow as the owner's own do, and never widen.
  const auto narrowed = lent_pacing->tighten("127.0.0.1", 1, 2.5);
  EXPECT_EQ(narrowed.connections, 1);
  EXPECT_EQ(narrowed.min_interval, 2.5);
  EXPECT_EQ(lent_pacing->tighten("127.0.0.1", 4, 0.5).connections, 1);
  EXPECT_EQ(gates.limits_for("127.0.0.1").min_interval, 2.5);
}

}  // namespace
