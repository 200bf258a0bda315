/*
 * Checks the guard that decides whether a request may reach the core's pages and API. Its parts
 * are tested first, each with a table: which origins pass, which paths need a token, and which
 * token a request presents. The `Guard` tests then put them together: `check` returns nothing to
 * let a request through, or the answer to send instead. The origin is judged first, then a token
 * in the query, which is exchanged for a cookie by a redirect, and then the token in the headers.
 */
#include "ks_core/api/host/security.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ks_core::api;
using namespace ks_core::api::security;

constexpr int PORT = 8765;
const std::string TOKEN = "T0ken-for-the-tests_0123456789abcdefghijklm";

// Only the target is required; the defaults make a plain GET without headers.
Request request(const std::string& target, HeaderList headers = {}, std::string method = "GET") {
  return Request::make(std::move(method), target, std::move(headers));
}

TEST(Guard, OriginTable) {
  struct Case {
    // No value means that the header is absent, which is allowed; an empty string is a header with
    // nothing in it, which is refused.
    std::optional<std::string> origin;
    bool allowed;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"http://127.0.0.1:8765", true},
      {"http://localhost:8765", true},
      {"http://LOCALHOST:8765", true},
      {"HTTP://localhost:8765", true},
      {"http://[::1]:8765", true},
      {"http://user@localhost:8765", true},
      // Only the core's own page: other schemes and ports share the cookie.
      {"https://localhost:8765", false},
      {"http://localhost", false},
      {"http://localhost:", false},
      {"https://localhost", false},
      {"http://localhost:80", false},
      {"http://localhost:8766", false},
      {"http://localhost:08765", true},
      {"http://localhost:99999", false},
      {"http://localhost:87a5", false},
      {"http://localhost:8765.evil.example", false},
      {"http://127.0.0.1:8765:1", false},
      {"http://localhost:8765abc", false},
      {"http://[::1]:8765x", false},
      {"http://localhost:8765/", true},
      {"http://127.0.0.2:8765", false},
      {"http://[::ffff:127.0.0.1]:8765", false},
      {"http://localhost.:8765", false},
      {"http://example.com:8765", false},
      {"http://127.0.0.1.nip.io:8765", false},
      {"null", false},
      {"", false},
      {"localhost:8765", false},
  };
  for (const Case& c : cases) {
    HeaderList headers;
    if (c.origin) headers.emplace_back("Origin", *c.origin);
    EXPECT_EQ(allowed_origin(request("/", headers), PORT), c.allowed) << c.origin.value_or("(none)");
  }
  // A core on port 80 takes the port-less form as its own.
  EXPECT_TRUE(allowed_origin(request("/", {{"origin", "http://localhost"}}), 80));
}

TEST(Guard, NeedsToken) {
  // The rule works on the text of the path: whatever begins with "/api" needs a token, except
  // exactly "/api/health". A trailing slash, a query or a doubled slash already makes it another
  // path.
  for (const char* path : {"/api", "/api/", "/apis", "/apiary", "/api/projects", "/api/health/", "/api/health?x",
                           "/api/events", "/api//health", "/api/./health"}) {
    EXPECT_TRUE(needs_token(path)) << path;
  }
  // None of these begins with "/api" in just that spelling, apart from the one exception. Nothing
  // is decoded or normalised before the comparison.
  for (const char* path : {"/api/health", "/API/health", "/API/projects", "/%61pi/projects", "//api/projects", "/",
                           "/assets/index-3f2a.js", "/projects/1", "/./api/projects"}) {
    EXPECT_FALSE(needs_token(path)) << path;
  }
}

TEST(Guard, PresentedTokenTable) {
  struct Case {
    HeaderList headers;
    std::optional<std::string> presented;
  };
  // An Authorization header with "Bearer" and a space decides alone, even when its token is empty:
  // the result is "" and the cookie isn't read. Any other Authorization value falls back to the
  // cookie, whose name must match in full and whose quotes are removed.
  const Case cases[] = {
      {{{"Authorization", "Bearer T"}}, "T"},
      {{{"authorization", "BEARER T"}}, "T"},
      {{{"AUTHORIZATION", "bearer   T  "}}, "T"},
      {{{"Authorization", "Bearer "}, {"Cookie", "ks_access_token=C"}}, ""},
      {{{"Authorization", "Bearer"}, {"Cookie", "ks_access_token=C"}}, "C"},
      {{{"Authorization", "Basic T"}, {"Cookie", "ks_access_token=C"}}, "C"},
      {{{"Authorization", "BearerT"}}, std::nullopt},
      {{{"Cookie", "a=1; ks_access_token=C; b=2"}}, "C"},
      {{{"Cookie", "ks_access_token=\"C\""}}, "C"},
      {{{"Cookie", "xks_access_token=C"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = presented_token(request("/", c.headers));
    EXPECT_EQ(got, c.presented) << (c.headers.empty() ? "(no headers)" : c.headers.front().second);
  }
}

TEST(Guard, Answers) {
  const Guard guard(TOKEN, PORT);
  // Foreign origin first, whatever else the request carries.
  auto answer = guard.check(request("/?token=" + TOKEN, {{"Origin", "http://evil.example"}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(std::get<std::string>(answer->body), R"({"error":"origin_not_allowed"})");

  answer = guard.check(request("/api/projects"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
  // Compared as parsed JSON, so neither spacing nor key order matters.
  EXPECT_EQ(ks_sdk::read_json(std::get<std::string>(answer->body)),
            ks_sdk::Json({{"error", "missing_or_invalid_token"}, {"hint", TOKEN_HINT}}));
  EXPECT_EQ(answer->header("content-type"), "application/json");

  EXPECT_FALSE(guard.check(request("/api/projects", {{"Authorization", "Bearer " + TOKEN}})));
  EXPECT_FALSE(guard.check(request("/api/projects", {{"Cookie", "ks_access_token=" + TOKEN}})));
  // A wrong bearer token isn't rescued by the right cookie, since the header is taken first.
  EXPECT_EQ(guard.check(request("/api/projects", {{"Authorization", "Bearer x"}, {"Cookie", "ks_access_token=" + TOKEN}}))
                ->status,
            401);
  EXPECT_FALSE(guard.check(request("/api/health")));
  EXPECT_FALSE(guard.check(request("/API/health")));
  EXPECT_FALSE(guard.check(request("/projects/1")));
  EXPECT_EQ(guard.check(request("/api/health/"))->status, 401);
  // A wrong token in the query is ignored: the page is served, the API refuses.
  EXPECT_FALSE(guard.check(request("/?token=nope")));
  EXPECT_EQ(guard.check(request("/api/projects?token=nope"))->status, 401);
  // An empty token counts as a wrong one: no redirect, no cookie, and the page is served.
  EXPECT_FALSE(guard.check(request("/?token=")));
}

TEST(Guard, ExchangeRedirectsWithoutTheToken) {
  const Guard guard(TOKEN, PORT);
  struct Case {
    std::string target;
    std::string location;
  };
  // The token is dropped wherever it stands, and the rest of the query keeps its order and its
  // escapes. In the third case the second "token" goes too, though its value is wrong. The last
  // one shows that names are decoded first, "%74oken" being "token", and that an API path is
  // redirected as well.
  const Case cases[] = {
      {"/?token=" + TOKEN, "http://127.0.0.1:8765/"},
      {"/projects?tab=2&token=" + TOKEN, "http://127.0.0.1:8765/projects?tab=2"},
      {"/a?b=1&token=" + TOKEN + "&c=%20x&token=other", "http://127.0.0.1:8765/a?b=1&c=%20x"},
      {"/api/projects?%74oken=" + TOKEN, "http://127.0.0.1:8765/api/projects"},
  };
  for (const Case& c : cases) {
    // Sent as a POST on purpose: a 303 tells the client to fetch the new address with GET,
    // whatever the first method was.
    const auto answer = guard.check(request(c.target, {{"Host", "127.0.0.1:8765"}}, "POST"));
    ASSERT_TRUE(answer) << c.target;
    EXPECT_EQ(answer->status, 303);
    EXPECT_EQ(answer->header("location"), c.location);
    // The cookie has the name that `presented_token` looks for, so the redirected request carries
    // its token without showing it in the address.
    EXPECT_EQ(answer->header("set-cookie"), "ks_access_token=" + TOKEN + "; Path=/; SameSite=strict");
    EXPECT_EQ(std::get<std::string>(answer->body), "");
  }
}

}  // namespace
