// Fetching a project's cover picture from the local scripted server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "ks_core/api/services/services.hpp"
#include "ks_sdk/manners.hpp"
#include "ks_sdk/net.hpp"
#include "support/test_server.hpp"
#include "temp_folder.hpp"

using ks_core::api::CoverFetch;
using ks_core::api::read_cover;
using ks_sdk::Json;
using testing::HasSubstr;

namespace {

// Percent-encodes all but letters, digits and a few plain marks, so that one URL can travel inside
// another's query. An ampersand becomes %26, and a percent sign from an earlier encoding becomes
// %25, so each redirect undoes one layer.
std::string encoded(const std::string& text) {
  std::string out;
  // Read as unsigned because `isalnum` is undefined for negative values, and a byte such as 0x89
  // could otherwise print with more than two digits.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the closing zero.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

TEST(CoverFetch, OneGetOverHttpWithinItsBounds) {
  ks_test::TestServer server;
  ks_test::TempFolder dir;
  // Only the opening signature is that of a PNG. That is enough here, as the bytes are compared
  // and never decoded.
  const std::string picture = "\x89PNG\r\n\x1a\n a picture's bytes";
  std::ofstream(dir / "p.png", std::ios::binary) << picture;
  const std::string file = server.url("/file?type=image/png&path=" + encoded((dir / "p.png").string()));
  const std::string once = server.url("/redirect?to=" + encoded(file));
  // `once` already contains an encoded URL and is encoded again, so the picture is reached after
  // two hops, the first of them a 301.
  const std::string twice = server.url("/redirect?code=301&to=" + encoded(once));
  struct Case {
    const char* name;
    std::string url;
    CoverFetch fetch;
    std::optional<std::string> body;  // none: a PageError
    const char* key = "";
    double within = 5.0;  // seconds the answer or the refusal may take
  };
  // The HTML row expects an answer, because the fetch does not judge what the body is. The two
  // rows over the cap send 5000 bytes against a limit of 4000, once without a length, so the cap
  // must hold on the bytes read as well as on a declared size. Rows with a time-out of 1.0 second
  // get until 1.6 to refuse.
  const std::vector<Case> cases = {
      {"a picture", file, {}, picture},
      {"two redirects", twice, {}, picture},
      {"an HTML page", server.url("/status/200?body=%3Chtml%3E"), {}, "<html>"},
      {"404", server.url("/status/404"), {}, std::nullopt, "download.http_status"},
      {"500", server.url("/status/500"), {}, std::nullopt},
      // The time-out is the whole exchange's, whatever the server does.
      {"a hang", server.url("/sleep/10"), {.timeout = 1.0}, std::nullopt, "download.timeout", 1.6},
      {"a trickle", server.url("/drip/40?piece=1&delay=0.2"), {.timeout = 1.0}, std::nullopt, "download.timeout", 1.6},
      {"a redirect to a file", server.url("/redirect?to=" + encoded("file://" + (dir / "p.png").string())), {},
       std::nullopt, "download.bad_url"},
      {"another scheme", "ftp://127.0.0.1/x", {}, std::nullopt, "download.bad_url"},
      {"a body over the cap", server.url("/bytes/5000"), {.max_bytes = 4000}, std::nullopt},
      {"a body over the cap, no length", server.url("/bytes/5000?nolength=1"), {.max_bytes = 4000}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    try {
      const auto body = read_cover(c.url, c.fetch);
      // Ends the test if a row meant to fail was answered, since the next line reads the optional.
      ASSERT_TRUE(c.body) << c.name << " answered";
      EXPECT_EQ(body, *c.body) << c.name;
    } catch (const ks_sdk::net::PageError& e) {
      EXPECT_FALSE(c.body) << c.name << ": " << e.what();
      // An empty key accepts any PageError; only rows that name one pin down the reason.
      if (*c.key) {
        EXPECT_EQ(e.key(), c.key) << c.name;
      }
    }
    // Stands after the try block, so answers and refusals are both timed.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), c.within) << c.name;
  }
  // Every request went out with the one User-Agent and nothing that names
  // the person or where they came from.
  const Json requests = Json::parse(read_cover(server.url("/_requests")));
  // A lower bound, so the loop below cannot pass on an empty or nearly empty list.
  ASSERT_GE(requests.size(), 8u);
  for (const auto& request : requests) {
    const auto& headers = request["headers"];
    // Leaves out the request that fetched this list.
    if (request["path"] == "/_requests") continue;
    EXPECT_EQ(headers.value("user-agent", ""), ks_sdk::manners::USER_AGENT) << request["path"];
    for (const char* name : {"cookie", "referer", "authorization"}) EXPECT_FALSE(headers.contains(name)) << name;
  }
}

}  // namespace

// ---- the whole fetch, stored as the project's cover ---------------------------------------

#include <boost/asio/thread_pool.hpp>

#include "ipc_helpers.hpp"
#include "ks_core/events.hpp"
#include "ks_core/projects/repository.hpp"
#include "ks_core/storage/core_db.hpp"
#include "ks_core/thumbs/cover.hpp"
#include "log_capture.hpp"
#include "thumbs_pictures.hpp"

namespace {

// A real 64 by 48 picture, since storing a cover needs bytes that can be decoded, unlike the text
// used for the plain fetch.
std::string png_bytes() {
  auto picture = ks_test::pictures::ramp(64, 48);
  void* buffer = nullptr;
  size_t length = 0;
  ks_test::pictures::check(vips_pngsave_buffer(picture.p, &buffer, &length, nullptr), "pngsave");
  // Copied before the buffer is released; libvips allocated it with GLib, so it goes back through
  // `g_free`.
  std::string out(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return out;
}

TEST(FetchCover, StoresThePictureAndSaysSoOrSaysNothing) {
  ks_test::TestServer server;
  ks_test::TempFolder root;
  std::ofstream(root / "p.png", std::ios::binary) << png_bytes();
  auto events = std::make_shared<ks_core::events::Broadcaster>();
  // Joined before the first fetch, so the events sent from then on are waiting in its queue.
  auto listener = events->join();
  ks_core::api::CoreServices services(ks_core::api::ServiceParts{
      .paths = ks_core::paths::CorePaths(root.path(), root / "projects", root / "downloads", root / "plugins"),
      .events = events,
      .pool = std::make_shared<boost::asio::thread_pool>(2),
      .program = ks_test::core_bin()});
  ks_test::LogCapture log("ks_core.api.services");
  // The fetch returns nothing. Its outcome is read from the stored cover, the listener and the
  // log.
  auto fetch = [&](const std::string& project, const std::string& url) {
    ks_test::run_on_loop([&]() -> boost::asio::awaitable<void> { co_await services.fetch_cover(project, url); });
  };
  const std::string picture = server.url("/file?type=image/png&path=" + encoded((root / "p.png").string()));
  const auto folder = [&](const char* id) { return services.paths.project_dir(id); };

  fetch("aaaaaaaaaaaaaaaa", server.url("/redirect?to=" + encoded(picture)));
  EXPECT_TRUE(ks_core::thumbs::cover::has_cover(folder("aaaaaaaaaaaaaaaa")));
  auto said = listener->try_pop();
  // `try_pop` does not wait, so the event must already have been sent when the fetch returns.
  ASSERT_TRUE(said);
  EXPECT_EQ(said->name(), "project.changed");
  EXPECT_EQ(said->payload(), (Json{{"project_id", "aaaaaaaaaaaaaaaa"}, {"what", "updated"}}));

  fetch("bbbbbbbbbbbbbbbb", server.url("/status/404"));
  EXPECT_FALSE(ks_core::thumbs::cover::has_cover(folder("bbbbbbbbbbbbbbbb")));
  // A failed download changes nothing for the project, so no event goes out; the reason is logged
  // once, at info level.
  EXPECT_FALSE(listener->try_pop());
  ASSERT_EQ(log.count("no cover for project bbbbbbbbbbbbbbbb: " + server.url("/status/404") + " could not be fetched"), 1u);
  EXPECT_THAT(log.lines().back(), testing::StartsWith("info "));

  // A page that is no picture stores nothing, and the project is read again all the same.
  fetch("cccccccccccccccc", server.url("/status/200?body=%3Chtml%3E"));
  EXPECT_FALSE(ks_core::thumbs::cover::has_cover(folder("cccccccccccccccc")));
  EXPECT_TRUE(listener->try_pop());
  // Waits for the pool's threads while the temporary folder and the server still exist.
  services.pool->join();
}

namespace fs = std::filesystem;

TEST(FetchCover, OnlyAProjectStillThereGetsAFolderAndAWord) {
  ks_test::TestServer server;
  ks_test::TempFolder root;
  std::ofstream(root / "p.png", std::ios::binary) << png_bytes();
  // The downloads folder beside the installation, never inside it.
  const ks_core::paths::CorePaths paths(root / "install", root / "projects", root / "downloads", root / "plugins");
  // The installation folder has to exist before the database is opened in it.
  fs::create_directories(paths.install_dir());
  auto db = std::make_shared<ks_core::storage::Connection>(ks_core::storage::core_db::open_core_db(paths.install_dir()));
  const auto box = ks_core::storage::SecretBox::for_install(paths.install_dir());
  // The repository gets the connection itself and not the shared pointer, so `db` is declared
  // first and is destroyed after it.
  auto projects = std::make_shared<ks_core::projects::ProjectRepository>(*db, paths, box);
  auto events = std::make_shared<ks_core::events::Broadcaster>();
  auto listener = events->join();
  ks_core::api::CoreServices services(ks_core::api::ServiceParts{
      .paths = paths, .projects = projects, .events = events,
      .pool = std::make_shared<boost::asio::thread_pool>(2), .program = ks_test::core_bin()});
  const std::string picture = server.url("/file?type=image/png&path=" + encoded((root / "p.png").string()));
  // Both projects are given the same good picture, so any difference comes from whether the
  // project still exists.
  auto fetch = [&](const std::string& project) {
    ks_test::run_on_loop([&]() -> boost::asio::awaitable<void> { co_await services.fetch_cover(project, picture); });
  };

  const auto kept = projects->create({.name = "kept", .sources = {"http://127.0.0.1/a"}});
  const auto gone = projects->create({.name = "gone", .sources = {"http://127.0.0.1/b"}});
  // Created and then deleted, so the id is a genuine one that no longer has a project, as when a
  // deletion overtakes a fetch.
  projects->delete_project(gone.id());
  fetch(gone.id());
  // The picture could be fetched, yet the folder must not come back for a deleted project.
  EXPECT_FALSE(fs::exists(paths.project_dir(gone.id())));
  EXPECT_FALSE(listener->try_pop());

  // The first thing written for a project makes its folder, owner-only.
  fetch(kept.id());
  EXPECT_TRUE(ks_core::thumbs::cover::has_cover(paths.project_dir(kept.id())));
  // The mask keeps the permission bits for owner, group and others; the result must be exactly
  // 0700.
  EXPECT_EQ(fs::status(paths.project_dir(kept.id())).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(listener->try_pop());
  services.pool->join();
}

}  // namespace
