#include "ks_core/api/api.hpp"

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ks_core/api/router.hpp"
#include "ks_core/api/spa.hpp"
#include "ks_core/parent.hpp"

namespace {

using namespace ks_core::api;

const std::string PLAIN = ": only loopback is allowed until authentication exists";
const std::string NETWORK = PLAIN +
                            ". A network bind needs the deferred authentication first \u2014 see "
                            "concept-architecture.md \u00a75a.";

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
  for (const char* path : {"/tags/1.5", "/assets/index-abc.js", "notes.txt", "/a.b/c.d"}) {
    EXPECT_TRUE(has_extension(path)) << path;
  }
  for (const char* path : {"/.well-known", "/name.", "/a.b.", "/files", "/", "/a.b/files", ""}) {
    EXPECT_FALSE(has_extension(path)) << path;
  }
}

TEST(Router, MatchesTheUndecodedPathExactly) {
  Router router;
  Handler nothing = [](Request&) -> boost::asio::awaitable<Response> { co_return Response::empty(204); };
  router.add("GET", "/health", nothing);
  router.add("POST", "/projects/{project_id}/run", nothing);

  EXPECT_EQ(router.match("GET", "/health").kind, Router::Match::Kind::found);
  EXPECT_EQ(router.match("HEAD", "/health").kind, Router::Match::Kind::found);
  for (const char* path : {"/Health", "/%68ealth", "//health", "/health/", "/./health", "/x/../health", ""}) {
    EXPECT_EQ(router.match("GET", path).kind, Router::Match::Kind::no_route) << path;
  }
  const auto run = router.match("POST", "/projects/ab%2Fcd/run");
  ASSERT_EQ(run.kind, Router::Match::Kind::found);
  EXPECT_EQ(run.params.at("project_id"), "ab/cd");
  EXPECT_EQ(router.match("POST", "/projects//run").kind, Router::Match::Kind::no_route);
  const auto wrong = router.match("GET", "/projects/1/run");
  EXPECT_EQ(wrong.kind, Router::Match::Kind::wrong_method);
  EXPECT_EQ(wrong.allowed, std::vector<std::string>{"POST"});
}

TEST(ParentWatch, ModeStrings) {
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
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    prepare();
    std::string said;
    try {
      auto stream = ks_core::parent::pipe_from_stdin();
      char byte;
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
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, got);
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return said;
}

TEST(ParentWatch, StdinChecks) {
  EXPECT_EQ(in_child([] { ::close(0); }),
            "--exit-with-parent needs a pipe on stdin, and there is none: [Errno 9] Bad file descriptor");
  EXPECT_EQ(in_child([] {
              int fds[2];
              (void)!::pipe(fds);
              ::dup2(fds[0], 0);  // the writer stays open in this child
            }),
            "moved to 1; stdin reads 0");
  EXPECT_EQ(in_child([] {
              const int null_device = ::open("/dev/null", O_RDONLY);
              ::dup2(null_device, 0);
            }),
            "--exit-with-parent needs a pipe or a socket on stdin; this process has crw-rw-rw- there, which would "
            "read as a parent already gone");
}

}  // namespace
