/*
 * Checks the HTTP host from its bind rule and route table up to a live server on a loopback port.
 * The rule, path and mode checks call their functions directly, while the stdin checks fork a
 * child so that the test process keeps its own descriptor 0. The live tests run run_server on a
 * thread with port 0, poll read_listening on the root folder for the port it got, and then speak
 * raw HTTP to it. A shared flag asks the server to stop, and joining the thread waits until it
 * has. Handlers that sleep on an hour-long timer can only end in time by being cancelled.
 */
#include "ks_core/api/host/server.hpp"
#include "ks_core/api/host/app.hpp"
#include "ks_core/mcp/listen.hpp"

#include <fcntl.h>
#include <functional>
#include <arpa/inet.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "ks_core/api/http/router.hpp"
#include "ks_core/api/host/spa.hpp"
#include "ks_core/parent.hpp"

namespace {

using namespace ks_core::api;

// The ending for a host that does not parse as an address. A host that parses but lies outside
// loopback gets NETWORK, which continues the same sentence.
const std::string PLAIN = ": only loopback is allowed until authentication exists";
const std::string NETWORK = PLAIN +
                            ". A network bind needs the deferred authentication first \u2014 see "
                            "concept-architecture.md \u00a75a.";

// Gives the refusal text, or nothing if the host is accepted. Another kind of exception passes
// through and fails the test.
std::optional<std::string> refusal(const std::string& host) {
  try {
    check_bind_host(host);
    return std::nullopt;
  } catch (const NetworkBindRefused& error) {
    return std::string(error.what());
  }
}

TEST(BindCheck, LoopbackPasses) {
  for (const char* host : {"localhost", "127.0.0.1", "::1", "127.0.0.2", "127.255.255.254", "127.0.0.0",
                           "::ffff:127.0.0.1", "::ffff:7f00:1", "0:0:0:0:0:0:0:1", "::1%lo", "::1%1",
                           "::ffff:127.9.9.9%eth0"}) {
    EXPECT_EQ(refusal(host), std::nullopt) << host;
  }
}

TEST(BindCheck, NotAnAddressIsQuoted) {
  struct Case {
    std::string host;
    std::string quoted;
  };
  // The name must be exactly "localhost", without capitals or a final dot. Short and octal IPv4
  // forms are refused rather than interpreted, as are brackets, spaces, an empty scope and a
  // second "%". The quoting follows Python's repr: double quotes when the text holds a single
  // quote, a doubled backslash, and a tab written as \t.
  const Case cases[] = {
      {"LOCALHOST", "'LOCALHOST'"},  {"localhost.", "'localhost.'"},   {"", "''"},
      {"127.1", "'127.1'"},          {"0177.0.0.1", "'0177.0.0.1'"},   {"[::1]", "'[::1]'"},
      {"example.com", "'example.com'"}, {" 127.0.0.1", "' 127.0.0.1'"}, {"::1%", "'::1%'"},
      {"::1%a%b", "'::1%a%b'"},      {"127.0.0.256", "'127.0.0.256'"}, {"it's", "\"it's\""},
      {"a\\b", "'a\\\\b'"},          {"tab\there", "'tab\\there'"},    {"1::2::3", "'1::2::3'"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.host), "refusing to bind to " + c.quoted + PLAIN) << c.host;
}

TEST(BindCheck, OtherAddressesAreNamedAsWritten) {
  for (const char* host : {"0.0.0.0", "::", "192.168.1.10", "::ffff:10.0.0.1", "::2", "128.0.0.1", "fe80::1%eth0",
                           "::127.0.0.1"}) {
    EXPECT_EQ(refusal(host), "refusing to bind to " + std::string(host) + NETWORK) << host;
  }
}

TEST(InterfaceFiles, ExtensionIsJudgedOnTheLastSegment) {
  // A dot counts only in the last segment, with text on both sides of it.
  for (const char* path : {"/tags/1.5", "/assets/index-abc.js", "notes.txt", "/a.b/c.d"}) {
    EXPECT_TRUE(has_extension(path)) << path;
  }
  // A leading dot, a trailing dot and a dot in an earlier folder do not count.
  for (const char* path : {"/.well-known", "/name.", "/a.b.", "/files", "/", "/a.b/files", ""}) {
    EXPECT_FALSE(has_extension(path)) << path;
  }
}

TEST(Router, MatchesTheUndecodedPathExactly) {
  Router router;
  // match() only looks a route up, so this handler never runs.
  Handler nothing = [](Request&) -> boost::asio::awaitable<Response> { co_return Response::empty(204); };
  router.add("GET", "/health", nothing);
  router.add("POST", "/projects/{project_id}/run", nothing);

  EXPECT_EQ(router.match("GET", "/health").kind, Router::Match::Kind::found);
  // A GET route also answers HEAD.
  EXPECT_EQ(router.match("HEAD", "/health").kind, Router::Match::Kind::found);
  // The path is compared as it came: no case folding, no percent decoding, no merging of slashes
  // and no resolving of dot segments.
  for (const char* path : {"/Health", "/%68ealth", "//health", "/health/", "/./health", "/x/../health", ""}) {
    EXPECT_EQ(router.match("GET", path).kind, Router::Match::Kind::no_route) << path;
  }
  // The path is split before parameters are decoded, so "ab%2Fcd" stays one segment and becomes
  // "ab/cd" only as the value. Decoding first would add a segment and miss the route.
  const auto run = router.match("POST", "/projects/ab%2Fcd/run");
  ASSERT_EQ(run.kind, Router::Match::Kind::found);
  EXPECT_EQ(run.params.at("project_id"), "ab/cd");
  EXPECT_EQ(router.match("POST", "/projects//run").kind, Router::Match::Kind::no_route);
  // The path exists under another method, so the result differs from no_route and lists the
  // methods that would work.
  const auto wrong = router.match("GET", "/projects/1/run");
  EXPECT_EQ(wrong.kind, Router::Match::Kind::wrong_method);
  EXPECT_EQ(wrong.allowed, std::vector<std::string>{"POST"});
}

TEST(ParentWatch, ModeStrings) {
  // The leading octal digits choose the type letter. In 0041777 the sticky bit turns the last x
  // into t. In 0106744 both set-id bits are on: the owner may execute, giving s, but the group may
  // not, giving S.
  EXPECT_EQ(ks_core::parent::mode_string(0020666), "crw-rw-rw-");
  EXPECT_EQ(ks_core::parent::mode_string(0100644), "-rw-r--r--");
  EXPECT_EQ(ks_core::parent::mode_string(0041777), "drwxrwxrwt");
  EXPECT_EQ(ks_core::parent::mode_string(0106744), "-rwsr-Sr--");
  EXPECT_EQ(ks_core::parent::mode_string(0010600), "prw-------");
}

}  // namespace

namespace {

// Runs `body` in a child whose descriptor 0 was set up by `prepare`; returns
// what the child wrote to its report pipe.
std::string in_child(const std::function<void()>& prepare) {
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  // Only the child's descriptor 0 is changed. The child leaves through _exit, so it never returns
  // into the test runner or runs its exit handlers.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    prepare();
    std::string said;
    try {
      auto stream = ks_core::parent::pipe_from_stdin();
      char byte;
      // The stream must have moved above the three standard descriptors. Reading 0 bytes from
      // descriptor 0 shows that it is now at end of file and no longer the pipe.
      said = "moved to " + std::to_string(stream.fd() > 2) + "; stdin reads " + std::to_string(::read(0, &byte, 1));
    } catch (const ks_core::parent::ParentPipeRefused& error) {
      said = error.what();
    }
    (void)!::write(report[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buffer[512];
  // Reads to the end before waiting for the child. The parent's own copy of the write end is
  // already closed; otherwise the end would never come.
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return said;
}

TEST(ParentWatch, StdinChecks) {
  EXPECT_EQ(in_child([] { ::close(0); }),
            "--exit-with-parent needs a pipe on stdin, and there is none: [Errno 9] Bad file descriptor");
  EXPECT_EQ(in_child([] {
              // With the writer still open and nothing written, a read from this pipe would block,
              // so the expected 0 proves that descriptor 0 was replaced.
              int fds[2];
              (void)!::pipe(fds);
              ::dup2(fds[0], 0);  // the writer stays open in this child
            }),
            "moved to 1; stdin reads 0");
  EXPECT_EQ(in_child([] {
              // /dev/null is a character device open to all for reading and writing, hence the
              // crw-rw-rw- in the message.
              const int null_device = ::open("/dev/null", O_RDONLY);
              ::dup2(null_device, 0);
            }),
            "--exit-with-parent needs a pipe or a socket on stdin; this process has crw-rw-rw- there, which would "
            "read as a parent already gone");
}

}  // namespace

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// A blocking client for one request; reads until the server closes.
class RawClient {
 public:
  // A failed connect does not throw; it is remembered, and send() then returns false.
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A read that gets nothing for ten seconds fails, so a server that hangs fails the test
    // instead of blocking it.
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool send(const std::string& text) { return connected_ && ::write(fd_, text.data(), text.size()) == ssize_t(text.size()); }
  // Reads until `wanted` has arrived (or, with an empty `wanted`, until the end).
  bool read_until(const std::string& wanted) {
    char buffer[4096];
    // The search covers everything received so far, so text split over two reads is found, and
    // text that has already arrived needs no further read.
    while (wanted.empty() || received.find(wanted) == std::string::npos) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      // A clean end counts as success only when the end was what the caller wanted; a timeout or
      // an error is a failure either way.
      if (got <= 0) return wanted.empty() && got == 0;
      received.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }
  std::string received;

 private:
  int fd_;
  bool connected_ = false;
};

TEST(Server, StreamedBodyEndsWhenTheServerStops) {
  const fs::path root = fs::temp_directory_path() / ("ks-server-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left, so that an old listening record
  // is not mistaken for this server's.
  fs::remove_all(root);
  fs::create_directories(root);
  auto app = build_app(CoreContext{ks_core::paths::CorePaths(root, root / "p", root / "d", root / "g"), "tok", 0,
                                   std::nullopt, ""});
  // Registered without the "/api" prefix that the request below carries.
  app->router().add("GET", "/stream", [](Request&) -> asio::awaitable<Response> {
    Response response;
    response.set("Content-Type", "text/event-stream");
    // The producer is called once per piece, so the flag has to live outside a single call. The
    // first call sends the opening line and the second one waits.
    auto sent = std::make_shared<bool>(false);
    response.body = StreamBody{[sent]() -> asio::awaitable<std::optional<std::string>> {
      if (!*sent) {
        *sent = true;
        co_return ": open\n\n";
      }
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await never.async_wait(asio::use_awaitable);
      co_return std::nullopt;
    }};
    co_return response;
  });

  auto should_exit = std::make_shared<std::atomic<bool>>(false);
  std::exception_ptr failure;
  std::thread runner([&] {
    try {
      run_server(*app, "127.0.0.1", 0, root, should_exit);
    } catch (...) {
      // An exception leaving the thread function would end the whole process, so it is kept for
      // the check after the join.
      failure = std::current_exception();
    }
  });
  int port = 0;
  // Up to 500 tries 10 ms apart, about five seconds, and it gives up early if the server failed.
  for (int i = 0; i < 500 && port == 0 && !failure; ++i) {
    try {
      port = ks_core::mcp::listen::read_listening(root).port;
    } catch (const ks_core::mcp::listen::NotListening&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_NE(port, 0);

  RawClient client(port);
  ASSERT_TRUE(client.send("GET /api/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n"));
  EXPECT_TRUE(client.read_until(": open\n\n"));
  EXPECT_NE(client.received.find("Transfer-Encoding: chunked"), std::string::npos);
  should_exit->store(true);
  EXPECT_TRUE(client.read_until(""));
  // The closing zero-length chunk shows that the body was ended properly and not cut off with the
  // connection.
  EXPECT_TRUE(client.received.ends_with("0\r\n\r\n"));
  runner.join();
  EXPECT_FALSE(failure);
  // The server removes its listening record when it leaves.
  EXPECT_FALSE(fs::exists(root / "core-listen"));
  fs::remove_all(root);
}

// A server on a port of its own, run on a thread until stopped.
class RunningServer {
 public:
  explicit RunningServer(const std::string& name)
      : root_(fs::temp_directory_path() / ("ks-server-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    app = build_app(CoreContext{ks_core::paths::CorePaths(root_, root_ / "p", root_ / "d", root_ / "g"), "tok", 0,
                                std::nullopt, ""});
  }
  // The thread is joined before the folder goes, so the server is no longer using it.
  ~RunningServer() {
    stop();
    fs::remove_all(root_);
  }
  // Returns the port once the server has published it, or 0 if it failed or took longer than about
  // five seconds. Routes have to be added to app before this call.
  int start() {
    // The thread uses this object's members, so the object must stay in place until stop() has
    // joined it.
    runner_ = std::thread([this] {
      try {
        run_server(*app, "127.0.0.1", 0, root_, should_exit_);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    for (int i = 0; i < 500 && !failure; ++i) {
      try {
        return ks_core::mcp::listen::read_listening(root_).port;
      } catch (const ks_core::mcp::listen::NotListening&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return 0;
  }
  // May be called more than once: after the first join the thread is no longer joinable, so the
  // destructor's call does nothing further.
  void stop() {
    should_exit_->store(true);
    if (runner_.joinable()) runner_.join();
  }

  std::unique_ptr<App> app;
  std::exception_ptr failure;

 private:
  fs::path root_;
  std::shared_ptr<std::atomic<bool>> should_exit_ = std::make_shared<std::atomic<bool>>(false);
  std::thread runner_;
};

// Waits (with a generous bound) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // About ten seconds at most, with one last check after the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(Server, StreamedBodyEndsWhenTheClientLeaves) {
  RunningServer server("leaves");
  auto released = std::make_shared<std::atomic<int>>(0);
  auto waits_ended = std::make_shared<std::atomic<int>>(0);
  server.app->router().add("GET", "/stream", [released, waits_ended](Request&) -> asio::awaitable<Response> {
    Response response;
    response.set("Content-Type", "text/event-stream");
    auto sent = std::make_shared<bool>(false);
    // The second argument is the callback that runs when the server lets the producer go.
    response.body = StreamBody(
        [sent, waits_ended]() -> asio::awaitable<std::optional<std::string>> {
          if (!*sent) {
            *sent = true;
            co_return ": open\n\n";
          }
          asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
          // as_tuple hands the cancellation over as an error code. With a plain use_awaitable it
          // would be thrown, and the count below would be skipped.
          auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
          if (ec) ++*waits_ended;
          co_return std::nullopt;
        },
        [released] { ++*released; });
    co_return response;
  });
  const int port = server.start();
  ASSERT_NE(port, 0);
  {
    // The inner block closes the socket at its end, which is how the client leaves.
    RawClient client(port);
    ASSERT_TRUE(client.send("GET /api/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n"));
    ASSERT_TRUE(client.read_until(": open\n\n"));
    EXPECT_EQ(released->load(), 0);
  }
  // The client has gone: the wait is cancelled and the producer let go,
  // while the server goes on serving.
  EXPECT_TRUE(eventually([&] { return released->load() == 1; }));
  EXPECT_EQ(waits_ended->load(), 1);
  RawClient next(port);
  // This request asks the server to close the connection, so reading until the end works as the
  // sign of a full reply.
  ASSERT_TRUE(next.send("GET /api/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(next.read_until(""));
  EXPECT_NE(next.received.find("{\"status\":\"ok\"}"), std::string::npos);
  server.stop();
  EXPECT_FALSE(server.failure);
  // Stopping the server must not release the same producer a second time.
  EXPECT_EQ(released->load(), 1);
}

TEST(Server, HandlerStillWaitingAfterTheGraceIsCancelled) {
  RunningServer server("grace");
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  server.app->router().add("GET", "/hang", [cancelled, entered](Request&) -> asio::awaitable<Response> {
    *entered = true;
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    // Records that the wait was cut short and did not run out; the handler then returns normally,
    // which lets the server finish.
    if (ec == asio::error::operation_aborted) *cancelled = true;
    co_return Response::empty(204);
  });
  const int port = server.start();
  ASSERT_NE(port, 0);
  RawClient client(port);
  ASSERT_TRUE(client.send("GET /api/hang HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n\r\n"));
  // Without this wait the stop could arrive before the request reached the handler, and there
  // would be nothing to cancel.
  ASSERT_TRUE(eventually([&] { return entered->load(); }));
  server.stop();  // returns once the grace is over and the handler has let go
  EXPECT_FALSE(server.failure);
  EXPECT_TRUE(cancelled->load());
}

}  // namespace
