#include "ks_sdk/manners.hpp"
#include "ks_sdk/transfer/wire.hpp"
#include "ks_sdk/work.hpp"
#include "support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace ks_sdk::transfer;
using ks_sdk::PermanentError;
using ks_sdk::TransientError;

std::string pattern(std::size_t start, std::size_t end) {
  std::string out;
  for (std::size_t i = start; i < end; ++i) out += static_cast<char>((i * 31 + 7) % 251);
  return out;
}

class WireTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ks_test::TestServer(); }
  static void TearDownTestSuite() { delete server_; }

  template <typename T>
  T run(asio::awaitable<T> work) {
    auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
    io_.restart();
    io_.run();
    return future.get();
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

TEST_F(WireTest, ManyTransfersShareOneLoop) {
  std::vector<std::future<Fetched>> futures;
  for (int i = 0; i < 20; ++i)
    futures.push_back(asio::co_spawn(io_, fetch("/bytes/" + std::to_string(100000 + i)), asio::use_future));
  io_.restart();
  io_.run();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(futures[i].get().body, pattern(0, 100000 + i));
}

}  // namespace
