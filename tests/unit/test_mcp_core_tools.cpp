// The core's own tools with every part of the world they read handed in: the
// plugins' verdicts, their masks, the words, the name resolver.

#include "ks_core/mcp/core_tools.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ks_core/mcp/connect.hpp"
#include "ks_core/mcp/registry.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_sdk/version.hpp"

namespace {

namespace asio = boost::asio;
using ks_core::plugins::Candidate;
using ks_core::plugins::InstalledPlugin;
using ks_sdk::Json;

// Only the id, the protocol and the recipe flag are set. The manifest gets no name here, yet the
// candidates are expected to show the id as their name. takes_recipes is stored as offers_tools,
// the field behind "takes_recipes" in the answers.
std::shared_ptr<const InstalledPlugin> plugin(const std::string& id, bool takes_recipes = false) {
  auto made = std::make_shared<InstalledPlugin>();
  made->manifest.id = id;
  made->manifest.protocol = 1;
  made->manifest.offers_tools = takes_recipes;
  return made;
}

// Stands in for everything the tools read and records what they asked for. The functions handed
// out by parts() capture this, so a World has to outlive the tools built from it.
struct World {
  asio::thread_pool pool{1};
  // Host -> what it resolves to; a host not listed resolves to nothing.
  std::map<std::string, std::vector<std::string>> dns;
  std::vector<std::string> resolved;
  // Written by call() and by the resolver, then compared to prove that name lookups leave the
  // event loop's thread.
  std::thread::id loop_thread, resolve_thread;
  std::vector<Candidate> verdicts;
  std::vector<std::string> asked, matched;
  std::vector<std::string> words_asked;
  bool window = false, browser = false;
  std::mutex guard;

  ks_core::mcp::CoreToolsParts parts() {
    ks_core::mcp::CoreToolsParts parts;
    // The url is taken by value so that it lives in the coroutine's own frame. The captured this
    // lives in the function object, which call() keeps alive through its local tools.
    parts.ask = [this](std::string url) -> asio::awaitable<std::vector<Candidate>> {
      asked.push_back(url);
      co_return verdicts;
    };
    // Returns the same plugins as ask, but without their verdicts. A test can therefore tell which
    // route was taken: matched fills instead of asked, and no weight reaches the answer.
    parts.matching = [this](const std::string& url) {
      matched.push_back(url);
      std::vector<std::shared_ptr<const InstalledPlugin>> out;
      for (const auto& pair : verdicts) out.push_back(pair.plugin);
      return out;
    };
    // The text spells out its own inputs, so an expected reason such as "a:probe.failed{}:en"
    // checks plugin, key, params and locale at once. The manifest is dereferenced and must not be
    // null.
    parts.words = [this](const ks_sdk::Manifest* manifest, std::string_view key, const Json& params,
                         std::string_view locale) {
      const std::string said = manifest->id + ":" + std::string(key) + params.dump() + ":" + std::string(locale);
      words_asked.push_back(said);
      return said;
    };
    parts.window = [this] { return window; };
    parts.browser = [this] { return browser; };
    // Differs from the "en" expected in the reasons of identify, so mixing up the two languages
    // would show.
    parts.language = [] { return std::string("de"); };
    parts.pool = pool.get_executor();
    // Runs on the pool's thread while the handler waits on the loop, hence the lock around what it
    // records. An unlisted host gives an empty list, not an exception.
    parts.resolve = [this](const std::string& host) {
      std::lock_guard lock(guard);
      resolved.push_back(host);
      resolve_thread = std::this_thread::get_id();
      const auto found = dns.find(host);
      return found == dns.end() ? std::vector<std::string>{} : found->second;
    };
    return parts;
  }

  // Builds the tools anew, runs one handler to its end on a private loop and returns its result.
  // An exception from the handler, or an unknown tool name, comes out of done.get() and fails the
  // test.
  ks_sdk::tools::ToolResult call(const std::string& tool, Json arguments) {
    auto tools = ks_core::mcp::core_tools(parts());
    asio::io_context io;
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<ks_sdk::tools::ToolResult> {
          loop_thread = std::this_thread::get_id();
          for (auto& one : tools)
            if (one.declaration.name() == tool) co_return co_await one.handler(arguments);
          throw std::logic_error("no tool " + tool);
        },
        asio::use_future);
    // Has to come before done.get(): the loop runs on this very thread, so waiting on the future
    // first would block forever.
    io.run();
    return done.get();
  }
};

TEST(CoreTools, DeclareIdentifyThenGetEnvironmentWithSchemasTheMetaSchemaAccepts) {
  World world;
  const auto tools = ks_core::mcp::core_tools(world.parts());
  // Fatal on failure, because the lines below index both entries.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].declaration, ks_core::mcp::IDENTIFY());
  EXPECT_EQ(tools[1].declaration, ks_core::mcp::GET_ENVIRONMENT());
  EXPECT_EQ(tools[0].declaration.to_dict()["hints"],
            (Json{{"read_only", true}, {"destructive", false}, {"idempotent", false}, {"open_world", true}}));
  EXPECT_EQ(tools[1].declaration.to_dict()["hints"],
            (Json{{"read_only", true}, {"destructive", false}, {"idempotent", true}, {"open_world", false}}));
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(tools[0].declaration.input_schema().dump(),
            R"({"type":"object","properties":{"url":{"type":"string","description":"The address, as the person gave it."}},"required":["url"],"additionalProperties":false})");
  for (const auto& tool : tools) EXPECT_NO_THROW(ks_core::mcp::validator_of(tool.declaration));
  // Building asks nothing of the world.
  EXPECT_TRUE(world.asked.empty() && world.matched.empty() && world.resolved.empty());
}

TEST(CoreTools, IdentifyNeverProbesThePersonsOwnNetwork) {
  struct Case {
    std::string typed;
    std::string url;
    // Empty when the address has no host, as with a magnet link; the resolver must then not be
    // called at all.
    std::optional<std::string> resolves;  // the host asked of the resolver
    bool own;
  };
  const std::vector<Case> cases = {
      {"  shop.example/cats  ", "https://shop.example/cats", "shop.example", false},
      {"http://10.0.0.1/", "http://10.0.0.1/", "10.0.0.1", true},
      {"http://localhost:8080/x", "http://localhost:8080/x", "localhost", true},
      {"http://[::1]:80/", "http://[::1]:80/", "::1", true},
      {"https://cgnat.example/", "https://cgnat.example/", "cgnat.example", true},
      {"https://mixed.example/", "https://mixed.example/", "mixed.example", true},
      {"https://nowhere.example/", "https://nowhere.example/", "nowhere.example", false},
      {"magnet:?xt=urn:btih:abc", "magnet:?xt=urn:btih:abc", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // A fresh World for each case, so the recorded lists hold only that case's calls.
    World world;
    world.dns = {{"shop.example", {"93.184.216.34"}},
                 {"10.0.0.1", {"10.0.0.1"}},
                 {"localhost", {"127.0.0.1"}},
                 {"::1", {"::1"}},
                 {"cgnat.example", {"100.64.1.1"}},
                 {"mixed.example", {"93.184.216.34", "192.168.1.2"}}};
    // Had the plugin been asked, the advice would be "no_recipe_needed", so "not_asked" cannot
    // come about by accident.
    world.verdicts = {{plugin("pics"), Json{{"verdict", "mine"}, {"weight", 0.9}}}};
    const auto answer = world.call("identify", Json{{"url", c.typed}});
    const Json& result = answer.result();
    EXPECT_EQ(result["url"], c.url) << c.typed;
    EXPECT_EQ(world.resolved, c.resolves ? std::vector<std::string>{*c.resolves} : std::vector<std::string>{})
        << c.typed;
    if (c.resolves) {
      // A lookup can block, and on the loop's thread it would hold up everything else running
      // there.
      EXPECT_NE(world.resolve_thread, world.loop_thread) << c.typed;
    }
    if (c.own) {
      EXPECT_TRUE(world.asked.empty()) << c.typed;
      EXPECT_EQ(world.matched, std::vector<std::string>{c.url});
      EXPECT_EQ(result["advice"], "not_asked");
      EXPECT_EQ(result["candidates"], Json::parse(R"([{"plugin":"pics","name":"pics","verdict":"not_asked",
                                                      "takes_recipes":false}])"));
    } else {
      EXPECT_EQ(world.asked, std::vector<std::string>{c.url}) << c.typed;
      EXPECT_EQ(result["advice"], "no_recipe_needed") << c.typed;
      EXPECT_EQ(result["candidates"][0]["weight"], 0.9);
    }
    ASSERT_TRUE(answer.activity());
    EXPECT_EQ(answer.activity()->key(), "agent.identify");
    EXPECT_EQ(answer.activity()->params(), (Json{{"url", c.url}, {"advice", result["advice"]}}));
  }
}

// Only "mine" verdicts compete, and the heaviest decides. A winner without recipes gives
// "no_recipe_needed"; one that takes recipes gives "recipe_exists" above 0.5 and "generic_only" at
// 0.5. With no claim at all the advice is "generic_only".
TEST(CoreTools, IdentifyAdvisesOnTheHeaviestClaimTheEarlierOneAmongEquals) {
  const auto specialist = plugin("specialist");
  const auto recipes = plugin("recipes", true);
  const auto other = plugin("other", true);
  const Json mine = Json{{"verdict", "mine"}};
  // Takes any Json, so that weights of the wrong type, such as true or "1", can be tried too.
  auto weighing = [&](Json weight) {
    Json v = mine;
    v["weight"] = std::move(weight);
    return v;
  };
  struct Case {
    std::vector<Candidate> asked;
    std::string advice;
  };
  // A missing weight counts as 1.0, so in the third row the specialist beats the 0.3 of recipes.
  // The two rows with 0.7 on both sides differ only in order, and the first plugin wins each.
  // "Mine" with a capital is no claim.
  const std::vector<Case> cases = {
      {{}, "generic_only"},
      {{{specialist, Json{{"verdict", "not_mine"}}}, {recipes, Json{{"verdict", "unreachable"}}}}, "generic_only"},
      {{{recipes, weighing(0.3)}, {specialist, mine}}, "no_recipe_needed"},
      {{{recipes, weighing(0.5)}}, "generic_only"},
      {{{recipes, weighing(0.51)}}, "recipe_exists"},
      {{{recipes, weighing(true)}}, "recipe_exists"},
      {{{recipes, weighing("1")}}, "recipe_exists"},
      {{{recipes, weighing(0.2)}, {other, weighing(0.7)}}, "recipe_exists"},
      {{{specialist, weighing(0.7)}, {recipes, weighing(0.7)}}, "no_recipe_needed"},
      {{{recipes, weighing(0.7)}, {specialist, weighing(0.7)}}, "recipe_exists"},
      {{{recipes, Json{{"verdict", "Mine"}, {"weight", 0.9}}}}, "generic_only"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    World world;
    world.dns = {{"shop.example", {"93.184.216.34"}}};
    world.verdicts = cases[i].asked;
    EXPECT_EQ(world.call("identify", Json{{"url", "shop.example"}}).result()["advice"], cases[i].advice) << i;
  }
}

// Odd fields are mended, not refused: a missing verdict reads "unreachable", the number 7 becomes
// "7", and a missing or false weight becomes 1.0. An empty error_key or a null suggested_name
// leaves its field out, while an item_count of 0 stays.
TEST(CoreTools, IdentifyMakesOneCandidatePerVerdictAndMarksWhatAPageSuggested) {
  World world;
  world.verdicts = {
      {plugin("a"), Json{{"verdict", "unreachable"}, {"error_key", "probe.failed"}, {"url", "x"}, {"cached", true}}},
      {plugin("b", true), Json{{"verdict", "mine"}, {"suggested_name", "Cats"}, {"item_count", 0},
                               {"error_key", "auth.needed"}, {"params", {{"site", "s"}}}, {"weight", 2}}},
      {plugin("c"), Json{{"weight", false}, {"error_key", ""}, {"suggested_name", nullptr}}},
      {plugin("d"), Json{{"verdict", 7}}},
  };
  const auto answer = world.call("identify", Json{{"url", "ftp://nohost.invalid/"}});
  EXPECT_EQ(answer.result()["candidates"], Json::parse(R"([
    {"plugin":"a","name":"a","verdict":"unreachable","takes_recipes":false,"weight":1.0,
     "reason":"a:probe.failed{}:en"},
    {"plugin":"b","name":"b","verdict":"mine","takes_recipes":true,"weight":2.0,
     "reason":"b:auth.needed{\"site\":\"s\"}:en","suggested_name":"Cats","item_count":0},
    {"plugin":"c","name":"c","verdict":"unreachable","takes_recipes":false,"weight":1.0},
    {"plugin":"d","name":"d","verdict":"7","takes_recipes":false,"weight":1.0}])"));
  // These are JSON pointers into the result. For one candidate the suggested name comes before the
  // reason, and the comparison depends on that order.
  EXPECT_EQ(answer.untrusted(),
            (std::vector<std::string>{"/candidates/0/reason", "/candidates/1/suggested_name", "/candidates/1/reason"}));
  // Plugin b holds the only "mine" verdict; it takes recipes and weighs 2, well above 0.5.
  EXPECT_EQ(answer.result()["advice"], "recipe_exists");
  // The six characters {"url" show that the url is the first key of the answer.
  EXPECT_EQ(answer.result().dump().substr(0, 6), R"({"url")");
}

TEST(CoreTools, GetEnvironmentSaysWhatThisInstallationIsAndCanDo) {
  struct Case {
    bool window, browser;
    const char* mode;
  };
  // The mode follows the window alone: a browser without a window still gives "server".
  for (const Case c : {Case{false, false, "server"}, Case{false, true, "server"}, Case{true, true, "desktop"}}) {
    World world;
    world.window = c.window;
    world.browser = c.browser;
    const auto answer = world.call("get_environment", Json::object());
    EXPECT_EQ(answer.result(), (Json{{"version", std::string(ks_sdk::VERSION)},
                                     {"os", ks_core::mcp::os_name()},
                                     {"mode", c.mode},
                                     {"window", c.window},
                                     {"browser", c.browser},
                                     {"language", "de"}}));
    ASSERT_TRUE(answer.activity());
    EXPECT_EQ(answer.activity()->key(), "agent.get_environment");
    // An empty object, not null, even though the tool has no parameters to report.
    EXPECT_EQ(answer.activity()->params(), Json::object());
    EXPECT_TRUE(answer.untrusted().empty());
  }
}

}  // namespace
