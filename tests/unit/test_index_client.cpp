/*
 * Exercises the HTTP client against local test servers. Each test drives a coroutine on the
 * fixture's io_context, then looks at the answer or asks the server's own request log what was
 * really sent. Failures are expected as ClientError, whatever their cause, except for a
 * cancellation, which arrives as the task layer's Cancelled.
 */
#include "ks_core/background/tasks.hpp"
#include "ks_core/engines/index.hpp"
#include "ks_sdk/json.hpp"
#include "support/served_suite.hpp"
#include "support/run_loop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace ks_core::engines::index;
using ks_sdk::Json;

class IndexClientTest : public ks_test::ServedSuite {
 protected:
  template <typename T>
  T run(asio::awaitable<T> work) {
    return ks_test::run_on(io_, std::move(work));
  }

  struct Got {
    int status;
    std::string url;
    std::string body;
  };

  // The arguments are taken by value because an awaitable starts later than the call: a reference
  // to a temporary URL could dangle by then. An error status does not throw here, but a body over
  // the cap does.
  asio::awaitable<Got> get(std::string url, RequestHeaders headers = {}, std::size_t cap = 1 << 20) {
    auto response = co_await client_->get(std::move(url), std::move(headers));
    Got out{response->status(), response->url(), {}};
    out.body = co_await response->read(cap);
    co_return out;
  }

  // The last request the server saw whose path starts with `prefix`.
  Json last_request(const std::string& prefix) {
    // The log is itself fetched with the client under test. Walking it backwards finds the newest
    // match, and a null Json means that no path matched.
    const Json seen = ks_sdk::read_json(run(get(server_->url("/_requests"))).body);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if ((*it)["path"].get<std::string>().starts_with(prefix)) return *it;
    return Json();
  }

  // Members are destroyed in reverse order, so the client goes before the io_context its requests
  // ran on.
  asio::io_context io_;
  std::unique_ptr<Client> client_ = new_client();
};

TEST_F(IndexClientTest, SendsItsOwnUserAgentBesideTheRequestsHeaders) {
  EXPECT_EQ(USER_AGENT, "Kestrin/6.1.0");
  EXPECT_EQ(new_client()->timeout(), 30.0);
  EXPECT_EQ(new_client(5.0)->timeout(), 5.0);
  const Json sent = ks_sdk::read_json(run(get(server_->url("/echo"), {{"If-None-Match", "\"v1\""}})).body);
  EXPECT_EQ(sent["user-agent"], "Kestrin/6.1.0");
  EXPECT_EQ(sent["if-none-match"], "\"v1\"");
}

TEST_F(IndexClientTest, FollowsARedirectToAnotherLoopbackPortAndTellsTheFinalAddress) {
  const std::string target = other_->url("/bytes/10");
  const auto got = run(get(server_->url("/redirect?code=301&to=" + target)));
  EXPECT_EQ(got.status, 200);
  // The response reports the address that finally answered, not the one asked for.
  EXPECT_EQ(got.url, target);
  EXPECT_EQ(got.body, ks_test::pattern(0, 10));
}

TEST_F(IndexClientTest, AnErrorStatusIsAnAnswerUntilItIsRaised) {
  for (int code : {404, 500}) {
    auto response = run(client_->get(server_->url("/status/" + std::to_string(code))));
    EXPECT_EQ(response->status(), code);
    EXPECT_THROW(response->raise_for_status(), ClientError);
  }
}

TEST_F(IndexClientTest, SpeaksHttpsAndHttpOnlyToLoopbackOnEveryHop) {
  EXPECT_EQ(refusal_of("https://example.org/x"), std::nullopt);
  for (const char* url : {"http://127.0.0.1:1/", "http://127.9.9.9/", "http://localhost/", "http://[::1]/"})
    EXPECT_EQ(refusal_of(url), std::nullopt) << url;
  const std::string port = std::to_string(other_->port());
  // One host merely begins with a loopback address but is an ordinary domain name, so comparing
  // prefixes would not be enough.
  for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "ftp://127.0.0.1/", "http://10.0.0.1:" + port + "/",
                                "http://example.org/", "http://127.0.0.1.example.org/", "gopher://localhost/",
                                "no address"}) {
    EXPECT_TRUE(refusal_of(url).has_value()) << url;
    EXPECT_THROW(run(get(url)), ClientError) << url;
    // The first address is allowed here and only the redirect target is not, which shows that the
    // check runs again on each hop.
    EXPECT_THROW(run(get(server_->url("/redirect?to=" + url))), ClientError) << url;
  }
}

TEST_F(IndexClientTest, EveryFailureIsOneFamily) {
  EXPECT_THROW(run(get(server_->url("/loop"))), ClientError);
  EXPECT_THROW(run(get("http://127.0.0.1:1/")), ClientError);
  // A header value with a line break would split into two headers, so the request has to fail.
  EXPECT_THROW(run(get(server_->url("/echo"), {{"X-Bad", "a\r\nInjected: yes"}})), ClientError);
  // With the default of 30 seconds the three-second sleep would simply succeed; 0.3 seconds makes
  // it a timeout.
  client_ = new_client(0.3);
  EXPECT_THROW(run(get(server_->url("/sleep/3"))), ClientError);
  EXPECT_THROW(run(get(server_->url("/stall/1000"))), ClientError);
}

TEST_F(IndexClientTest, TheCapCountsDecodedBytesAndStopsTheRead) {
  // The cap is inclusive: 1000 bytes pass under a cap of 1000, and 1001 do not.
  EXPECT_EQ(run(get(server_->url("/bytes/1000"), {}, 1000)).body.size(), 1000u);
  EXPECT_THROW(run(get(server_->url("/bytes/1001"), {}, 1000)), ClientError);
  EXPECT_EQ(run(get(server_->url("/gzip/5000"), {}, 5000)).body, std::string(5000, '\0'));
  // Fifty million zeros shrink to far less than 1 MiB under gzip, so this throws only if decoded
  // bytes are counted rather than received ones.
  EXPECT_THROW(run(get(server_->url("/gzip/50000000"), {}, 1 << 20)), ClientError);
}

TEST_F(IndexClientTest, PostsJsonAndRedirectsAsHttpSays) {
  struct Case {
    int code;
    std::string method;
    bool body;
  };
  // After 302 and 303 the POST goes on as a GET without body or content type; 307 repeats method
  // and body unchanged.
  for (const Case& c : {Case{303, "GET", false}, Case{302, "GET", false}, Case{307, "POST", true}}) {
    // The code is part of the path, so last_request can't pick up a request from an earlier round.
    const std::string marker = "/echo?case=" + std::to_string(c.code);
    auto response = run(client_->post_json(
        server_->url("/redirect?code=" + std::to_string(c.code) + "&to=" + marker), "{\"a\": 1}"));
    EXPECT_EQ(response->status(), 200);
    response.reset();
    const Json first = last_request("/redirect?code=" + std::to_string(c.code));
    EXPECT_EQ(first["method"], "POST");
    EXPECT_EQ(first["body"], "{\"a\": 1}");
    EXPECT_EQ(first["headers"]["content-type"], "application/json");
    const Json second = last_request(marker);
    EXPECT_EQ(second["method"], c.method) << c.code;
    EXPECT_EQ(second.contains("body"), c.body) << c.code;
    EXPECT_EQ(second["headers"].contains("content-type"), c.body) << c.code;
  }
}

TEST_F(IndexClientTest, AStopDuringARequestIsTheTaskLayersCancellation) {
  asio::cancellation_signal signal;
  asio::steady_timer soon(io_, std::chrono::milliseconds(100));
  soon.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
  auto future = asio::co_spawn(io_, get(server_->url("/sleep/30")),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // The timer, the request and the cancellation all run inside this call. It must come before
  // future.get(), which would otherwise block the only thread that can make progress.
  io_.run();
  EXPECT_THROW(future.get(), ks_core::background::Cancelled);
}

}  // namespace
