// The bookmark routes through the route table's wrapper, with a small
// stand-in for the bookmark store: the keys read by presence, the store's
// refusals as statuses, icons served as bytes.
#include <gtest/gtest.h>

#include "ks_core/api/routes/agent/bookmark_routes.hpp"
#include "ks_core/bookmarks/bookmarks.hpp"
#include "routes_core.hpp"

namespace {

using namespace ks_core::api;
using ks_sdk::Json;
namespace bm = ks_core::bookmarks;

// Records each call; a call whose first argument is the JSON text "refuse:<kind>"
// or the key of that kind's number raises that kind.
class FakeStore : public bm::Bookmarks {
 public:
  // One object per call, the method's name over its arguments; tree() leaves no entry.
  std::vector<Json> calls;
  std::string refuse;  // the kind to raise next, or empty

  Json tree() override { return Json{{"roots", Json::array()}}; }
  Json add(const Json& parent, const Json& title, const Json& url, const Json& position) override {
    return record("add", {parent, title, url, position});
  }
  Json edit(std::int64_t key, const Json& title, const Json& url) override { return record("edit", {key, title, url}); }
  Json move(std::int64_t key, const Json& position, const Json& parent) override {
    return record("move", {key, position, parent});
  }
  Json remove(std::int64_t key) override { return record("remove", {key}); }
  bm::Icon icon(const std::string& site) override {
    record("icon", {site});
    // The length is given because the bytes hold a NUL, at which a plain literal would be cut to
    // four.
    return {"image/png", std::string("\x89PNG\0x", 6), "2026-12-26T20:00:00.000+00:00"};
  }
  bm::KeptIcon keep_icon(const Json& site, const std::string& bytes) override {
    record("keep_icon", {site, bytes});
    return {"https://a.test", "image/gif"};
  }

 private:
  Json record(const std::string& what, Json args) {
    // Noted before a refusal is thrown, so a refused call is on the list as well.
    calls.push_back(Json{{what, args}});
    // `refuse` alone decides what is thrown, and it stays in force until the test sets it anew.
    if (refuse == "unknown") throw bm::UnknownBookmark("no bookmark 7");
    if (refuse == "root") throw bm::FixedRoot("a root is not edited");
    if (refuse == "loop") throw bm::FolderLoop("a folder cannot go into itself");
    if (refuse == "big") throw bm::IconTooBig("an icon is at most 262144 bytes");
    if (refuse == "bad") throw bm::BadBookmark("a position is never negative");
    if (refuse == "other") throw std::runtime_error("disk gone");
    return Json{{"id", 1}};
  }
};

class BookmarkRoutes : public ::testing::Test {
 protected:
  // The routes are built before a test sets its store, so the handlers have to look up
  // `core->bookmarks` when a request comes in.
  BookmarkRoutes() { rc.build(add_bookmark_routes); }
  ks_test::RoutesCore rc;
};

TEST_F(BookmarkRoutes, KeysAreReadByPresenceAndPassedOnAsTheyCame) {
  auto store = std::make_shared<FakeStore>();
  rc.core->bookmarks = store;
  EXPECT_EQ(rc.ask("GET", "/bookmarks").body, (Json{{"roots", Json::array()}}));
  // A null parent counts as given and the number 5 goes through as the url: judging values is left
  // to the store. The missing title arrives as "" and the missing position as null.
  EXPECT_EQ(rc.ask("POST", "/bookmarks", R"({"parent": null, "url": 5})").status, 201);
  rc.ask("PATCH", "/bookmarks/4", "{}");
  // The null is needed: without the key the route itself answers 422, as the refusals below show.
  rc.ask("POST", "/bookmarks/4/move", R"({"position": null})");
  rc.ask("DELETE", "/bookmarks/4");
  EXPECT_EQ(store->calls, Json::parse(R"([{"add": [null, "", 5, null]}, {"edit": [4, null, null]},
      {"move": [4, null, null]}, {"remove": [4]}])"));

  // The data is decoded on the way, so the store receives "GIF" and not "R0lG". The site goes in
  // as sent, the answer carries the store's own form of it, and the extra "type" has no effect.
  const auto icon = rc.ask("POST", "/bookmarks/icon", R"({"site": "https://A.test/x", "data": "R0lG", "type": "x"})");
  EXPECT_EQ(icon.body, Json::parse(R"({"site": "https://a.test", "type": "image/gif"})"));
  EXPECT_EQ(store->calls.back(), Json::parse(R"({"keep_icon": ["https://A.test/x", "GIF"]})"));
}

TEST_F(BookmarkRoutes, AnIconIsServedAsBytesWithItsTypeAndAWeeksPrivateCache) {
  rc.core->bookmarks = std::make_shared<FakeStore>();
  // The site is percent-encoded in the query, and the additional `v` must not get in the way.
  Request request = Request::make("GET", "/bookmarks/icon?site=https%3A%2F%2Fa.test&v=1", {}, "");
  const auto match = rc.router.match(request.method, request.path);
  // An assertion, since the handler is dereferenced next and exists for a found route.
  ASSERT_EQ(match.kind, Router::Match::Kind::found);
  // The handler is awaited directly, which leaves the raw Response with its headers and its body
  // as a byte string to look at.
  Response response = ks_test::run_on_loop([&]() -> boost::asio::awaitable<Response> {
    co_return co_await (*match.handler)(request);
  });
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(std::get<std::string>(response.body), std::string("\x89PNG\0x", 6));
  EXPECT_EQ(response.header("Content-Type"), "image/png");
  EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
  // 604800 seconds are 7 * 24 * 3600, one week.
  EXPECT_EQ(response.header("Cache-Control"), "private, max-age=604800");
}

TEST_F(BookmarkRoutes, RefusalsBecomeStatuses) {
  auto store = std::make_shared<FakeStore>();
  rc.core->bookmarks = store;
  struct Case {
    std::string refuse, method, target, body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"", "POST", "/bookmarks", R"({"url": "https://a.test/"})", 422, "parent and url are required"},
      {"", "POST", "/bookmarks", R"({"parent": 1})", 422, "parent and url are required"},
      {"", "POST", "/bookmarks/4/move", R"({"parent": 1})", 422, "position is required"},
      {"", "POST", "/bookmarks/icon", R"({"site": "https://a.test"})", 422, "data must be base64 text"},
      {"", "POST", "/bookmarks/icon", R"({"data": 5})", 422, "data must be base64 text"},
      {"", "POST", "/bookmarks/icon", R"({"data": "R0lG\n"})", 422, "data must be base64 text"},
      {"unknown", "DELETE", "/bookmarks/7", "", 404, "no bookmark 7"},
      {"root", "PATCH", "/bookmarks/1", "{}", 400, "a root is not edited"},
      {"loop", "POST", "/bookmarks/2/move", R"({"position": 0, "parent": 3})", 409, "a folder cannot go into itself"},
      {"big", "POST", "/bookmarks/icon", R"({"site": "https://a.test", "data": ""})", 413,
       "an icon is at most 262144 bytes"},
      {"bad", "POST", "/bookmarks", R"({"parent": 1, "url": "u", "position": -1})", 422, "a position is never negative"},
      {"unknown", "GET", "/bookmarks/icon?site=https://b.test", "", 404, "no bookmark 7"},
      {"other", "DELETE", "/bookmarks/7", "", 500, "internal error"},
  };
  for (const auto& c : cases) {
    // Set anew for each case, so that one refusal does not carry over into the next.
    store->refuse = c.refuse;
    const auto answer = rc.ask(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(answer.body, (Json{{"detail", c.detail}})) << c.target << " " << c.body;
  }
  // `refuse` is still "other" here, so reaching the store would give 500; 422 shows that the key
  // was turned down first.
  EXPECT_EQ(rc.ask("DELETE", "/bookmarks/x").status, 422);
}

}  // namespace
