// The item, file, thumbnail, cover and journal routes through the route
// table's wrapper, over a real core.db, a real project.db written through the
// project registry, real files in a temporary destination and the real
// thumbnail queue with its picture processes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <SQLiteCpp/Database.h>
#include <memory>
#include <string>

#include "ipc_helpers.hpp"
#include "ks_core/api/routes/projects/item_routes.hpp"
#include "ks_core/api/routes/route_helpers.hpp"
#include "ks_core/api/routes/route_table.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/api/shapes/strings.hpp"
#include "ks_core/events.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/run/registry.hpp"
#include "ks_core/storage/project_db.hpp"
#include "ks_core/thumbs/cover.hpp"
#include "ks_core/thumbs/queue.hpp"
#include "plugin_folders.hpp"
#include "project_fixture.hpp"
#include "registry_helpers.hpp"
#include "thumbs_pictures.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace thumbs = ks_core::thumbs;
using namespace ks_core::api;
using ks_sdk::Json;

// Wraps an object owned elsewhere for an interface that wants a shared_ptr. The aliasing
// constructor gets an empty owner, so no copy deletes the object or keeps it alive; the object
// must outlive them all.
template <typename T>
std::shared_ptr<T> borrowed(T& thing) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), &thing);
}

// Writes a real picture that the picture processes can decode, making the folders above it first.
// The nullptr ends the list of options that libvips takes as variable arguments.
void write_png(const fs::path& path, int w = 40, int h = 30) {
  fs::create_directories(path.parent_path());
  auto image = ks_test::pictures::ramp(w, h);
  ks_test::pictures::check(vips_pngsave(image.p, path.c_str(), nullptr), "png");
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a request can read it. An existing file is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// A file that can't be opened reads as an empty string, so a missing file and an empty one look
// the same here.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A response flattened for comparison: a body held as text and one served from a file both end up
// in the same string.
struct Answer {
  int status = 0;
  HeaderList headers;
  std::string body;

  // An empty body, as with a 202 or 304, becomes null instead of a parse error.
  Json json() const { return body.empty() ? Json(nullptr) : Json::parse(body); }
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (iequals(n, name)) return v;
    return "<none>";
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) out.push_back(n);
    return out;
  }
};

// Builds the services over a temporary root and sends requests straight to the matched handlers,
// with no socket. The loop turns only inside run, so between two calls in a case no handler on it
// moves.
class ItemRoutes : public ::testing::Test {
 protected:
  ItemRoutes() {
    ks_test::write_plugin(fx.paths().plugins_dir(), "pics");
    thumbs::ThumbQueueOptions options;
    // One worker process is enough here. Finding no video tools is forced, so a clip gets the same
    // answer on a machine that has ffmpeg and on one that has not.
    options.workers = 1;
    options.program = ks_test::core_bin();
    options.video_tools = [] { return std::optional<thumbs::FfmpegTools>(); };
    queue = std::make_shared<thumbs::ThumbQueue>(loop.get_executor(), pool->get_executor(), options);
    // What the composition root does with an outcome: the registry learns
    // which version of the file has a picture, or that it yields none.
    queue->attach([](const thumbs::ThumbRequest& request, const thumbs::Outcome& made) {
      // Opens the project's database anew for the outcome and drops it again, so no connection
      // stays open between pictures.
      auto db = ks_core::storage::project_db::open_project_db(request.project_dir);
      ks_core::run::ProjectRegistry registry(db, request.plugin_id);
      // The flag is true when there is no outcome or the outcome holds no data. This record is
      // what lets a later request for the same file be refused without trying again.
      registry.mark_thumb(request.key, !made || !made->data);
    });
    ServiceParts parts{.paths = fx.paths()};
    // The fixture owns the database and the repository; the services merely borrow them.
    parts.core_db = borrowed(fx.db());
    parts.projects = borrowed(fx.repo());
    parts.plugins = std::make_shared<ks_core::plugins::PluginRegistry>(fx.paths().plugins_dir());
    parts.events = events;
    parts.pool = pool;
    parts.thumbs = queue;
    parts.program = ks_test::core_bin();
    core = std::make_unique<CoreServices>(std::move(parts));
    // A minute is ample for the small pictures here, so a thumbnail is made within its request
    // unless a case mounts the routes again with another budget.
    mount(60.0);
    destination = fx.root() / "dest";
    fs::create_directories(destination);
    project = fx.repo()
                  .create({.name = "Cats", .sources = {"shop.example/cats"}, .plugin_id = "pics",
                           .destination = destination})
                  .id();
    // Joined last, so heard gives back what the case caused and nothing from the set-up.
    listener = events->join();
  }

  // Closing the queue is a coroutine, which a destructor can't await, so it goes through run while
  // the loop, the pool and the services still exist.
  ~ItemRoutes() override {
    events->leave(listener);
    run([this]() -> asio::awaitable<void> { co_await queue->close(); });
  }

  void mount(double budget) {
    // A fresh router replaces the old one, which lets a case change the budget after construction.
    // The handlers ask for the services at the time of a request, through the lambda.
    router = std::make_unique<Router>();
    table::Handlers handlers;
    add_item_routes(handlers, [this]() -> CoreServices& { return *core; }, {.thumb_budget = budget});
    table::mount(*router, handlers);
  }

  // Turns the loop until one coroutine has ended, giving other queued work its turns meanwhile,
  // then passes on its exception. The body is held as a parameter throughout, because a coroutine
  // made from a lambda reads its captures from the closure.
  template <class Body>
  void run(Body body) {
    bool done = false;
    std::exception_ptr failed;
    asio::co_spawn(loop, body(), [&](std::exception_ptr failure) {
      failed = failure;
      done = true;
    });
    // run_one answers at once while the loop is stopped, as it is each time
    // it ran out of work.
    while (!done)
      if (loop.run_one() == 0) loop.restart();
    if (failed) std::rethrow_exception(failed);
  }

  Answer ask(std::string method, std::string target, std::string body = {}, HeaderList extra = {}) {
    // Appended behind the caller's headers, and to the copy taken by value, so the header lists in
    // the case tables stay as written.
    extra.emplace_back("Content-Type", "application/json");
    Request request = Request::make(method, target, extra, std::move(body));
    const auto match = router->match(request.method, request.path);
    // An expectation and not an assertion, since GoogleTest's assertions can't be used in a
    // function that returns a value. Without a match the caller gets an Answer with status 0.
    EXPECT_EQ(match.kind, Router::Match::Kind::found) << target;
    if (match.kind != Router::Match::Kind::found) return {};
    // The handler finds the project id among these parameters, so they must be set before it is
    // called.
    request.params = match.params;
    Response response;
    run([&]() -> asio::awaitable<void> { response = co_await (*match.handler)(request); });
    Answer answer{response.status, response.headers, {}};
    if (const auto* text = std::get_if<std::string>(&response.body)) answer.body = *text;
    // Reads just the window the response would send: for bytes 2-4 of a file the offset is 2 and
    // the length 3. Reading with pread leaves the descriptor's own position alone.
    if (const auto* file = std::get_if<FileBody>(&response.body)) {
      answer.body.resize(file->length);
      EXPECT_EQ(::pread(*file->fd, answer.body.data(), file->length, static_cast<off_t>(file->offset)),
                static_cast<ssize_t>(file->length));
    }
    return answer;
  }

  fs::path project_dir() const { return fx.paths().project_dir(project); }

  // Changes the records as a run would, through the registry, with the project's own plugin id.
  // The folder is created here, so a case that must see none can't call this. The connection
  // closes on return, before the next request.
  template <class F>
  void with_registry(F change) {
    fs::create_directories(project_dir());
    auto db = ks_core::storage::project_db::open_project_db(project_dir());
    ks_core::run::ProjectRegistry registry(db, "pics");
    change(registry);
  }

  // An item recorded done at `path`; its bytes are the caller's.
  void land(const std::string& key, const std::string& path, Json extra = Json::object()) {
    // The path is recorded as given and the file need not exist, which lets cases record missing
    // files and paths that lead outside the destination.
    with_registry([&](ks_core::run::ProjectRegistry& r) {
      r.apply(std::vector<Json>{ks_test::item(key, extra)});
      r.mark_done(key, path, 10);
    });
  }
  // An item still arriving: recorded, no file yet.
  void pending(const std::string& key) {
    with_registry([&](ks_core::run::ProjectRegistry& r) { r.apply(std::vector<Json>{ks_test::item(key)}); });
  }

  // The events published since the last call, as (name, payload).
  std::vector<std::pair<std::string, Json>> heard() {
    // Takes what is waiting and returns at once when there is nothing. Calling it also empties the
    // list, so a later call shows new events alone.
    std::vector<std::pair<std::string, Json>> out;
    while (auto event = listener->try_pop()) out.emplace_back(event->name(), event->payload());
    return out;
  }

  std::string url(const std::string& tail) const { return "/projects/" + project + tail; }

  // Declared first and therefore destroyed last: the services below hold plain pointers into it.
  // The loop and the pool likewise outlive the queue that runs on them.
  ks_test::ProjectsFixture fx;
  asio::io_context loop;
  std::shared_ptr<asio::thread_pool> pool = std::make_shared<asio::thread_pool>(2);
  std::shared_ptr<ks_core::events::Broadcaster> events = std::make_shared<ks_core::events::Broadcaster>();
  std::shared_ptr<thumbs::ThumbQueue> queue;
  std::unique_ptr<CoreServices> core;
  std::unique_ptr<Router> router;
  fs::path destination;
  std::string project;
  std::shared_ptr<ks_core::events::Listener> listener;
};

// ---- ids and a project that never ran --------------------------------------------------------

TEST_F(ItemRoutes, AnIdThatCannotNameAProjectIs404OnEveryFamily) {
  const std::string tails[] = {"/items", "/items/meta?item=k", "/file?key=k", "/thumb?item=k", "/journal", "/cover"};
  // Fifteen characters, a parent folder, an encoded slash, and sixteen characters that belong to
  // no project. They must get the same 404, so the answer does not tell a malformed id from an
  // unknown one.
  for (const std::string id : {"0123456789abcde", "..", "a%2Fb", "0123456789abcdef"}) {
    // The error shows the id decoded. The request still has to match its route, so %2F may not
    // split the path into another segment before matching.
    const std::string decoded = id == "a%2Fb" ? "a/b" : id;
    for (const auto& tail : tails) {
      const Answer answer = ask("GET", "/projects/" + id + tail);
      EXPECT_EQ(answer.status, 404) << id << tail;
      EXPECT_EQ(answer.json(), Json({{"detail", "no project " + decoded}})) << id << tail;
    }
  }
  EXPECT_EQ(ask("POST", "/projects/" + std::string(15, 'a') + "/items/rename", R"({"key": "k", "name": "b"})").status,
            404);
}

TEST_F(ItemRoutes, AProjectThatNeverRanAnswersEmptyAndMakesNoFolder) {
  // The asked offset of 50 comes back as 0 when nothing matches.
  const Answer listed = ask("GET", url("/items?offset=50"));
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json(), Json::parse(R"({"items": [], "matched": 0, "offset": 0, "latest_seq": 0, "counts":
      {"total": 0, "done": 0, "failed": 0, "filtered": 0, "pending": 0, "active": 0, "cancelled": 0,
       "failed_outside": 0}})"));
  struct Case {
    std::string method, tail, body;
    int status;
    Json answer;
  };
  // Marking and discarding succeed with counts of zero, since there is nothing to change. A
  // request that needs one particular file fails: 409 for the rename, 404 for the others.
  const Case cases[] = {
      {"GET", "/items/locate?key=k", "", 404, Json{{"detail", "no such item"}}},
      {"GET", "/items/meta?item=k", "", 200, Json::parse(R"({"fields": {}, "dropped": 0})")},
      {"PATCH", "/items", R"({"keys": ["k"], "seen": true})", 200, Json{{"marked", 0}}},
      {"POST", "/items/discard", R"({"keys": ["k"]})", 200,
       Json::parse(R"({"discarded": 0, "files_removed": 0, "files_kept": 0})")},
      {"POST", "/items/rename", R"({"key": "k", "name": "b.jpg"})", 409,
       Json{{"detail", "this item has no file to rename"}}},
      {"GET", "/file?key=k", "", 404, Json{{"detail", "no file for this item"}}},
      {"GET", "/file/where?key=k", "", 404, Json{{"detail", "no file for this item"}}},
      {"GET", "/thumb?item=k", "", 404, Json{{"detail", "no file for this item"}}},
      {"POST", "/cover", R"({"key": "k"})", 404, Json{{"detail", "no file for this item"}}},
      {"GET", "/cover", "", 404, Json{{"detail", "this project has no cover"}}},
      {"GET", "/journal", "", 200, Json{{"entries", Json::array()}}},
  };
  for (const auto& c : cases) {
    const Answer answer = ask(c.method, url(c.tail), c.body);
    EXPECT_EQ(answer.status, c.status) << c.tail;
    EXPECT_EQ(answer.json(), c.answer) << c.tail;
  }
  // Checked after the writing requests as well as the reading ones: opening a database just to
  // find it empty would already have made the folder.
  EXPECT_FALSE(fs::exists(project_dir()));
  EXPECT_TRUE(heard().empty());
}

TEST_F(ItemRoutes, ARecordedPathIsHeldInsideTheDestination) {
  // The temporary folder may itself be reached through a link, so the expected paths are built
  // from the resolved one.
  const fs::path d = fs::canonical(destination);
  // A link whose name lies inside the destination while its target lies outside. Comparing path
  // text alone would let "out/x" through.
  fs::create_symlink(fx.root(), destination / "out");
  const auto found = fx.repo().get(project);
  // An absolute path counts when it lies under the destination. A path with ".." is refused even
  // where it would end up inside, as "a/../b.jpg" does. The files need not exist, and the last
  // case passes its length so the zero byte stays in the string.
  const std::pair<std::string, std::optional<fs::path>> cases[] = {
      {"a/b.jpg", d / "a" / "b.jpg"},
      {(d / "a" / "b.jpg").string(), d / "a" / "b.jpg"},
      {d.string(), d},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"a/../b.jpg", std::nullopt},
      {"../x", std::nullopt},
      {".", std::nullopt},
      {(d / ".." / "e").string(), std::nullopt},
      {"/e/x", std::nullopt},
      {"C:\\x", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"out/x", std::nullopt},
      {(d / "out" / "x").string(), std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [stored, expected] : cases) EXPECT_EQ(inside_destination(found, stored), expected) << stored;
}

// ---- listing ---------------------------------------------------------------------------------

TEST_F(ItemRoutes, ListingPagesCountsAndTellsWhichFilesAreGone) {
  write_text(destination / "a.jpg", "a");
  write_text(destination / "sub" / "b.png", "b");
  // A folder with a file's name: something exists at the path, yet there is no file to open, so
  // the row must count as missing.
  fs::create_directories(destination / "folder.jpg");
  // This file does exist, but outside the destination. Its row says missing too, so the listing
  // gives nothing away about files elsewhere.
  write_text(fx.root() / "outside.jpg", "o");
  land("a", "a.jpg", Json{{"meta", {{"width", 3}, {"title", "A"}}}});
  land("b", "sub/b.png");
  land("gone", "gone.jpg");
  land("dir", "folder.jpg");
  land("out", "../outside.jpg");
  pending("p");

  const Answer listed = ask("GET", url("/items"));
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json page = listed.json();
  std::vector<std::string> keys;
  std::map<std::string, bool> missing;
  for (const auto& row : page["items"]) {
    keys.push_back(row["key"]);
    missing[row["key"]] = row["missing"];
    std::vector<std::string> names;
    for (const auto& [name, value] : row.items()) names.push_back(name);
    // The order of the fields is part of the answer, with the key leading and the disk check
    // closing the row.
    EXPECT_EQ(names.front(), "key");
    EXPECT_EQ(names.back(), "missing");
  }
  // By default the rows come in the order they landed, and the item still arriving is left out.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "gone", "dir", "out"}));
  EXPECT_EQ(missing, (std::map<std::string, bool>{{"a", false}, {"b", false}, {"gone", true}, {"dir", true},
                                                  {"out", true}}));
  // Five rows match the default listing, while the counts cover the whole project: the pending
  // item makes the total six and is the one active.
  EXPECT_EQ(page["matched"], 5);
  EXPECT_EQ(page["counts"]["total"], 6);
  EXPECT_EQ(page["counts"]["active"], 1);
  const auto latest = page["latest_seq"].get<std::int64_t>();
  EXPECT_GT(latest, 0);
  std::vector<std::string> order;
  for (auto it = page.begin(); it != page.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"items", "matched", "offset", "latest_seq", "counts"}));

  // A pending row is not looked for on disk; a file put back is there again.
  const Answer waiting = ask("GET", url("/items?state=active"));
  EXPECT_EQ(waiting.json()["items"][0]["missing"], false);
  write_text(destination / "gone.jpg", "g");
  // The disk is looked at on each request, so no record has to change for a file to count as
  // present again.
  EXPECT_EQ(ask("GET", url("/items?search=gone")).json()["items"][0]["missing"], false);

  // Numbers out of range are drawn in, not refused: a limit of 0 acts as 1, and an offset of -5 as
  // 0.
  EXPECT_EQ(ask("GET", url("/items?limit=0")).json()["items"].size(), 1u);
  EXPECT_EQ(ask("GET", url("/items?offset=-5")).json()["offset"], 0);
  const Json past = ask("GET", url("/items?offset=10")).json();
  // A page past the end is empty, yet the number of matches stays five, so a client can find its
  // way back.
  EXPECT_TRUE(past["items"].empty());
  EXPECT_EQ(past["matched"], 5);
  // Asking for changes since the latest number gives nothing: the bound itself is left out.
  EXPECT_TRUE(ask("GET", url("/items?since=" + std::to_string(latest))).json()["items"].empty());
  // With since, rows come in the order of change and the sort asked for gives way. By name
  // descending a.jpg would not come first; as the earliest change it does.
  EXPECT_EQ(ask("GET", url("/items?since=0&order=name&dir=desc")).json()["items"][0]["key"], "a");

  // A row number means what the listing with the same filters shows there.
  const Json by_name = ask("GET", url("/items?order=name&dir=desc")).json();
  for (std::size_t i = 0; i < by_name["items"].size(); ++i) {
    const std::string key = by_name["items"][i]["key"];
    EXPECT_EQ(ask("GET", url("/items/locate?order=name&dir=desc&key=" + key)).json(), Json({{"index", i}}));
  }
  // The pending item has no row in the default listing, so it can't be located there. With
  // state=active it is the sole row, at index 0.
  EXPECT_EQ(ask("GET", url("/items/locate?key=p")).json(), Json({{"detail", "no such item"}}));
  EXPECT_EQ(ask("GET", url("/items/locate?key=p&state=active")).json(), Json({{"index", 0}}));

  EXPECT_EQ(ask("GET", url("/items/meta?item=a")).json(),
            Json::parse(R"({"fields": {"width": 3, "title": "A"}, "dropped": 0})"));
  // An item without metadata answers with empty fields and no error.
  EXPECT_EQ(ask("GET", url("/items/meta?item=b")).json(), Json::parse(R"({"fields": {}, "dropped": 0})"));

  // Text for a number, a fraction for a whole one, an unknown truth value and a missing key: such
  // requests are refused with 422, not filled in with defaults.
  for (const std::string bad : {"/items?since=x", "/items?limit=1.5", "/items?unseen=maybe", "/items/locate"})
    EXPECT_EQ(ask("GET", url(bad)).status, 422) << bad;
}

// ---- marking and discarding -----------------------------------------------------------------

TEST_F(ItemRoutes, MarkingRefusesBadBodiesAndPublishesWhatChanged) {
  land("a", "a.jpg");
  land("b", "b.jpg");
  pending("p");
  struct Case {
    std::string body;
    std::string detail;
  };
  // Exactly one of a key list and scope=all must be given, and a null keys counts as not given.
  // Likewise a null seen or favorite sets nothing, so a body with just those is refused.
  const Case refused[] = {
      {R"({"scope": "all", "keys": [], "seen": true})", "give either keys or scope=all, not both"},
      {R"({"seen": true})", "give either keys or scope=all, not both"},
      {R"({"keys": null, "scope": "everything", "seen": true})", "give either keys or scope=all, not both"},
      {R"({"keys": "a", "seen": true})", "keys must be a list"},
      {R"({"keys": ["a", 1], "seen": true})", "keys must be a list of text"},
      {R"({"keys": ["a"], "seen": null, "favorite": null})", "nothing to set: give seen or favorite"},
      {R"({"keys": ["a"]})", "nothing to set: give seen or favorite"},
  };
  for (const auto& c : refused) {
    const Answer answer = ask("PATCH", url("/items"), c.body);
    EXPECT_EQ(answer.status, 400) << c.body;
    EXPECT_EQ(answer.json(), Json({{"detail", c.detail}})) << c.body;
  }
  EXPECT_TRUE(heard().empty());

  // An empty list is a valid request that marks nothing. It must not announce a change either.
  EXPECT_EQ(ask("PATCH", url("/items"), R"({"keys": [], "seen": true})").json(), Json({{"marked", 0}}));
  EXPECT_TRUE(heard().empty());

  // The word "yes" counts as true. The unknown key adds nothing to the count of one, but the event
  // repeats the keys as they were asked for.
  EXPECT_EQ(ask("PATCH", url("/items"), R"({"keys": ["a", "nobody"], "favorite": "yes"})").json(),
            Json({{"marked", 1}}));
  auto told = heard();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, "items.marked");
  // Compared as text, so the order of the fields in the event is held as well as their values.
  EXPECT_EQ(told[0].second.dump(), Json::parse(R"({"project_id": ")" + project +
                                                R"(", "everything": false, "keys": ["a", "nobody"],
                                                "seen": null, "favorite": true})")
                                       .dump());
  EXPECT_EQ(ask("GET", url("/items?favorite=true")).json()["matched"], 1);

  // With scope=all the pending item is marked too, which makes three. The event then says
  // everything and leaves the keys null.
  EXPECT_EQ(ask("PATCH", url("/items"), R"({"keys": null, "scope": "all", "seen": 1})").json(), Json({{"marked", 3}}));
  told = heard();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].second["keys"], nullptr);
  EXPECT_EQ(told[0].second["everything"], true);
  EXPECT_EQ(ask("GET", url("/items?unseen=true")).json()["matched"], 0);
  // Zero takes the mark back, so one item is unseen again.
  EXPECT_EQ(ask("PATCH", url("/items"), R"({"keys": ["a"], "seen": 0})").json(), Json({{"marked", 1}}));
  EXPECT_EQ(ask("GET", url("/items?unseen=true")).json()["matched"], 1);
}

TEST_F(ItemRoutes, DiscardingRemovesFilesKeepsRecordsAndWritesTheJournal) {
  write_text(destination / "sub" / "a.jpg", "a");
  write_text(destination / "keep.txt", "stranger");
  land("a", "sub/a.jpg");
  land("gone", "gone.jpg");
  land("c", "c.jpg");
  write_text(destination / "c.jpg", "c");
  // Unlike marking, discarding refuses an empty list. The key that is itself a list passes the
  // check for a non-empty list and fails the one for text.
  for (const auto& [body, detail] : std::vector<std::pair<std::string, std::string>>{
           {"{}", "keys must be a non-empty list"},
           {R"({"keys": "a"})", "keys must be a non-empty list"},
           {R"({"keys": []})", "keys must be a non-empty list"},
           {R"({"keys": [["a"]]})", "keys must be a list of text"}}) {
    const Answer answer = ask("POST", url("/items/discard"), body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.json(), Json({{"detail", detail}})) << body;
  }

  // Two of the three keys have records, so two are discarded. One file is removed, as gone.jpg was
  // not on disk; a file already absent counts neither as removed nor as kept.
  const Answer thrown = ask("POST", url("/items/discard"), R"({"keys": ["a", "gone", "nobody"]})");
  ASSERT_EQ(thrown.status, 200) << thrown.body;
  EXPECT_EQ(thrown.json().dump(), R"({"discarded":2,"files_removed":1,"files_kept":0})");
  // The folder that held the last discarded file goes with it. The destination stays, and so does
  // a file in it that no record names.
  EXPECT_FALSE(fs::exists(destination / "sub"));
  EXPECT_TRUE(fs::exists(destination / "keep.txt"));
  EXPECT_EQ(fx.repo().get(project).files_count(), 1);
  auto told = heard();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, "items.gone");
  // The count tells what was discarded, while the keys are those asked for, the unknown one
  // included.
  EXPECT_EQ(told[0].second.dump(),
            Json::parse(R"({"project_id": ")" + project + R"(", "count": 2, "keys": ["a", "gone", "nobody"]})").dump());
  EXPECT_EQ(ask("GET", url("/items")).json()["matched"], 1);
  // Discarding changes the state of a record and does not delete it, so both items can still be
  // listed by that state.
  EXPECT_EQ(ask("GET", url("/items?state=discarded")).json()["matched"], 2);

  // Past the cap the event carries only the count.
  std::vector<std::string> many(100, "nobody");
  // This makes 101 keys, which is past the cap. The hundred copies of an unknown key add nothing,
  // so one item is discarded.
  many.push_back("c");
  const Answer lots = ask("POST", url("/items/discard"), Json{{"keys", many}}.dump());
  EXPECT_EQ(lots.json()["discarded"], 1);
  told = heard();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].second["keys"], nullptr);
  EXPECT_EQ(told[0].second["count"], 1);

  // Nothing of the plugin's: no event, yet a journal line.
  EXPECT_EQ(ask("POST", url("/items/discard"), R"({"keys": ["nobody"]})").json()["discarded"], 0);
  EXPECT_TRUE(heard().empty());

  const Json english = ask("GET", url("/journal")).json();
  // Three discards were carried out, the one without effect included. The four refused bodies left
  // no line.
  ASSERT_EQ(english["entries"].size(), 3u);
  // The newest line comes first, so the discard of nothing is at index 0 and the first one at
  // index 2.
  EXPECT_EQ(english["entries"][0]["text"], "Files thrown away. Removed: 0, of them from disk: 0");
  EXPECT_EQ(english["entries"][2]["text"], "Files thrown away. Removed: 2, of them from disk: 1");
  EXPECT_EQ(english["entries"][2]["key"], "items.discarded");
  EXPECT_EQ(english["entries"][2]["category"], "core");
  // The language is chosen when the journal is read: this is the same line that read in English
  // above.
  const Json ukrainian = ask("GET", url("/journal?locale=uk&limit=1")).json();
  ASSERT_EQ(ukrainian["entries"].size(), 1u);
  EXPECT_EQ(ukrainian["entries"][0]["text"], "Файли викинуто. Вилучено: 0, з них із диска: 0");
  // Here a limit of 0 means no lines, unlike in the item listing, where it acts as 1. A negative
  // limit gives all three.
  EXPECT_TRUE(ask("GET", url("/journal?limit=0")).json()["entries"].empty());
  EXPECT_EQ(ask("GET", url("/journal?limit=-1&category=core")).json()["entries"].size(), 3u);
  EXPECT_TRUE(ask("GET", url("/journal?category=other")).json()["entries"].empty());
  EXPECT_EQ(ask("GET", url("/journal?limit=x")).status, 422);
}

// ---- rename --------------------------------------------------------------------------------

TEST_F(ItemRoutes, RenameRefusesBadNamesAndNeverOverwrites) {
  write_text(destination / "pics" / "a.txt", "mine");
  write_text(destination / "pics" / "b.jpg", "neighbour");
  land("a", "pics/a.txt");
  land("b", "pics/b.jpg");
  pending("p");
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  // A name that is wrong in itself gets 400; a good name that can't be applied to this item gets
  // 409. Backslashes and device names are refused although Linux would take them. The zero byte
  // needs its explicit length, and the message shows it in readable form.
  const Case cases[] = {
      {Json{{"key", "a"}, {"name", "x/y"}}, 400,
       "a file name cannot contain a path separator \u2014 renaming does not move files"},
      {Json{{"key", "a"}, {"name", "x\\y"}}, 400,
       "a file name cannot contain a path separator \u2014 renaming does not move files"},
      {Json{{"key", "a"}, {"name", ".."}}, 400, "a file name cannot be '.' or '..'"},
      {Json{{"key", "a"}, {"name", std::string("x\0y", 3)}}, 400, "a file name cannot contain '\\x00'"},
      {Json{{"key", "a"}, {"name", "  "}}, 400, "a file name cannot be empty"},
      {Json{{"key", "a"}, {"name", "con.txt"}}, 400, "'con.txt' is a name Windows reserves for a device"},
      {Json{{"key", ""}, {"name", "c.jpg"}}, 400, "give a key and a name"},
      {Json{{"key", "a"}}, 400, "give a key and a name"},
      {Json{{"key", "a"}, {"name", 5}}, 400, "give a key and a name"},
      {Json{{"key", 5}, {"name", "c.jpg"}}, 400, "give a key and a name"},
      {Json{{"key", "nobody"}, {"name", "c.jpg"}}, 409, "this item has no file to rename"},
      {Json{{"key", "p"}, {"name", "c.jpg"}}, 409, "this item has no file to rename"},
      {Json{{"key", "a"}, {"name", "b.jpg"}}, 409, "a file with that name is already there"},
  };
  for (const auto& c : cases) {
    const Answer answer = ask("POST", url("/items/rename"), c.body.dump());
    EXPECT_EQ(answer.status, c.status) << c.body.dump();
    EXPECT_EQ(answer.json(), Json({{"detail", c.detail}})) << c.body.dump();
  }
  // Both files as they were, nothing announced.
  EXPECT_EQ(read_text(destination / "pics" / "a.txt"), "mine");
  EXPECT_EQ(read_text(destination / "pics" / "b.jpg"), "neighbour");
  EXPECT_TRUE(heard().empty());

  // The spaces around the name are dropped, and the file stays in its folder: "pics/a.txt" becomes
  // "pics/c.jpg".
  const Answer renamed = ask("POST", url("/items/rename"), R"({"key": "a", "name": "  c.jpg "})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json().dump(), R"({"key":"a","path":"pics/c.jpg"})");
  EXPECT_EQ(read_text(destination / "pics" / "c.jpg"), "mine");
  EXPECT_FALSE(fs::exists(destination / "pics" / "a.txt"));
  // Its kind follows the new name.
  EXPECT_EQ(ask("GET", url("/items/locate?key=a&category=picture")).json(), Json({{"index", 0}}));
  auto told = heard();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, "items.renamed");
  EXPECT_EQ(told[0].second.dump(), Json::parse(R"({"project_id": ")" + project +
                                                R"(", "key": "a", "path": "pics/c.jpg"})")
                                       .dump());
  // The same name again is no conflict.
  EXPECT_EQ(ask("POST", url("/items/rename"), R"({"key": "a", "name": "c.jpg"})").status, 200);
  EXPECT_EQ(read_text(destination / "pics" / "c.jpg"), "mine");

  // A file that landed under the wanted name after the check stays.
  land("top", "top.jpg");
  write_text(destination / "top.jpg", "top");
  // No record names late.jpg, so the conflict can be seen on the disk alone and not in the
  // registry.
  write_text(destination / "late.jpg", "landed meanwhile");
  const Answer raced = ask("POST", url("/items/rename"), R"({"key": "top", "name": "late.jpg"})");
  EXPECT_EQ(raced.status, 409);
  EXPECT_EQ(read_text(destination / "late.jpg"), "landed meanwhile");
  // The refused rename must leave its source in place as well, with both files holding their own
  // bytes.
  EXPECT_EQ(read_text(destination / "top.jpg"), "top");
}

// ---- downloaded files --------------------------------------------------------------------------

TEST_F(ItemRoutes, FilesAreServedWithSafeHeadersRangesAndRevalidation) {
  // Twenty bytes with no two alike, so a range that is off by one shows in the body.
  write_text(destination / "p.jpg", "0123456789abcdefghij");
  write_text(destination / "page.html", "<script>alert(1)</script>");
  write_text(destination / "v.svg", "<svg/>");
  write_text(destination / "blob.qqq", "?");
  land("p", "p.jpg");
  land("page", "page.html");
  land("svg", "v.svg");
  land("blob", "blob.qqq");
  // An absolute path inside the destination, naming the same file as "p"; it must be served the
  // same way.
  land("abs", (destination / "p.jpg").string());

  const Answer whole = ask("GET", url("/file?key=p"));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, "0123456789abcdefghij");
  EXPECT_EQ(whole.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(whole.header("X-Content-Type-Options"), "nosniff");
  // The files come from elsewhere, so the browser is told not to guess their type and to open them
  // in a sandbox that runs no scripts.
  EXPECT_EQ(whole.header("Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_EQ(whole.header("Content-Disposition"), "inline; filename=\"p.jpg\"; filename*=UTF-8''p.jpg");
  EXPECT_EQ(whole.header("Accept-Ranges"), "bytes");
  const std::string etag = whole.header("ETag");
  // The tag is reused in the cases below, where a missing one would make them compare nonsense.
  ASSERT_NE(etag, "<none>");
  // HTML and SVG can carry scripts, so they are offered as downloads and not shown in place.
  // "attachment;" is eleven characters long, hence the cut.
  EXPECT_EQ(ask("GET", url("/file?key=page")).header("Content-Disposition").substr(0, 11), "attachment;");
  EXPECT_EQ(ask("GET", url("/file?key=svg")).header("Content-Disposition").substr(0, 11), "attachment;");
  const Answer blob = ask("GET", url("/file?key=blob"));
  EXPECT_EQ(blob.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(blob.header("Content-Disposition").substr(0, 11), "attachment;");
  EXPECT_EQ(ask("GET", url("/file?key=abs")).body, whole.body);

  struct Case {
    HeaderList headers;
    int status;
    std::string body;
  };
  // Both ends of a range count, so 0-9 is ten bytes, and -3 means the last three. A tag in
  // If-Range that does not match drops the range and sends the whole file. A match in
  // If-None-Match wins over a range, and its list may have empty entries. A weak tag, a star and
  // an empty value match nothing here.
  const Case cases[] = {
      {{{"Range", "bytes=0-9"}}, 206, "0123456789"},
      {{{"Range", "bytes=-3"}}, 206, "hij"},
      {{{"Range", "bytes=100-"}}, 416, "Range Not Satisfiable"},
      {{{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}}, 200, "0123456789abcdefghij"},
      {{{"Range", "bytes=0-1"}, {"If-Range", etag}}, 206, "01"},
      {{{"If-None-Match", etag}}, 304, ""},
      {{{"If-None-Match", etag}, {"Range", "bytes=0-1"}}, 304, ""},
      {{{"If-None-Match", " \"a\",, " + etag + " ,"}}, 304, ""},
      {{{"If-None-Match", "\"a\", \"b\""}}, 200, "0123456789abcdefghij"},
      {{{"If-None-Match", "W/" + etag}}, 200, "0123456789abcdefghij"},
      {{{"If-None-Match", "*"}}, 200, "0123456789abcdefghij"},
      {{{"If-None-Match", ""}}, 200, "0123456789abcdefghij"},
  };
  for (const auto& c : cases) {
    const Answer answer = ask("GET", url("/file?key=p"), {}, c.headers);
    // The last header's value names the case in a failure; in the mixed cases that is the second
    // header.
    EXPECT_EQ(answer.status, c.status) << c.headers.back().second;
    EXPECT_EQ(answer.body, c.body) << c.headers.back().second;
  }
  const Answer ranged = ask("GET", url("/file?key=p"), {}, {{"Range", "bytes=2-4"}});
  EXPECT_EQ(ranged.header("Content-Range"), "bytes 2-4/20");
  // With no part to send, the header gives just the full size, so a client can ask again within
  // it.
  EXPECT_EQ(ask("GET", url("/file?key=p"), {}, {{"Range", "bytes=100-"}}).header("Content-Range"), "bytes */20");
  const Answer unchanged = ask("GET", url("/file?key=p"), {}, {{"If-None-Match", etag}});
  const auto names = unchanged.names();
  // Needed before the first five names are copied, since a shorter list would be read past its
  // end.
  ASSERT_GE(names.size(), 5u);
  // The 304 repeats the headers that govern how the file is shown, in this order, so a cached copy
  // keeps the same restrictions.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
            (std::vector<std::string>{"ETag", "X-Content-Type-Options", "Content-Security-Policy",
                                      "Content-Disposition", "Accept-Ranges"}));

  // Written again, the file has another tag.
  write_text(destination / "p.jpg", "new bytes, another size");
  // The new content differs in length too, 23 bytes against 20, so the case does not hang on two
  // writes getting different times.
  EXPECT_EQ(ask("GET", url("/file?key=p"), {}, {{"If-None-Match", etag}}).status, 200);

  const Answer where = ask("GET", url("/file/where?key=p"));
  EXPECT_EQ(where.json(), Json({{"path", fs::canonical(destination / "p.jpg").string()}}));
}

TEST_F(ItemRoutes, OnlyARegularFileInsideTheDestinationIsServed) {
  // A real file next to the destination. The paths below that lead to it would succeed if the
  // check were left out.
  write_text(fx.root() / "secret.txt", "secret");
  fs::create_directories(destination / "folder.jpg");
  fs::create_symlink(fx.root() / "secret.txt", destination / "link.txt");
  fs::create_directories(destination / "sub");
  // A link to a folder in the middle of a path: "sub/up/secret.txt" has no ".." in it and still
  // leaves the destination.
  fs::create_symlink(fx.root(), destination / "sub" / "up");
  ::mkfifo((destination / "pipe.jpg").c_str(), 0600);
  // Opening a named pipe for reading can block until someone writes. An answer for "pipe"
  // therefore also shows that the request did not hang on it.
  land("dotdot", "../secret.txt");
  land("inner", "sub/../../secret.txt");
  land("absolute", (fx.root() / "secret.txt").string());
  land("link", "link.txt");
  land("through", "sub/up/secret.txt");
  land("folder", "folder.jpg");
  land("missing", "missing.jpg");
  land("pipe", "pipe.jpg");
  land("windows", "C:\\secret.txt");
  land("blank", " ");
  pending("p");
  for (const std::string key : {"dotdot", "inner", "absolute", "link", "through", "folder", "missing", "pipe",
                                "windows", "blank", "p", "nobody"}) {
    // The three routes must agree, with one text for each reason. A file that exists outside thus
    // looks the same as one that does not exist.
    for (const std::string tail : {"/file?key=", "/file/where?key=", "/thumb?item="}) {
      const Answer answer = ask("GET", url(tail + key));
      EXPECT_EQ(answer.status, 404) << tail << key;
      EXPECT_EQ(answer.json(), Json({{"detail", "no file for this item"}})) << tail << key;
    }
  }
}

// ---- thumbnails ------------------------------------------------------------------------------

TEST_F(ItemRoutes, ThumbnailsAreMadeInTheRequestThenServedFromTheCacheWithTheirTag) {
  write_png(destination / "a.png");
  // A picture by its name but not by its bytes, so it passes the check of the kind and fails in
  // the decoding.
  write_text(destination / "fake.jpg", "not a picture");
  write_text(destination / "notes.txt", "text");
  write_text(destination / "clip.mp4", "video");
  land("a", "a.png");
  land("fake", "fake.jpg");
  land("notes", "notes.txt");
  land("clip", "clip.mp4");

  const Answer made = ask("GET", url("/thumb?item=a"));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.header("Content-Type"), "image/webp");
  EXPECT_EQ(made.header("Cache-Control"), "private, max-age=300");
  EXPECT_EQ(made.header("X-Content-Type-Options"), "nosniff");
  // The picture made within the request carries no tag; the tag comes with the answers served from
  // the cache.
  EXPECT_EQ(made.header("ETag"), "<none>");
  // A WebP file starts with "RIFF" and a four-byte size, so its own name stands at offset 8.
  EXPECT_EQ(made.body.substr(8, 4), "WEBP");

  std::string thumb_at;
  // Set by the handler attached to the queue in the fixture, which shows that the outcome reached
  // the registry.
  with_registry([&](ks_core::run::ProjectRegistry& r) { thumb_at = *r.thumb_state("a")->thumb_at; });
  const Answer cached = ask("GET", url("/thumb?item=a"));
  ASSERT_EQ(cached.status, 200);
  // The recorded time in quotes serves as the tag, so a picture recorded at another time gets
  // another tag.
  EXPECT_EQ(cached.header("ETag"), "\"" + thumb_at + "\"");
  EXPECT_EQ(cached.body, made.body);
  const Answer unchanged = ask("GET", url("/thumb?item=a"), {}, {{"If-None-Match", "\"x\", \"" + thumb_at + "\""}});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.empty());
  EXPECT_EQ(unchanged.names(), (std::vector<std::string>{"ETag", "Cache-Control", "X-Content-Type-Options"}));
  // A fresh picture is served although its file is gone.
  fs::remove(destination / "a.png");
  EXPECT_EQ(ask("GET", url("/thumb?item=a")).status, 200);

  struct Case {
    std::string key;
    int status;
    std::string detail;
  };
  // The first request for "fake" has to try the file, the second is answered from the recorded
  // refusal. The notes fail by their kind, and so does the clip, because the fixture offers no
  // video tools.
  const Case refused[] = {
      {"fake", 422, "this file has no picture in it"},
      {"fake", 422, "this file has no picture in it"},  // at once, from the record
      {"notes", 404, "no thumbnail for this kind of file"},
      {"clip", 404, "no thumbnail for this kind of file"},
  };
  for (const auto& c : refused) {
    const Answer answer = ask("GET", url("/thumb?item=" + c.key));
    EXPECT_EQ(answer.status, c.status) << c.key;
    EXPECT_EQ(answer.json(), Json({{"detail", c.detail}})) << c.key;
  }
  with_registry([&](ks_core::run::ProjectRegistry& r) { EXPECT_TRUE(r.thumb_state("fake")->refused()); });
}

TEST_F(ItemRoutes, AThumbnailOverItsBudgetIsHandedToTheQueue) {
  // With no time to wait, the request must hand the picture over at once, however small it is.
  mount(0.0);
  write_png(destination / "a.png", 200, 150);
  land("a", "a.png");
  const Answer later = ask("GET", url("/thumb?item=a"));
  EXPECT_EQ(later.status, 202);
  EXPECT_EQ(later.header("Retry-After"), "2");
  EXPECT_TRUE(later.body.empty());
  // The work goes on after the 202. Draining turns the loop until the queue is done, where a fixed
  // sleep would be a guess.
  run([this]() -> asio::awaitable<void> { co_await queue->drain(); });
  const Answer cached = ask("GET", url("/thumb?item=a"));
  EXPECT_EQ(cached.status, 200);
  // The tag shows that the picture came from the cache and was not made in this second request.
  EXPECT_NE(cached.header("ETag"), "<none>");
}

TEST_F(ItemRoutes, AThumbnailThatCannotBeStoredIsAnErrorNotALaterAsk) {
  write_png(destination / "a.png");
  land("a", "a.png");
  // A cache a newer version of the core wrote: this one cannot write to it.
  const fs::path project_dir = fx.paths().project_dir(project);
  fs::create_directories(project_dir);
  {
    // The block closes this connection before the request opens the same file. SQLite stores
    // user_version in the file itself, so the number is there for the next one to read.
    SQLite::Database cache((project_dir / std::string(thumbs::THUMBS_DB_NAME)).string(),
                           SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    cache.exec("PRAGMA user_version = 999");
  }
  const auto asked = std::chrono::steady_clock::now();
  const Answer answer = ask("GET", url("/thumb?item=a"));
  // A picture that can't be stored would fail again on each retry, so a 202 here would have the
  // client asking without end.
  EXPECT_EQ(answer.status, 500) << answer.body;
  // Well inside the budget of a minute this fixture gives.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
}

// ---- cover, seen mark ---------------------------------------------------------------------------

TEST_F(ItemRoutes, ACoverComesFromTheFileOrItsThumbnailAndIsServed) {
  write_png(destination / "a.png", 64, 48);
  write_text(destination / "clip.mp4", "no picture here");
  land("a", "a.png");
  land("clip", "clip.mp4");
  pending("p");

  // No key, an item without a file, a null key and an unknown one are told the same thing.
  for (const std::string body : {"{}", R"({"key": "p"})", R"({"key": null})", R"({"key": "nobody"})"}) {
    const Answer answer = ask("POST", url("/cover"), body);
    EXPECT_EQ(answer.status, 404) << body;
    EXPECT_EQ(answer.json(), Json({{"detail", "no file for this item"}})) << body;
  }
  const Answer none = ask("POST", url("/cover"), R"({"key": "clip"})");
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.json(), Json({{"detail", "this file has no picture in it"}}));
  // The failed attempt must leave no cover behind and announce nothing.
  EXPECT_FALSE(thumbs::cover::has_cover(project_dir()));
  EXPECT_TRUE(heard().empty());

  const Answer chosen = ask("POST", url("/cover?locale=uk"), R"({"key": "a"})");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.json()["id"], project);
  // The answer is the whole project as it now stands, so a client can show the new cover without
  // asking again.
  EXPECT_EQ(chosen.json()["has_cover"], true);
  EXPECT_TRUE(chosen.json()["cover_at"].is_string());
  EXPECT_EQ(chosen.json()["run"], nullptr);
  auto told = heard();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].first, "project.changed");
  EXPECT_EQ(told[0].second, Json({{"project_id", project}, {"what", "updated"}}));

  const Answer served = ask("GET", url("/cover"));
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.header("Content-Type"), "image/webp");
  EXPECT_EQ(served.header("Cache-Control"), "private, max-age=300");
  EXPECT_EQ(served.header("X-Content-Type-Options"), "nosniff");
  // The bytes served are those of the cover's own file in the project folder.
  EXPECT_EQ(served.body, read_text(thumbs::cover::cover_path(project_dir())));

  // A video's cached frame stands in for its bytes.
  const std::string before = served.body;
  const std::string picture = read_text(destination / "a.png");
  // Puts a picture in the cache under the clip's key, as if a frame had been taken from it. The
  // same request that got 422 above now succeeds, though the clip's own bytes are unchanged.
  queue->store().write(project_dir(), "clip", picture);
  ASSERT_EQ(ask("POST", url("/cover"), R"({"key": "clip"})").status, 200);
  EXPECT_NE(ask("GET", url("/cover")).body, "");
}

TEST_F(ItemRoutes, MarkingSeenAnnouncesOnlyAChange) {
  // Drops what the set-up had announced, so the list below holds this case's changes alone.
  fx.told.clear();
  const Answer first = ask("POST", url("/seen"));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["seen"], true);
  EXPECT_EQ(first.json()["run"], nullptr);
  const Answer second = ask("POST", url("/seen"));
  // The second request still answers in full, with the same project.
  EXPECT_EQ(second.json(), first.json());
  // One entry after two requests: marking a project that is already seen is no change.
  EXPECT_EQ(fx.told, (std::vector<std::pair<std::string, std::string>>{{project, "updated"}}));
}

}  // namespace
