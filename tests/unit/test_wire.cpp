#include "ks_sdk/manners.hpp"
#include "ks_sdk/transfer/wire.hpp"
#include "ks_sdk/work.hpp"
#include "support/test_server.hpp"
#include "support/run_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace ks_sdk::transfer;
using ks_sdk::PermanentError;
using ks_sdk::TransientError;

using ks_test::pattern;

class WireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ks_test::TestServer(); }
  static void TearDownTestSuite() { delete server_; }

  template <typename T>
  T run(asio::awaitable<T> work) {
    return ks_test::run_on(io_, std::move(work));
  }

  struct Fetched {
    int status;
    HeaderMap headers;
    std::string body;
  };

  asio::awaitable<Fetched> fetch(std::string path, RequestHeaders headers = {}, double read = 10.0) {
    auto answer = co_await wire_->open(server_->url(path), std::move(headers), 5.0, read);
    Fetched out{answer->status(), answer->headers(), {}};
    while (auto piece = co_await answer->next_chunk(65536)) out.body += *piece;
    co_await answer->release();
    co_return out;
  }

  static ks_test::TestServer* server_;
  asio::io_context io_;
  std::unique_ptr<Wire> wire_ = make_plain_wire(io_.get_executor());
};

ks_test::TestServer* WireTest::server_ = nullptr;

TEST_F(WireTest, StreamsABodyWhole) {
  const auto got = run(fetch("/bytes/3000000?etag=%22v1%22"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.get("Content-Length"), "3000000");
  EXPECT_EQ(got.headers.get("etag"), "\"v1\"");
  EXPECT_EQ(got.body, pattern(0, 3000000));
}

TEST_F(WireTest, SendsExactlyTheHeadersItIsGiven) {
  const auto got = run(fetch("/echo", {{"Accept-Encoding", "identity"}, {"X-Token", "abc"}, {"Empty", ""}}));
  const auto sent = ks_sdk::read_json(got.body);
  EXPECT_EQ(sent["accept-encoding"], "identity");
  EXPECT_EQ(sent["x-token"], "abc");
  EXPECT_EQ(sent["empty"], "");
  EXPECT_EQ(sent["user-agent"], std::string(ks_sdk::manners::USER_AGENT));
  EXPECT_FALSE(sent.contains("accept"));
  const auto own = run(fetch("/echo", {{"user-agent", "mine"}}));
  EXPECT_EQ(ks_sdk::read_json(own.body)["user-agent"], "mine");
}

TEST_F(WireTest, AnswersEveryStatusAndFollowsNoRedirect) {
  const auto refused = run([this]() -> asio::awaitable<Fetched> {
    auto answer = co_await wire_->open(server_->url("/status/429?retry-after=120"), {}, 5.0, 5.0);
    Fetched out{answer->status(), answer->headers(), {}};
    co_await answer->release();  // unread
    co_await answer->release();  // and again
    co_return out;
  }());
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.get("retry-after"), "120");
  const auto moved = run(fetch("/redirect?to=/elsewhere&code=301"));
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers.get("location"), "/elsewhere");
}

TEST_F(WireTest, ClassifiesBrokenBodiesAndRefusedRequests) {
  const auto failure = [&](auto work) -> std::pair<std::string, bool> {
    try {
      run(std::move(work));
    } catch (const TransientError& error) {
      return {error.key(), true};
    } catch (const PermanentError& error) {
      return {error.key(), false};
    }
    return {"no failure", false};
  };
  EXPECT_EQ(failure(fetch("/stall/1000", {}, 0.3)), std::make_pair(std::string("download.timeout"), true));
  EXPECT_EQ(failure(fetch("/cut/200000")), std::make_pair(std::string("download.connection"), true));
  EXPECT_EQ(failure([this]() -> asio::awaitable<int> {
              auto answer = co_await wire_->open("http://127.0.0.1:1/x", {}, 2.0, 2.0);
              co_return answer->status();
            }()),
            std::make_pair(std::string("download.connection"), true));
  EXPECT_EQ(failure([this]() -> asio::awaitable<int> {
              auto answer = co_await wire_->open("ftp://127.0.0.1/x", {}, 2.0, 2.0);
              co_return answer->status();
            }()),
            std::make_pair(std::string("download.bad_request"), false));
  EXPECT_EQ(failure(fetch("/echo", {{"x-bad", "a\r\nInjected: 1"}})),
            std::make_pair(std::string("download.bad_request"), false));
}

// The first answer may take the connection's time on top of the read
// time-out; only a server silent beyond both is timed out.
TEST_F(WireTest, TheFirstAnswerMayTakeTheConnectTimeOnTopOfTheReadTimeOut) {
  const auto status = run([this]() -> asio::awaitable<int> {
    auto answer = co_await wire_->open(server_->url("/sleep/1.0"), {}, 1.5, 0.5);
    const int code = answer->status();
    co_await answer->release();
    co_return code;
  }());
  EXPECT_EQ(status, 204);
  try {
    run([this]() -> asio::awaitable<int> {
      auto answer = co_await wire_->open(server_->url("/sleep/3.0"), {}, 0.5, 0.5);
      co_return answer->status();
    }());
    ADD_FAILURE() << "a server silent past both time-outs was waited for";
  } catch (const TransientError& error) {
    EXPECT_EQ(error.key(), "download.timeout");
  }
}

// A body poured into a file arrives whole and in order, whether its bytes
// waited in the client (the reader came late) or were written as they came,
// and a server that drips slower than the whole time-out but never falls
// silent that long is not timed out.
TEST_F(WireTest, PoursABodyIntoADescriptor) {
  struct Case {
    std::string path;
    double read;
    int late_ms;
    std::size_t size;
  };
  const std::vector<Case> cases{{"/bytes/3000000", 10.0, 0, 3000000},
                                {"/bytes/3000000", 10.0, 300, 3000000},
                                {"/drip/6000?piece=500&delay=0.05", 0.4, 0, 6000}};
  const auto file = std::filesystem::temp_directory_path() / ("ks-pour-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const auto poured = run([&]() -> asio::awaitable<std::size_t> {
      auto answer = co_await wire_->open(server_->url(c.path), {}, 5.0, c.read);
      asio::steady_timer late(co_await asio::this_coro::executor, std::chrono::milliseconds(c.late_ms));
      co_await late.async_wait(asio::use_awaitable);
      std::size_t total = 0;
      while (auto n = co_await answer->pour(fd, 65536)) total += *n;
      co_await answer->release();
      co_return total;
    }());
    ::close(fd);
    EXPECT_EQ(poured, c.size);
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), pattern(0, c.size));
  }
  std::filesystem::remove(file);
}

// A write that fails ends the pour with its errno; a body broken off or
// gone silent fails as it does when read piece by piece.
TEST_F(WireTest, APourFailsForTheDiskOrTheServer) {
  const int readonly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readonly, 0);
  const auto pour_all = [this](std::string path, int fd, double read) -> asio::awaitable<std::size_t> {
    auto answer = co_await wire_->open(server_->url(path), {}, 5.0, read);
    std::size_t total = 0;
    while (auto n = co_await answer->pour(fd, 65536)) total += *n;
    co_await answer->release();
    co_return total;
  };
  try {
    run(pour_all("/bytes/3000000", readonly, 10.0));
    ADD_FAILURE() << "the write did not fail";
  } catch (const std::system_error& failure) {
    EXPECT_EQ(failure.code().value(), EBADF);
  }
  ::close(readonly);
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(sink, 0);
  const auto key = [&](std::string path, double read) -> std::string {
    try {
      run(pour_all(std::move(path), sink, read));
    } catch (const TransientError& error) {
      return error.key();
    }
    return "no failure";
  };
  EXPECT_EQ(key("/stall/1000", 0.3), "download.timeout");
  EXPECT_EQ(key("/cut/200000", 10.0), "download.connection");
  ::close(sink);
  // The client still serves after a failed pour.
  EXPECT_EQ(run(fetch("/bytes/1000")).body, pattern(0, 1000));
}

// A connection stays watched between its requests; one the server drops
// while it waits in the pool, its number then taken by a fresh connection,
// must neither hold up nor misroute the next request.
TEST_F(WireTest, AConnectionDroppedInThePoolGivesWayToAFreshOne) {
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(run(fetch("/hangup/" + std::to_string(1000 + i), {}, 3.0)).body, pattern(0, 1000 + i));
    asio::steady_timer pause(io_, std::chrono::milliseconds(30));
    pause.wait();
    EXPECT_EQ(run(fetch("/bytes/2000", {}, 3.0)).body, pattern(0, 2000));
    EXPECT_EQ(run(fetch("/bytes/3000", {}, 3.0)).body, pattern(0, 3000));
  }
}

TEST_F(WireTest, ManyTransfersShareOneLoop) {
  std::vector<std::future<Fetched>> futures;
  for (int i = 0; i < 20; ++i)
    futures.push_back(asio::co_spawn(io_, fetch("/bytes/" + std::to_string(100000 + i)), asio::use_future));
  io_.restart();
  io_.run();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(futures[i].get().body, pattern(0, 100000 + i));
}

}  // namespace
