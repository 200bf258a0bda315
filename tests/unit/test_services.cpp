// The core services record's own questions: a one-shot worker's calls, the
// readers of a per-address answer, the probe verdict memory and the search
// offers through real workers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "ipc_helpers.hpp"
#include "ks_core/api/services/services.hpp"
#include "ks_core/events.hpp"
#include "log_capture.hpp"

using ks_core::api::CoreServices;
using ks_core::api::probe_rpc;
using ks_core::api::ServiceParts;
using ks_core::messaging::CommonMethods;
using ks_sdk::Json;
using ks_test::LogCapture;
using testing::ElementsAre;
using testing::HasSubstr;
namespace asio = boost::asio;

namespace {

// A settings service that answers every key with the owner it was read for.
class FakeSettings : public ks_core::messaging::SettingsReader {
 public:
  // What one read asked for, so tests can check whose address and owner reached the service.
  struct Read {
    std::string address;
    std::vector<std::string> keys;
    std::optional<std::string> owner;
  };
  std::vector<Read> reads;
  Json read_for(const std::string& address, const std::vector<std::string>& keys,
                const std::optional<std::string>& owner) override {
    reads.push_back({address, keys, owner});
    Json out = Json::object();
    // A read without an owner answers "core", which makes the owner visible in the value itself.
    for (const auto& key : keys) out[key] = owner.value_or("core");
    return out;
  }
  bool is_secret(const std::string&, const std::string&) const override { return false; }
};

ks_core::paths::CorePaths some_paths() { return ks_core::paths::CorePaths("/i", "/p", "/d", "/pl"); }

// ---- a one-shot worker's calls -------------------------------------------------------

struct CallResult {
  std::optional<Json> answer;
  std::string error;
};

// Runs the handler on a loop until it is done. Exceptions are caught inside the coroutine, so a
// refusal can be compared as plain text.
CallResult call(const ks_core::plugins::RpcHandler& handler, const std::string& method, const Json& params) {
  return ks_test::run_on_loop([&]() -> asio::awaitable<CallResult> {
    try {
      Json answer = co_await handler(method, params);
      co_return CallResult{std::move(answer), ""};
    } catch (const std::exception& e) {
      co_return CallResult{std::nullopt, e.what()};
    }
  });
}

TEST(ProbeRpc, AnswersTheSharedCallsAndRefusesEveryOther) {
  FakeSettings settings;
  // No writer is attached here, which is why settings.put is refused below although the method is
  // known.
  auto bare = std::make_shared<CommonMethods>(settings);
  const auto handler = probe_rpc(bare, "probe:0123456789ab", "plugin:me");
  struct Case {
    const char* method;
    Json params;
    const char* error;
  };
  // The first five are unknown: names are compared exactly, so a capital letter or a trailing
  // space is enough to miss. The last two are known methods with nowhere to pass the request on
  // to.
  const std::vector<Case> refused = {
      {"items.query", Json::object(), "unknown rpc method 'items.query'"},
      {"items.skip", Json::object(), "unknown rpc method 'items.skip'"},
      {"project.describe", Json::object(), "unknown rpc method 'project.describe'"},
      {"Settings.get", Json::object(), "unknown rpc method 'Settings.get'"},
      {"settings.get ", Json::object(), "unknown rpc method 'settings.get '"},
      {"settings.put", {{"values", {{"a", 1}}}}, "settings.put has nowhere to write on this core"},
      {"catalog.install", {{"entry", "e"}}, "catalog.install has nowhere to go on this core"},
  };
  for (const auto& c : refused) EXPECT_EQ(call(handler, c.method, c.params).error, c.error) << c.method;

  // The address and owner are the handler's; the params may name whose
  // settings to read, never whose to write.
  auto read = call(handler, "settings.get", {{"keys", {"k"}}, {"owner", "plugin:other"}, {"address", "run:x"}});
  // The owner in the params chose whose settings were read, but the address in the params was
  // ignored: the recorded read shows the handler's own.
  EXPECT_EQ(read.answer, (Json{{"k", "plugin:other"}}));
  // Without an owner in the params the service receives none, and the handler's "plugin:me" is not
  // filled in for it.
  EXPECT_EQ(call(handler, "settings.get", {{"keys", {"k"}}}).answer, (Json{{"k", "core"}}));
  // Only the two settings.get calls reached the service; none of the refused ones did.
  ASSERT_EQ(settings.reads.size(), 2u);
  EXPECT_EQ(settings.reads[0].address, "probe:0123456789ab");

  auto writing = std::make_shared<CommonMethods>(settings);
  std::vector<std::string> owners;
  // Stands in for the real writer: it notes the owner it was given and reports every key as
  // changed.
  writing->writes_through([&](std::string owner, Json values) -> asio::awaitable<std::set<std::string>> {
    owners.push_back(owner);
    std::set<std::string> changed;
    for (const auto& [key, value] : values.items()) changed.insert(key);
    co_return changed;
  });
  const auto tool = probe_rpc(writing, "tools:me", "plugin:me");
  // The changed keys come from a set, so b and a are answered as a and b. The owner in the params
  // has no effect on a write, which goes to the handler's "plugin:me".
  EXPECT_EQ(call(tool, "settings.put", {{"values", {{"b", 1}, {"a", 2}}}, {"owner", "plugin:other"}}).answer,
            (Json::array({"a", "b"})));
  EXPECT_THAT(owners, ElementsAre("plugin:me"));

  // Built without an owner, so it can still read but has no name to write under.
  const auto nameless = probe_rpc(writing, "probe:x");
  EXPECT_EQ(call(nameless, "settings.put", {{"values", {{"a", 1}}}}).error,
            "settings.put is only for a caller the core can name");
  EXPECT_TRUE(call(nameless, "settings.get", {{"keys", {"k"}}}).answer);
}

// ---- reading a per-address answer ------------------------------------------------------

Json field(const std::string& id, const std::string& type = "text", Json extra = Json::object()) {
  Json out = {{"id", id}, {"type", type}, {"label", id + ".label"}};
  // Extras are written last and may replace the defaults.
  for (auto& [k, v] : extra.items()) out[k] = v;
  return out;
}
Json section(const std::string& id, Json fields) { return {{"id", id}, {"label", id + ".label"}, {"fields", fields}}; }

// Reduces each section to its id followed by the ids of its fields, so that one comparison shows
// what was kept and in which order.
std::vector<std::vector<std::string>> shape(const std::vector<ks_sdk::SettingSection>& sections) {
  std::vector<std::vector<std::string>> out;
  for (const auto& s : sections) {
    std::vector<std::string> ids{s.id};
    for (const auto& f : s.fields) ids.push_back(f.id);
    out.push_back(ids);
  }
  return out;
}

TEST(ReadableSections, KeepsWhatThisCoreCanReadAndSaysSoOnce) {
  using Shape = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    Json raw;
    Shape kept;
    const char* warning;  // nullptr: no line
  };
  // Null, text, an object and an empty list hold no sections and pass silently. A bad field is
  // dropped and its section stays while another readable field remains; a section left with none
  // goes too. The warning counts sections, not fields, so one bad field among two sections gives
  // "kept 2 of 2". Entries that are not sections, such as 7 or a bare reference, count in the
  // total. A field id used in two sections loses the whole answer.
  const std::vector<Case> cases = {
      {"null", nullptr, {}, nullptr},
      {"object", Json::object(), {}, nullptr},
      {"text", "x", {}, nullptr},
      {"empty", Json::array(), {}, nullptr},
      {"valid", Json::array({section("s", {field("f"), field("g")})}), {{"s", "f", "g"}}, nullptr},
      {"one bad field", Json::array({section("s", {field("f"), field("h", "hologram"), field("g")}), section("t", {field("x")})}),
       {{"s", "f", "g"}, {"t", "x"}}, "kept 2 of 2 sections"},
      {"a number beside", Json::array({7, section("s", {field("f"), field("h", "hologram")})}), {{"s", "f"}},
       "kept 1 of 2 sections"},
      {"every field bad", Json::array({section("s", {field("h", "hologram")}), section("t", {field("x"), field("h2", "nope")})}),
       {{"t", "x"}}, "kept 1 of 2 sections"},
      {"a bad section", Json::array({Json{{"id", ""}, {"label", "l"}, {"fields", {field("f")}}}, section("t", {field("x", "nope")}),
                                     section("u", {field("y")})}),
       {{"u", "y"}}, "kept 1 of 3 sections"},
      {"a condition", Json::array({section("s", {field("f"), field("g", "text", {{"visible_when", {{"field", "f"}, {"equals", 1}}}}),
                                                 field("h", "nope")})}),
       {{"s", "f"}}, "kept 1 of 1 sections"},
      {"a reference", Json::array({Json{{"use", "sdk:whatever"}}, section("s", {field("f"), field("h", "nope")})}),
       {{"s", "f"}}, "kept 1 of 2 sections"},
      {"an id twice", Json::array({section("s", {field("f"), field("h", "nope")}), section("t", {field("f")})}), {},
       "kept 0 of 2 sections"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so one case's warning is not counted in the next.
    LogCapture log("ks_core.api.services");
    EXPECT_EQ(shape(ks_core::api::readable_sections(c.raw, "pl")), c.kept) << c.name;
    if (c.warning) {
      // Exactly one line is expected, even where several fields or sections were dropped.
      EXPECT_THAT(log.messages(), ElementsAre("plugin pl answered ask_about with a schema this core could not read "
                                              "whole: " + std::string(c.warning)))
          << c.name;
    } else {
      EXPECT_TRUE(log.messages().empty()) << c.name;
    }
  }
}

TEST(ReadableWords, AreReadAllOrNothing) {
  LogCapture log("ks_core.api.services");
  // Null means that no words were given, which is not worth a warning.
  EXPECT_TRUE(ks_core::api::readable_words(nullptr, "pl").empty());
  EXPECT_TRUE(log.messages().empty());
  const auto words = ks_core::api::readable_words({{"en", {{"a", "A"}}}, {"de", {{"a", "Ä"}}}}, "pl");
  EXPECT_EQ(*ks_sdk::i18n::resolve(words, "a", "de"), "Ä");
  // A list is not a dictionary, and in the next call a single number among the texts is enough to
  // reject everything. Each of the two leaves one warning.
  EXPECT_TRUE(ks_core::api::readable_words(Json::array({"en"}), "pl").empty());
  EXPECT_TRUE(ks_core::api::readable_words({{"en", {{"a", 1}}}}, "pl").empty());
  EXPECT_THAT(log.messages(), ElementsAre(HasSubstr("plugin pl answered ask_about with an unreadable dictionary"),
                                          HasSubstr("plugin pl answered ask_about with an unreadable dictionary")));
}

// ---- the probe verdict memory ---------------------------------------------------------------

class Memory : public testing::Test {
 protected:
  // Declared before services, whose initializer uses it. The test keeps the same broadcaster so
  // that it can join and see what the services announce.
  std::shared_ptr<ks_core::events::Broadcaster> events = std::make_shared<ks_core::events::Broadcaster>();
  CoreServices services{ServiceParts{.paths = some_paths(), .events = events}};
  // A verdict the memory keeps, unlike "unreachable"; extras are added on top.
  static Json mine(const std::string& url, Json extra = Json::object()) {
    Json out = {{"url", url}, {"verdict", "mine"}};
    for (auto& [k, v] : extra.items()) out[k] = v;
    return out;
  }
};

TEST_F(Memory, IsEmptiedWholeWhenFull) {
  // Fills the memory exactly to its limit, 512 entries, without triggering the emptying.
  for (std::size_t i = 0; i < ks_core::api::PROBE_CACHE_LIMIT; ++i)
    services.remember("p", "u" + std::to_string(i), mine("u" + std::to_string(i)));
  EXPECT_EQ(services.remembered_count(), 512u);
  // At the limit, any remember() first empties the memory, without checking whether the key is
  // already there. So 512 entries become 1, and that one holds the new value.
  services.remember("p", "u5", mine("u5", {{"size", 1}}));  // even a key already held
  EXPECT_EQ(services.remembered_count(), 1u);
  EXPECT_EQ((*services.remembered_verdict("p", "u5"))["size"], 1);
  services.remember("p", "", mine(""));
  EXPECT_TRUE(services.remembered_verdict("p", ""));
  // u4 was among the first 512 and went with them.
  EXPECT_FALSE(services.remembered_verdict("p", "u4"));
}

TEST_F(Memory, KeepsNoUnreachableVerdict) {
  // An unreachable verdict is dropped whatever its error key says.
  for (const char* error : {"probe.failed", "site.down"})
    services.remember("p", "u", Json{{"url", "u"}, {"verdict", "unreachable"}, {"error_key", error}});
  EXPECT_FALSE(services.remembered_verdict("p", "u"));
  // Same plugin and address as before, now with a verdict that is worth keeping.
  services.remember("p", "u", Json{{"url", "u"}, {"verdict", "auth_required"}});
  EXPECT_TRUE(services.remembered_verdict("p", "u"));
}

TEST_F(Memory, ForgetsByPluginAndAnnouncesCatalogueChanges) {
  // Joined before the changes, so that both announcements are waiting in its queue.
  auto listener = events->join();
  services.remember("a", "u", mine("u"));
  services.remember("b", "u", mine("u"));
  services.remember("c", "u", mine("u"));
  // Forgets one plugin's verdicts only, although all three plugins share the address "u".
  services.forget_probes("a");
  EXPECT_FALSE(services.remembered_verdict("a", "u"));
  EXPECT_TRUE(services.remembered_verdict("b", "u"));
  // A change that names no plugin is still announced, with an empty list.
  services.catalog_changed({});
  // b and c lose their verdicts. "zz" has none to lose but is still named in the event, where the
  // names come out sorted: b, c, zz.
  services.catalog_changed({"c", "b", "zz"});
  EXPECT_EQ(services.remembered_count(), 0u);
  auto first = listener->try_pop();
  auto second = listener->try_pop();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->name(), "catalog.changed");
  EXPECT_EQ(first->payload(), (Json{{"plugins", Json::array()}}));
  EXPECT_EQ(second->payload(), (Json{{"plugins", {"b", "c", "zz"}}}));
  services.remember("a", "u", mine("u"));
  services.forget_all_probes();
  EXPECT_EQ(services.remembered_count(), 0u);
}

TEST_F(Memory, ThePreviewComesOutOfTheMemoryOnly) {
  services.remember("p", "u1", mine("u1"));
  services.remember("p", "u2", mine("u2", {{"preview_url", ""}}));
  services.remember("p", "u3", mine("u3", {{"preview_url", "https://img/3.jpg"}}));
  services.remember("p", "u4", mine("u4", {{"preview_url", "https://img/4.jpg"}}));
  // The order asked for decides, not the order remembered. u0 is unknown and u1 and u2 have no
  // preview to give, so u4 is taken before u3 is looked at.
  EXPECT_EQ(services.preview_for("p", {"u0", "u1", "u2", "u4", "u3"}), "https://img/4.jpg");
  // Without a plugin there is no memory to look in, and below, plugin q does not see what p
  // remembered.
  EXPECT_FALSE(services.preview_for(std::nullopt, {"u3"}));
  EXPECT_FALSE(services.preview_for("q", {"u3"}));
  EXPECT_FALSE(services.preview_for("p", {"u1", "u2", "never"}));
}

TEST(CoreServicesRecord, StartsWithEmptyMemoriesAndNoInterfaceFolder) {
  // The parts not named here keep their defaults, so the record can be built without a
  // broadcaster.
  CoreServices services(ServiceParts{.paths = some_paths(), .token = "t", .port = 1});
  EXPECT_EQ(services.remembered_count(), 0u);
  EXPECT_FALSE(services.spa_dir);
  EXPECT_FALSE(services.agent);
  EXPECT_EQ(services.token, "t");
}

// ---- search offers through real workers ------------------------------------------------------

class ModeLease : public ks_core::plugins::Leases {
 public:
  explicit ModeLease(std::string mode) : mode_(std::move(mode)) {}
  // Counts the leases given back. One after a question shows that the worker's lease was returned
  // exactly once; zero shows that none was.
  int released = 0;
  // The mode travels to the worker as an environment variable and selects how the fixture plugin
  // behaves. The release callback points back at this object, which must therefore outlive the
  // lease.
  ks_core::plugins::Lease lease(const ks_core::plugins::WorkerPlugin&) override {
    return {{{"KS_SEARCHES_MODE", mode_}}, [this] { ++released; }};
  }

 private:
  std::string mode_;
};

// A manifest for the fixture plugin; a test can name another entry script to get a worker that
// cannot start.
ks_sdk::Manifest searching(const std::string& entry = "searches_plugin.py") {
  ks_sdk::Manifest manifest;
  manifest.id = "searcher";
  manifest.entry = entry;
  manifest.directory = ks_test::fixture("");
  // Without this flag the question ends before any worker is started.
  manifest.offers_searches = true;
  return manifest;
}

ks_core::api::SearchOffers ask(const ks_sdk::Manifest& manifest, ModeLease& lease, FakeSettings& settings,
                               double deadline = ks_core::api::QUESTION_DEADLINE) {
  // The question only points at the settings and the lease. run_on_loop returns after the question
  // is finished, so both need to live no longer than this call.
  ks_core::api::SearchQuestion question;
  question.settings = &settings;
  question.engines = &lease;
  question.program = ks_test::core_bin();
  question.deadline = deadline;
  return ks_test::run_on_loop([&]() -> asio::awaitable<ks_core::api::SearchOffers> {
    co_return co_await ks_core::api::ask_searches(manifest, question);
  });
}

TEST(Searches, KeepsTheOffersThatAreObjectsAndTheWords) {
  LogCapture log("ks_core.api.services");
  FakeSettings settings;
  ModeLease lease("mixed");
  const auto answer = ask(searching(), lease, settings);
  // The worker's list is filtered: only entries that are objects remain, and the others are
  // dropped without a warning.
  EXPECT_EQ(answer.offers, (std::vector<Json>{{{"id", "a"}, {"home", "https://a.test/"}, {"label", "a.label"}}}));
  EXPECT_EQ(*ks_sdk::i18n::resolve(answer.words, "a.label"), "Search A");
  EXPECT_EQ(lease.released, 1);
  EXPECT_TRUE(log.messages().empty());

  // An answer without a list of offers still delivers its words, so the two parts are read
  // independently.
  ModeLease listless("no-list");
  const auto no_list = ask(searching(), listless, settings);
  EXPECT_TRUE(no_list.offers.empty());
  EXPECT_EQ(*ks_sdk::i18n::resolve(no_list.words, "k"), "v");
}

TEST(Searches, AListOfWordsCostsOnlyTheWords) {
  LogCapture log("ks_core.api.services");
  FakeSettings settings;
  // The reverse case: the words come as a list and are lost with one warning, while the offer is
  // kept.
  ModeLease lease("i18n-list");
  const auto answer = ask(searching(), lease, settings);
  EXPECT_EQ(answer.offers, (std::vector<Json>{{{"id", "a"}}}));
  EXPECT_TRUE(answer.words.empty());
  EXPECT_THAT(log.messages(), ElementsAre(HasSubstr("plugin searcher answered searches with an unreadable dictionary")));
}

TEST(Searches, TheWorkersCallsAreAnsweredAsAProbesAre) {
  FakeSettings settings;
  // In this mode the worker makes rpc calls of its own and puts their results into its single
  // offer, which is how the test sees them.
  ModeLease lease("calls");
  const auto answer = ask(searching(), lease, settings);
  ASSERT_EQ(answer.offers.size(), 1u);
  const auto& offer = answer.offers[0];
  EXPECT_THAT(offer["put"].get<std::string>(), HasSubstr("settings.put has nowhere to write on this core"));
  EXPECT_THAT(offer["query"].get<std::string>(), HasSubstr("unknown rpc method 'items.query'"));
  EXPECT_EQ(offer["seen"], (Json{{"k", "plugin:other"}}));
  // Only the read reached the settings service; the refused write and query did not.
  ASSERT_EQ(settings.reads.size(), 1u);
  // The question makes up its own address: "probe:" and twelve hex digits.
  EXPECT_THAT(settings.reads[0].address, testing::MatchesRegex("probe:[0-9a-f]{12}"));
}

TEST(Searches, AWorkerThatCannotAnswerGivesTheEmptyAnswerAndOneWarning) {
  FakeSettings settings;
  struct Case {
    const char* name;
    ks_sdk::Manifest manifest;
    const char* mode;
    double deadline;
  };
  // A worker that exits, one that outlasts a deadline shortened to one second, and a script that
  // does not exist. The caller cannot tell them apart by the result: each gives an empty answer
  // and one warning, not an exception.
  const std::vector<Case> cases = {
      {"exits", searching(), "exit", ks_core::api::QUESTION_DEADLINE},
      {"too slow", searching(), "slow", 1.0},
      {"no script", searching("no_such_script.py"), "mixed", ks_core::api::QUESTION_DEADLINE},
  };
  for (const auto& c : cases) {
    // Captured anew per case, since each must produce its own single warning.
    LogCapture log("ks_core.api.services");
    ModeLease lease(c.mode);
    const auto answer = ask(c.manifest, lease, settings, c.deadline);
    EXPECT_TRUE(answer.offers.empty()) << c.name;
    EXPECT_TRUE(answer.words.empty()) << c.name;
    EXPECT_THAT(log.messages(), ElementsAre(HasSubstr("plugin searcher did not answer searches"))) << c.name;
  }
}

TEST(Searches, APluginThatOffersNoneStartsNoWorker) {
  LogCapture log("ks_core.api.services");
  FakeSettings settings;
  ModeLease lease("mixed");
  auto manifest = searching();
  // The mode would produce an offer, so the empty result is due to this flag alone.
  manifest.offers_searches = false;
  const auto answer = ask(manifest, lease, settings);
  EXPECT_TRUE(answer.offers.empty());
  EXPECT_EQ(lease.released, 0);
  EXPECT_TRUE(log.messages().empty());
}

}  // namespace
