// The catalogue updater against a stand-in catalogue service on 127.0.0.1
// (the scripted server's /tree route serving a folder the test fills), a
// real catalogue folder, keys made at run time and the stand-in tool caller.
#include "ks_core/catalog/updater.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "log_capture.hpp"
#include "service_fakes.hpp"
#include "support/test_keys.hpp"
#include "support/served_suite.hpp"
#include "temp_folder.hpp"
#include "support/run_loop.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ks_core::catalog;
using ks_sdk::Json;

std::string sha_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  char two[3];
  for (unsigned char b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

const ks_test::TestKey& signer() {
  static const ks_test::TestKey key = ks_test::TestKey::rsa(2048);
  return key;
}

// One entry with its files' bytes.
struct Recipe {
  std::string plugin = "gallery";
  std::string entry = "1";
  std::int64_t version = 1;
  std::string requires_ = "6.0.0";
  std::map<std::string, std::string> files = {{"gallery.json", "{\"v\": 1}"}};

  Json raw() const {
    Json out = {{"plugin", plugin}, {"entry", entry}, {"version", version}, {"level", "ours"},
                {"requires", requires_}, {"id", "gallery"}};
    Json listed = Json::object();
    for (const auto& [name, bytes] : files) listed[name] = sha_hex(bytes);
    out["files"] = listed;
    return out;
  }
};

std::string envelope_of(std::int64_t number, const std::vector<Recipe>& recipes) {
  Json entries = Json::array();
  for (const auto& recipe : recipes) entries.push_back(recipe.raw());
  const Json index = {{"format", 1}, {"number", number}, {"published", "today"}, {"entries", entries}};
  return ks_test::envelope(index.dump(), signer());
}

class CatalogUpdaterTest : public ks_test::ServedSuite {
 protected:
  CatalogUpdaterTest() { caller.outcome.structured = Json{{"ok", true}}; }

  // Publishes an index and the files of its recipes on the stand-in service.
  void publish(std::int64_t number, const std::vector<Recipe>& recipes) {
    write(service / "index.json", envelope_of(number, recipes));
    for (const auto& recipe : recipes)
      for (const auto& [name, bytes] : recipe.files) write(service / catalogue_file(recipe.entry, sha_hex(bytes)), bytes);
  }

  std::unique_ptr<Updater> make(std::string base = {}, std::optional<fs::path> snapshot = std::nullopt) {
    UpdaterOptions options;
    options.loop = io_.get_executor();
    options.keys = {KeyText{"test key", signer().pem()}};
    options.enabled = [this] { return switch_on; };
    options.version = "6.1.0";
    options.check = plugin_check([this] { return &caller; });
    options.base_url = base.empty() ? server_->url("/tree" + service.string()) : base;
    options.clock = &clock;
    options.now = [this] { return now; };
    options.snapshot = std::move(snapshot);
    if (check) options.check = check;
    auto updater = std::make_unique<Updater>(CatalogStore(folder.path() / "catalog"), std::move(options));
    updater->on_change([this](const std::set<std::string>& plugins) { announced.push_back(plugins); });
    return updater;
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    return ks_test::run_on(io_, std::move(work));
  }

  InstallRefused refusal(Updater& updater, const std::string& plugin, const std::string& entry) {
    try {
      run(updater.install(plugin, entry));
    } catch (const InstallRefused& error) {
      return error;
    }
    return InstallRefused("installed", "none");
  }

  // On a loop of its own: the updater's rhythm may be sleeping on the test's.
  Json requests() {
    asio::io_context own;
    std::string text;
    auto future = asio::co_spawn(own, [&]() -> asio::awaitable<void> {
      auto client = ks_core::engines::index::new_client();
      auto answer = co_await client->get(server_->url("/_requests"));
      text = co_await answer->read(1 << 26);
    }, asio::use_future);
    own.run();
    future.get();
    return Json::parse(text);
  }

  fs::path entry_dir(const std::string& plugin, const std::string& entry) {
    return folder.path() / "catalog" / plugin / entry;
  }
  bool staging_empty() {
    const fs::path staging = folder.path() / "catalog" / ".staging";
    return !fs::exists(staging) || fs::is_empty(staging);
  }

  ks_test::TempFolder folder{"ks-catalog"};
  fs::path service = folder.path() / "service";
  ks_test::FakeCaller caller;
  ks_sdk::VirtualClock clock;
  std::chrono::system_clock::time_point now{std::chrono::seconds(1767225600)};
  // The install-time check in place of the plugin's, when set.
  Check check;
  bool switch_on = true;
  std::vector<std::set<std::string>> announced;
  asio::io_context io_;
};

TEST_F(CatalogUpdaterTest, TakesAnIndexAndAsksAgainWithItsEntityTag) {
  ks_test::LogCapture log("ks_core.catalog.updater");
  publish(2, {Recipe{}});
  auto updater = make(server_->url("/tree" + service.string() + "///"));
  EXPECT_EQ(updater->status().as_dict(), Json::parse(R"({"enabled": true, "number": null, "checked_at": null,
                                                         "reachable": null})"));
  run(updater->run_once());
  const State first = updater->store().state();
  EXPECT_EQ(first.number, 2);
  ASSERT_TRUE(first.etag);
  EXPECT_EQ(ks_test::slurp(folder.path() / "catalog" / "gallery" / "doors.json").substr(0, 16), "{\n  \"entries\": [");
  run(updater->run_once());
  const Json seen = requests();
  const Json& again = seen[seen.size() - 2];
  EXPECT_EQ(again["path"], "/tree" + service.string() + "/index.json");
  EXPECT_EQ(again["headers"]["if-none-match"], *first.etag);
  EXPECT_EQ(again["headers"]["user-agent"], "Kestrin/6.1.0");
  EXPECT_EQ(updater->store().state().etag, first.etag);
  EXPECT_EQ(updater->status().reachable, true);
  EXPECT_EQ(updater->status().number, 2);
  // An older index is not taken and changes nothing.
  publish(1, {});
  run(updater->run_once());
  EXPECT_EQ(updater->store().state().number, 2);
  EXPECT_TRUE(log.count("Catalogue: index 1 is older than 2 taken before; not taken"));
}

TEST_F(CatalogUpdaterTest, AnIndexThatDoesNotComeWellChangesNothing) {
  ks_test::LogCapture log("ks_core.catalog.updater");
  publish(1, {});
  std::string big = envelope_of(1, {});
  big.append(MAX_ENVELOPE + 1 - big.size(), ' ');
  write(folder.path() / "big" / "index.json", big);
  write(folder.path() / "gz" / "index.json", "");
  ASSERT_EQ(std::system(("head -c 2000000 /dev/zero | gzip > '" + (folder.path() / "gz" / "index.json.gzip").string() + "'").c_str()), 0);
  const struct {
    std::string base;
    std::optional<bool> reachable;
  } cases[] = {
      {server_->url("/tree" + (folder.path() / "big").string()), true},
      {server_->url("/tree" + (folder.path() / "gz").string()), true},
      {server_->url("/redirect?to=file:///etc/passwd&x="), false},
      {server_->url("/redirect?to=http://10.1.2.3/index.json&x="), false},
      {server_->url("/status/500"), false},
      {"http://127.0.0.1:1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto updater = make(c.base.empty() ? "" : c.base);
    if (c.base.empty()) {
      UpdaterOptions none;
      none.loop = io_.get_executor();
      none.keys = {KeyText{"test key", signer().pem()}};
      none.enabled = [] { return true; };
      none.version = "6.1.0";
      none.check = plugin_check([this] { return &caller; });
      updater = std::make_unique<Updater>(CatalogStore(folder.path() / "catalog"), std::move(none));
    }
    run(updater->run_once());
    EXPECT_EQ(updater->status().reachable, c.reachable) << c.base;
    EXPECT_EQ(updater->store().state().number, 0) << c.base;
  }
  EXPECT_TRUE(log.count("Catalogue: the index is not taken: the index is over 1048576 bytes"));
  EXPECT_TRUE(log.count("Catalogue: no index this time: no catalogue address is set"));
  // A redirect to another loopback port is followed.
  auto updater = make(other_->url("/redirect?to=" + server_->url("/tree" + service.string() + "/index.json") + "&x="));
  run(updater->run_once());
  EXPECT_EQ(updater->store().state().number, 1);
}

TEST_F(CatalogUpdaterTest, InstallsFromTheSnapshotAndTheServiceAfterThePluginReadIt) {
  ks_test::LogCapture log("ks_core.catalog.updater");
  Recipe recipe;
  recipe.files = {{"gallery.json", "{\"v\": 1}"}, {"b.txt", "from the service"}, {"a.txt", "from the build"}};
  publish(1, {recipe});
  const fs::path snapshot = folder.path() / "snapshot";
  write(snapshot / "index.json", envelope_of(1, {recipe}));
  write(snapshot / catalogue_file("1", sha_hex("from the build")), "from the build");
  write(snapshot / catalogue_file("1", sha_hex("{\"v\": 1}")), "damaged");
  auto updater = make({}, snapshot);
  updater->start();
  EXPECT_EQ(updater->store().state().number, 1);
  run(updater->stop());
  const std::size_t before = requests().size();
  run(updater->install("gallery", "1"));
  const fs::path dir = entry_dir("gallery", "1");
  EXPECT_EQ(ks_test::slurp(dir / "a.txt"), "from the build");
  EXPECT_EQ(ks_test::slurp(dir / "b.txt"), "from the service");
  EXPECT_EQ(ks_test::slurp(dir / "entry.json"),
            "{\n  \"entry\": \"1\",\n  \"id\": \"gallery\",\n  \"version\": 1,\n  \"level\": \"ours\",\n  \"author\": "
            "null,\n  \"requires\": \"6.0.0\"\n}");
  const Json seen = requests();
  std::vector<std::string> asked;
  for (std::size_t i = before; i + 1 < seen.size(); ++i) asked.push_back(seen[i]["path"]);
  EXPECT_EQ(asked, (std::vector<std::string>{"/tree" + service.string() + "/" + catalogue_file("1", sha_hex("from the service")),
                                             "/tree" + service.string() + "/" + catalogue_file("1", sha_hex("{\"v\": 1}"))}));
  EXPECT_TRUE(log.count("Catalogue: the build's copy of gallery.json in entry 1 is damaged"));
  ASSERT_EQ(caller.calls.size(), 1u);
  EXPECT_EQ(caller.calls[0].name, "catalog_check");
  EXPECT_EQ(caller.calls[0].arguments["id"], "gallery");
  EXPECT_EQ(caller.calls[0].options.audience, "core");
  EXPECT_EQ(caller.calls[0].options.plugin, "gallery");
  EXPECT_EQ(announced, (std::vector<std::set<std::string>>{{"gallery"}}));
  // At the listed version already: nothing asked, nothing told.
  run(updater->install("gallery", "1"));
  EXPECT_EQ(caller.calls.size(), 1u);
  EXPECT_EQ(announced.size(), 1u);
  EXPECT_TRUE(staging_empty());
}

TEST_F(CatalogUpdaterTest, RefusesAnInstallAndKeepsWhatWasThere) {
  Recipe old;
  publish(1, {old});
  auto updater = make();
  EXPECT_EQ(refusal(*updater, "gallery", "1").kind, "unknown");
  run(updater->run_once());
  run(updater->install("gallery", "1"));
  const std::string before = ks_test::slurp(entry_dir("gallery", "1") / "entry.json");

  Recipe newer = old;
  newer.version = 2;
  newer.files = {{"gallery.json", "{\"v\": 2}"}};
  Recipe too_new = old;
  too_new.entry = "2";
  too_new.version = 2;
  too_new.requires_ = "7.0.0";
  Recipe clash = old;
  clash.entry = "3";
  clash.files = {{"gallery.json", "{}"}, {"Entry.json", "{}"}};
  publish(2, {newer, too_new, clash});
  run(updater->run_once());  // the plugin takes it: the daily check updates
  EXPECT_EQ(updater->store().installed().at({"gallery", "1"}).version, 2);
  const auto refused_newer = refusal(*updater, "gallery", "2");
  EXPECT_EQ(refused_newer.kind, "too_new");
  EXPECT_STREQ(refused_newer.what(), "it needs Kestrin 7.0.0 or newer");
  EXPECT_EQ(refusal(*updater, "gallery", "3").kind, "failed");
  EXPECT_EQ(refusal(*updater, "gallery", "9").kind, "unknown");
  EXPECT_STREQ(refusal(*updater, "gallery", "9").what(), "entry 9 of gallery is not in the catalogue");
  EXPECT_EQ(updater->fix_for("gallery", "2", 1), Json({{"version", 2}, {"requires", "7.0.0"}}));
  EXPECT_EQ(updater->fix_for("gallery", "1", 1), std::nullopt);

  // The plugin's reader refuses, a file is missing, too large or other bytes.
  Recipe third = newer;
  third.version = 3;
  third.files = {{"gallery.json", "{\"v\": 3}"}};
  caller.outcome.is_error = true;
  caller.outcome.structured = Json{{"error", {{"code", "BAD_RECIPE"}, {"message", "no pattern"}}}};
  caller.outcome.text = "BAD_RECIPE: no pattern";
  publish(3, {third});
  run(updater->run_once());  // the daily check passes over a refused update
  const std::string installed = ks_test::slurp(entry_dir("gallery", "1") / "entry.json");
  auto refused = refusal(*updater, "gallery", "1");
  EXPECT_STREQ(refused.what(), "BAD_RECIPE: no pattern");
  caller.outcome.is_error = false;
  const std::string sha3 = sha_hex("{\"v\": 3}");
  const fs::path file = service / catalogue_file("1", sha3);
  for (const std::string& bytes : {std::string(), std::string(MAX_FILE + 1, 'x'), std::string("other bytes")}) {
    fs::remove(file);
    if (!bytes.empty()) write(file, bytes);
    const auto failed = refusal(*updater, "gallery", "1");
    EXPECT_EQ(failed.kind, "failed") << failed.what();
    EXPECT_EQ(ks_test::slurp(entry_dir("gallery", "1") / "entry.json"), installed);
    EXPECT_TRUE(staging_empty());
  }
  EXPECT_NE(before, installed);
}

TEST_F(CatalogUpdaterTest, WithdrawsWhatTheIndexNoLongerListsAndTellsOnce) {
  Recipe one;
  Recipe two = one;
  two.entry = "2";
  publish(1, {one, two});
  auto updater = make();
  run(updater->run_once());
  run(updater->install("gallery", "1"));
  run(updater->install("gallery", "2"));
  fs::create_directories(entry_dir("other", "5"));
  announced.clear();
  publish(2, {two});
  run(updater->run_once());
  EXPECT_FALSE(fs::exists(entry_dir("gallery", "1")));
  EXPECT_FALSE(fs::exists(entry_dir("other", "5")));
  EXPECT_TRUE(fs::exists(entry_dir("gallery", "2")));
  EXPECT_EQ(announced, (std::vector<std::set<std::string>>{{"gallery", "other"}}));
  EXPECT_EQ(ks_test::slurp(folder.path() / "catalog" / "other" / "doors.json"), "{\n  \"entries\": []\n}");
}

TEST_F(CatalogUpdaterTest, ChecksAtStartThenDailyAndOnWake) {
  publish(1, {});
  auto updater = make();
  const auto index_requests = [&] {
    int n = 0;
    for (const auto& seen : requests())
      if (seen["path"].get<std::string>() == "/tree" + service.string() + "/index.json") ++n;
    return n;
  };
  const int before = index_requests();
  const auto turn = [&] {
    for (int i = 0; i < 50; ++i) {
      io_.restart();
      io_.run_for(std::chrono::milliseconds(20));
    }
  };
  updater->start();
  turn();
  EXPECT_EQ(index_requests(), before + 1);
  clock.advance(DAY - 10);
  updater->wake();
  turn();
  EXPECT_EQ(index_requests(), before + 1);  // woken, but no check is due yet
  clock.advance(MIN_SLEEP);
  turn();
  EXPECT_EQ(index_requests(), before + 2);
  switch_on = false;
  clock.advance(DAY);
  turn();
  clock.advance(DAY);
  turn();
  EXPECT_EQ(index_requests(), before + 2);
  auto stopped = asio::co_spawn(io_, updater->stop(), asio::use_future);
  turn();
  stopped.get();
}

TEST_F(CatalogUpdaterTest, AStopEndsAHangingRequestAndLeavesReachabilityAsItWas) {
  auto updater = make(server_->url("/sleep/30"));
  updater->start();
  for (int i = 0; i < 10; ++i) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(20));
  }
  auto stopped = asio::co_spawn(io_, updater->stop(), asio::use_future);
  while (stopped.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(20));
  }
  stopped.get();
  EXPECT_EQ(updater->status().reachable, std::nullopt);
}

TEST_F(CatalogUpdaterTest, AKeyThatDoesNotLoadFailsTheBuildWithItsSource) {
  UpdaterOptions options;
  options.keys = {KeyText{"test key", signer().pem()}, KeyText{"/keys/ec.pem", ks_test::TestKey::elliptic().pem()}};
  try {
    Updater updater(CatalogStore(folder.path() / "catalog"), std::move(options));
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "/keys/ec.pem: a trusted key is not an RSA public key");
  }
  ks_test::LogCapture log("ks_core.catalog.updater");
  UpdaterOptions none;
  none.loop = io_.get_executor();
  none.enabled = [] { return true; };
  Updater keyless(CatalogStore(folder.path() / "catalog"), std::move(none));
  keyless.start();
  run(keyless.stop());
  EXPECT_FALSE(keyless.status().enabled);
  EXPECT_TRUE(log.count("Catalogue: this build carries no catalogue key; the catalogue is not checked"));
}

TEST_F(CatalogUpdaterTest, TheBuildsOwnKeysLoadAndATestBuildAddsTheVariables) {
  for (const KeyText& key : CATALOG_KEYS) EXPECT_NO_THROW(ks_core::signature::load_public_key(key.pem)) << key.source;
  const fs::path made = folder.path() / "made.pem";
  write(made, signer().pem());
  ::setenv(std::string(CATALOG_KEYS_ENV).c_str(), made.c_str(), 1);
  const auto keys = trusted_keys();
  ::unsetenv(std::string(CATALOG_KEYS_ENV).c_str());
  ASSERT_EQ(keys.size(), CATALOG_KEYS.size() + 1);
  EXPECT_EQ(keys.back().source, made.string());
  EXPECT_EQ(trusted_keys().size(), CATALOG_KEYS.size());
}

TEST_F(CatalogUpdaterTest, AnswersWithoutABodyAndTheStoredTagReadAsThePassShould) {
  ks_test::LogCapture log("ks_core.catalog.updater");
  // A 304 while nothing was ever taken is no index at all.
  auto never = make(server_->url("/answer/304/x"));
  run(never->run_once());
  EXPECT_EQ(never->status().reachable, false);
  EXPECT_TRUE(log.count("Catalogue: no index this time: "));
  EXPECT_FALSE(fs::exists(folder.path() / "catalog" / STATE_FILE));
  // A 2xx without a body does not open.
  auto empty = make(server_->url("/answer/200/x"));
  run(empty->run_once());
  EXPECT_EQ(empty->status().reachable, true);
  EXPECT_EQ(empty->store().state().number, 0);

  // A body of exactly the cap is read and opened.
  std::string whole = envelope_of(1, {Recipe{}});
  whole.append(MAX_ENVELOPE - whole.size(), ' ');
  write(service / "index.json", whole);
  auto updater = make();
  run(updater->run_once());
  EXPECT_EQ(updater->store().state().number, 1);
  EXPECT_EQ(log.count("Catalogue: index 1 taken (published today)"), 1);

  // The envelope removed by hand: the whole index is asked for again, and one
  // of the same number is taken quietly with the new answer's tag.
  fs::remove(folder.path() / "catalog" / INDEX_FILE);
  publish(1, {Recipe{}});
  run(updater->run_once());
  Json seen = requests();
  EXPECT_FALSE(seen[seen.size() - 2]["headers"].contains("if-none-match"));
  EXPECT_TRUE(fs::exists(folder.path() / "catalog" / INDEX_FILE));
  EXPECT_EQ(log.count("Catalogue: index 1 taken (published today)"), 1);
  const auto tag = updater->store().state().etag;

  // Other content under the same number is taken, again without the line.
  Recipe other;
  other.entry = "2";
  publish(1, {Recipe{}, other});
  run(updater->run_once());
  EXPECT_NE(updater->store().state().etag, tag);
  EXPECT_EQ(updater->store().state().number, 1);
  EXPECT_EQ(log.count("Catalogue: index 1 taken (published today)"), 1);

  // A 304 to a request that named no tag, while an envelope exists, is "not
  // modified": only the time of the check moves.
  const std::string envelope = ks_test::slurp(folder.path() / "catalog" / INDEX_FILE);
  const State before = updater->store().state();
  clock.advance(5);
  auto unconditional = make(server_->url("/answer/304/x"));
  run(unconditional->run_once());
  EXPECT_EQ(unconditional->status().reachable, true);
  const State after = unconditional->store().state();
  EXPECT_EQ(after.number, before.number);
  EXPECT_EQ(after.etag, before.etag);
  EXPECT_EQ(ks_test::slurp(folder.path() / "catalog" / INDEX_FILE), envelope);
}

TEST_F(CatalogUpdaterTest, EveryListedFileIsPlacedUnderItsOwnNameOrTheInstallFails) {
  // Names the store could once take for its own passing files: each lands
  // as listed, beside the store's entry.json.
  Recipe recipe;
  recipe.files = {{"gallery.json", "{\"v\": 1}"}, {"entry.json.part", "mine"}, {std::string(255, 'n'), "long"},
                  {"gallery.json.part", "also mine"}};
  publish(1, {recipe});
  auto updater = make();
  run(updater->run_once());
  run(updater->install("gallery", "1"));
  const fs::path dir = entry_dir("gallery", "1");
  for (const auto& [name, bytes] : recipe.files) EXPECT_EQ(ks_test::slurp(dir / name), bytes) << name;
  EXPECT_EQ(ks_sdk::read_json(ks_test::slurp(dir / "entry.json"))["entry"], "1");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 5);

  // A listed file that cannot be placed, or is gone from the staging folder
  // when the swap comes: nothing is put in place, and the version there stays.
  Recipe newer = recipe;
  newer.version = 2;
  Recipe unplaceable = newer;
  unplaceable.files.emplace(std::string(256, 'n'), "too long a name");
  const struct {
    Recipe listed;
    bool taken_away;
    std::string named;
  } cases[] = {{newer, true, "entry.json.part"}, {unplaceable, false, std::string(256, 'n')}};
  for (const auto& c : cases) {
    publish(2, {c.listed});
    check = [&c](const Entry&, const fs::path& staged) -> asio::awaitable<void> {
      if (c.taken_away) fs::remove(staged / "entry.json.part");
      co_return;
    };
    auto taken = make();
    run(taken->run_once());  // its update is refused too, quietly
    const auto refused = refusal(*taken, "gallery", "1");
    EXPECT_EQ(refused.kind, "failed") << c.named;
    EXPECT_NE(std::string(refused.what()).find(c.named), std::string::npos) << refused.what();
    EXPECT_EQ(taken->store().installed().at({"gallery", "1"}).version, 1);
    EXPECT_EQ(ks_test::slurp(dir / "entry.json.part"), "mine");
    EXPECT_TRUE(staging_empty());
  }
}

TEST_F(CatalogUpdaterTest, AFileAnswerOutsideTheTwoHundredsFailsTheInstall) {
  // The index comes from the build's copy; the service answers every file
  // request with a status and no body, which an empty recipe file's digest
  // would match.
  Recipe recipe;
  recipe.files = {{"gallery.json", ""}};
  const fs::path snapshot = folder.path() / "snapshot";
  write(snapshot / "index.json", envelope_of(1, {recipe}));
  for (const std::string code : {"304", "302"}) {
    auto updater = make(server_->url("/answer/" + code + "/x"), snapshot);
    updater->start();
    run(updater->stop());
    const auto refused = refusal(*updater, "gallery", "1");
    EXPECT_EQ(refused.kind, "failed") << code;
    EXPECT_NE(std::string(refused.what()).find("the server answered " + code), std::string::npos) << refused.what();
    EXPECT_FALSE(fs::exists(entry_dir("gallery", "1"))) << code;
    EXPECT_TRUE(staging_empty());
  }
}

TEST_F(CatalogUpdaterTest, AStoredIndexThatDoesNotReadFailsThePass) {
  ks_test::LogCapture log("ks_core.catalog.updater");
  publish(1, {Recipe{}});
  auto updater = make();
  run(updater->run_once());
  ASSERT_TRUE(updater->store().state().etag);
  // In its place a folder: there, yet no bytes to read, never an empty envelope.
  const fs::path stored = folder.path() / "catalog" / INDEX_FILE;
  fs::remove(stored);
  fs::create_directory(stored);
  const State before = updater->store().state();
  EXPECT_THROW(run(updater->run_once()), fs::filesystem_error);
  EXPECT_THROW(run(updater->install("gallery", "1")), fs::filesystem_error);
  EXPECT_EQ(updater->store().state(), before);
  EXPECT_EQ(log.count("the index is not taken"), 0u);
  // The daily rhythm logs it as a failed check.
  updater->start();
  for (int i = 0; i < 20 && !log.count("The catalogue check failed"); ++i) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(log.count("The catalogue check failed: "), 1u);
  auto stopped = asio::co_spawn(io_, updater->stop(), asio::use_future);
  while (stopped.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(20));
  }
  stopped.get();
}

TEST_F(CatalogUpdaterTest, AnIndexNotTakenLeavesTheStateAsItWas) {
  publish(2, {Recipe{}});
  auto updater = make();
  run(updater->run_once());
  const State taken = updater->store().state();
  EXPECT_EQ(taken.checked_at, "2026-01-01T00:00:00Z");
  std::string big = envelope_of(3, {});
  big.append(MAX_ENVELOPE + 1 - big.size(), ' ');
  const ks_test::TestKey stranger = ks_test::TestKey::rsa(2048);
  const std::string bodies[] = {
      ks_test::envelope(Json({{"format", 1}, {"number", 3}, {"published", ""}, {"entries", Json::array()}}).dump(),
                        stranger),
      "not an envelope",
      big,
      envelope_of(1, {}),
  };
  for (const auto& body : bodies) {
    now += std::chrono::hours(1);
    write(service / "index.json", body);
    run(updater->run_once());
    const State after = updater->store().state();
    EXPECT_EQ(after.number, taken.number) << body.substr(0, 40);
    EXPECT_EQ(after.etag, taken.etag) << body.substr(0, 40);
    EXPECT_EQ(after.checked_at, taken.checked_at) << body.substr(0, 40);
    EXPECT_EQ(updater->status().reachable, true);
  }
}

TEST_F(CatalogUpdaterTest, CredentialsInTheServiceAddressNeverReachTheLog) {
  ks_test::LogCapture log("ks_core.catalog.updater");
  Recipe recipe;
  publish(1, {recipe});
  fs::remove(service / catalogue_file("1", sha_hex(recipe.files.begin()->second)));
  const std::string base = server_->url("/tree" + service.string());
  const std::string with_user = "http://someone:hunter2@" + base.substr(std::string("http://").size());
  auto updater = make(with_user);
  run(updater->run_once());
  EXPECT_EQ(updater->store().state().number, 1);
  EXPECT_EQ(refusal(*updater, "gallery", "1").kind, "failed");
  auto nowhere = make("http://someone:hunter2@127.0.0.1:1");
  run(nowhere->run_once());
  EXPECT_EQ(log.count("not installed: " + base + "/files/1/"), 1u);
  EXPECT_EQ(log.count("no index this time: http://127.0.0.1:1/index.json"), 1u);
  EXPECT_EQ(log.count("hunter2"), 0u);
  EXPECT_EQ(log.count("someone"), 0u);
  // They were sent all the same.
  std::size_t told = 0;
  for (const auto& seen : requests())
    if (seen["path"] == "/tree" + service.string() + "/index.json")
      told += seen["headers"].value("authorization", "") == "Basic c29tZW9uZTpodW50ZXIy";
  EXPECT_EQ(told, 1u);
}

TEST_F(CatalogUpdaterTest, APassUpdatesWhatItMayInTextOrderAndPassesOverTheRest) {
  ks_test::LogCapture log("ks_core.catalog.updater");
  Recipe nine;
  nine.entry = "9";
  Recipe ten;
  ten.entry = "10";
  Recipe elsewhere;
  elsewhere.plugin = "other";
  elsewhere.entry = "4";
  Recipe absent;
  absent.entry = "77";
  publish(1, {nine, ten, elsewhere, absent});
  auto updater = make();
  run(updater->run_once());
  for (const auto& [plugin, entry] : {std::pair{"gallery", "9"}, {"gallery", "10"}, {"other", "4"}})
    run(updater->install(plugin, entry));
  EXPECT_EQ(caller.calls.size(), 3u);
  EXPECT_EQ(caller.calls[0].arguments.size(), 2u);  // "folder" and "id" only
  caller.calls.clear();
  announced.clear();

  // Both of gallery's entries move up, "10" before "9"; other's entry needs
  // a newer program and stays as it is, quietly.
  nine.version = ten.version = 2;
  nine.files = {{"gallery.json", "{\"v\": 9}"}};
  ten.files = {{"gallery.json", "{\"v\": 10}"}};
  Recipe newer_elsewhere = elsewhere;
  newer_elsewhere.version = 2;
  newer_elsewhere.requires_ = "9.0.0";
  publish(2, {nine, ten, newer_elsewhere, absent});
  // The first install is refused; the second is still tried.
  ks_test::FakeCaller refusing;
  refusing.outcome.is_error = true;
  refusing.outcome.structured = Json{{"error", {{"code", "BAD_RECIPE"}, {"message", "no"}}}};
  refusing.outcome.text = "BAD_RECIPE: no";
  ks_test::FakeCaller* current = &refusing;
  std::unique_ptr<Updater> swapped;
  {
    UpdaterOptions options;
    options.loop = io_.get_executor();
    options.keys = {KeyText{"test key", signer().pem()}};
    options.enabled = [] { return true; };
    options.version = "6.1.0";
    // The lookup is asked at each check: the caller may be replaced meanwhile.
    options.check = plugin_check([&current] { return current; });
    options.base_url = server_->url("/tree" + service.string());
    options.clock = &clock;
    swapped = std::make_unique<Updater>(CatalogStore(folder.path() / "catalog"), std::move(options));
    swapped->on_change([this](const std::set<std::string>& plugins) { announced.push_back(plugins); });
  }
  run(swapped->run_once());
  ASSERT_EQ(refusing.calls.size(), 2u);
  const auto staged_for = [&](std::size_t i) {
    const std::string name = fs::path(refusing.calls[i].arguments["folder"].get<std::string>()).filename();
    return name.substr(0, name.rfind('-'));
  };
  EXPECT_EQ(staged_for(0), "new-10");
  EXPECT_EQ(staged_for(1), "new-9");
  EXPECT_TRUE(announced.empty());  // nothing changed
  current = &caller;
  publish(3, {nine, ten, newer_elsewhere, absent});
  run(swapped->run_once());
  EXPECT_EQ(caller.calls.size(), 2u);
  EXPECT_EQ(swapped->store().installed().at({"gallery", "9"}).version, 2);
  EXPECT_EQ(swapped->store().installed().at({"gallery", "10"}).version, 2);
  EXPECT_EQ(swapped->store().installed().at({"other", "4"}).version, 1);
  EXPECT_FALSE(fs::exists(entry_dir("gallery", "77")));  // listed, never installed here
  EXPECT_EQ(announced, (std::vector<std::set<std::string>>{{"gallery"}}));
}

}  // namespace
