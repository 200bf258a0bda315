/*
 * Builds the application around a throwaway folder tree and checks which requests get an API
 * answer, which get a page file, and which interface folder stops the build. The fixture lays out
 * one folder with an index page and one without, and a test wraps the one it needs in a context.
 * Requests go straight to the app's handler on a private event loop.
 */
#include "ks_core/api/host/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ks_core/token.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ks_core;
using namespace ks_core::api;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs apart; a leftover folder of the same
    // name is cleared before it is filled.
    root_ = fs::temp_directory_path() / ("ks-app-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "spa" / "assets");
    std::ofstream(root_ / "spa" / "index.html") << "page";
    std::ofstream(root_ / "spa" / "assets" / "a.js") << "script";
    fs::create_directories(root_ / "bare");
    std::ofstream(root_ / "bare" / "one.txt") << "one";
  }
  void TearDown() override { fs::remove_all(root_); }

  CoreContext context(std::optional<fs::path> spa) const {
    const fs::path install = root_ / "install";
    return {paths::CorePaths(install, install / "projects", install / "downloads", install / "plugins"), "tok", 8765,
            std::move(spa), ""};
  }

  static Response answer(App& app, Request request) {
    // The loop must run before get(): nothing else drives the coroutine, so the wait would not
    // end. The lambda may capture by reference because it finishes within this frame.
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<Response> { co_return co_await app.handle(request); },
        boost::asio::use_future);
    io.run();
    return done.get();
  }

  fs::path root_;
};

TEST_F(AppTest, MissingInterfaceFolderStopsTheBuild) {
  // An absent path and a plain file are refused alike, while no path at all builds an app without
  // an interface.
  for (const fs::path& spa : {root_ / "nope", root_ / "bare" / "one.txt"}) {
    try {
      build_app(context(spa));
      FAIL() << spa;
    } catch (const SpaDirectoryNotFound& error) {
      EXPECT_EQ(std::string(error.what()), "SPA directory not found: " + spa.string());
    }
  }
  EXPECT_FALSE(build_app(context(std::nullopt))->serves_interface());
}

TEST_F(AppTest, ApiMistakesAreApiAnswers) {
  auto app = build_app(context(root_ / "spa"));
  const HeaderList token = {{"Authorization", "Bearer tok"}};
  // Health is asked without a token here; the unknown paths below carry one, so their 404 speaks
  // of the path alone.
  EXPECT_EQ(answer(*app, Request::make("GET", "/api/health")).status, 200);
  for (const char* path : {"/api/nothing", "/api", "/api/", "/api/health/x"}) {
    const auto got = answer(*app, Request::make("GET", path, token));
    EXPECT_EQ(got.status, 404) << path;
    EXPECT_EQ(got.header("content-type"), "application/json") << path;
  }
  const auto wrong = answer(*app, Request::make("DELETE", "/api/health", token));
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.header("allow"), "GET");
  // Outside /api the page answers, whatever the case of the letters.
  EXPECT_EQ(answer(*app, Request::make("GET", "/API/health")).status, 200);
  EXPECT_EQ(answer(*app, Request::make("GET", "/apiary", token)).status, 200);
}

TEST_F(AppTest, FolderWithoutIndexAnswers404) {
  auto app = build_app(context(root_ / "bare"));
  EXPECT_EQ(answer(*app, Request::make("GET", "/")).status, 404);
  // The app has no index page to fall back on for a path that matches no file.
  EXPECT_EQ(answer(*app, Request::make("GET", "/projects/1")).status, 404);
  const auto one = answer(*app, Request::make("GET", "/one.txt"));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.header("cache-control"), "no-cache");
}

TEST_F(AppTest, DefaultAppTakesGivenPathsAsTheyAre) {
  const fs::path elsewhere = root_ / "elsewhere";
  const paths::CorePaths given(elsewhere, elsewhere / "p", elsewhere / "d", elsewhere / "g");
  auto app = build_default_app(root_ / "ignored", 8765, {.paths = given, .health_tag = "t"});
  EXPECT_EQ(app->context().paths, given);
  // Asking for the token again after the build must give the one the app already holds.
  EXPECT_EQ(app->context().token, ensure_token(elsewhere));
  EXPECT_FALSE(fs::exists(root_ / "ignored"));
  EXPECT_EQ(std::get<std::string>(answer(*app, Request::make("GET", "/api/health")).body),
            R"({"status":"ok","tag":"t"})");
}

}  // namespace
