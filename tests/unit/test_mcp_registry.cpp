// The tool registry over a scripted pool: what each plugin answers "tools",
// or how its ask fails, is set per plugin id, and every ask is counted.

#include "ks_core/mcp/registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <map>

#include "ks_core/background/tasks.hpp"
#include "ks_core/background/waiting.hpp"
#include "ks_core/plugins/tool_workers.hpp"
#include "ks_sdk/protocol.hpp"
#include "ipc_helpers.hpp"
#include "log_capture.hpp"

namespace {

namespace asio = boost::asio;
using ks_core::mcp::CoreTool;
using ks_core::mcp::Registered;
using ks_core::mcp::ToolRegistry;
using ks_core::plugins::InstalledPlugin;
using ks_sdk::Json;
namespace tools = ks_sdk::tools;

Json schema() { return Json{{"type", "object"}, {"additionalProperties", false}, {"properties", Json::object()}}; }

// An audience written as {"core", "ui"} becomes a JSON array, since its elements are not key and
// value pairs.
Json declared(const std::string& name, Json audience = Json::array({"agent"}), Json input = schema()) {
  return Json{{"name", name},      {"description", "Does " + name + "."}, {"input_schema", std::move(input)},
              {"hints", Json::object()}, {"audience", std::move(audience)}};
}

// A core tool here serves the agent audience alone, which later decides what find() answers for
// other audiences. Its handler returns an empty result and is not called by these tests.
CoreTool core_tool(const std::string& name, Json input = schema()) {
  return CoreTool{tools::parse_tool(declared(name, Json::array({"agent"}), std::move(input))),
                  [](Json) -> asio::awaitable<tools::ToolResult> { co_return tools::ToolResult(); }};
}

// With the defaults a plugin is usable and gets asked; a false offers_tools or a protocol of 99
// takes it out.
InstalledPlugin installed(const std::string& id, bool offers_tools = true, std::int64_t protocol = ks_sdk::PROTOCOL_VERSION) {
  InstalledPlugin plugin;
  plugin.manifest.id = id;
  plugin.manifest.protocol = protocol;
  plugin.manifest.offers_tools = offers_tools;
  return plugin;
}

// What one plugin does when asked.
using Behaviour = std::function<asio::awaitable<Json>()>;

// The answer is captured by value, and the closure that holds it sits in Pool::behaviour. A
// suspended coroutine still reads its captures from there, so an entry must not be replaced while
// its ask is running.
Behaviour answers(Json answer) {
  return [answer]() -> asio::awaitable<Json> { co_return answer; };
}
Behaviour lists(std::vector<Json> declarations, Json instructions = "") {
  return answers(Json{{"tools", std::move(declarations)}, {"instructions", std::move(instructions)}});
}

// Both hooks hold this, so a Pool is declared before the registry that uses it and must outlive
// it.
struct Pool {
  std::vector<InstalledPlugin> plugins;
  std::map<std::string, Behaviour> behaviour;
  std::map<std::string, int> asked;

  ks_core::mcp::PluginsSource source() {
    return [this] { return std::make_shared<const std::vector<InstalledPlugin>>(plugins); };
  }
  ks_core::mcp::AskTools ask() {
    return [this](const ks_sdk::Manifest& manifest) -> asio::awaitable<Json> {
      // Counted before the behaviour runs, so asks that throw or are cancelled count too. A plugin
      // without a behaviour makes at() throw, but its ask already shows in asked.
      ++asked[manifest.id];
      co_return co_await behaviour.at(manifest.id)();
    };
  }
  int total() const {
    int n = 0;
    for (const auto& [id, count] : asked) n += count;
    return n;
  }
};

// Each record as "owner:name", the owner "core" for the core's own.
std::vector<std::string> named(const std::vector<Registered>& records) {
  std::vector<std::string> out;
  for (const Registered& record : records) out.push_back((record.plugin ? record.plugin->id : "core") + ":" + record.name());
  return out;
}
std::string named(const std::optional<Registered>& record) {
  return record ? named(std::vector<Registered>{*record}).front() : "none";
}

using ks_test::run_on_loop;

using Strings = std::vector<std::string>;

// Each on a loop of its own, run to its end.
Strings listed(ToolRegistry& registry, const std::string& audience) {
  return named(run_on_loop([&] { return registry.tools(audience); }));
}
// Without a plugin the name is looked up in the server's merged order; with one, among that
// plugin's own tools, including those the order left out.
std::string found(ToolRegistry& registry, const std::string& name, const std::string& audience,
                  std::optional<std::string> plugin = std::nullopt) {
  return named(run_on_loop([&] { return registry.find(name, audience, plugin); }));
}
Strings paragraphs(ToolRegistry& registry) {
  return run_on_loop([&] { return registry.instructions(); });
}

TEST(ToolRegistry, ServesTheCoreFirstThenPluginsAsInstalledAndTheFirstClaimOnANameWins) {
  ks_test::LogCapture log("ks_core.mcp.registry");
  Pool pool;
  pool.plugins = {installed("alpha"), installed("beta"), installed("gamma", false), installed("delta", true, 99)};
  // Alpha loses fetch to the core and wins grab. Beta loses grab to alpha and its second look to
  // its own first, so the agent sees four tools, two of them the core's.
  pool.behaviour["alpha"] = lists({declared("fetch"), declared("grab"), declared("panel", {"ui"})});
  pool.behaviour["beta"] = lists({declared("grab"), declared("look"), declared("look")});
  ToolRegistry registry({core_tool("fetch"), core_tool("env")}, pool.source(), pool.ask());
  EXPECT_EQ(pool.total(), 0);

  EXPECT_EQ(listed(registry, "agent"), (Strings{"core:fetch", "core:env", "alpha:grab", "beta:look"}));
  EXPECT_EQ(listed(registry, "ui"), (Strings{"alpha:panel"}));
  EXPECT_EQ(listed(registry, "robot"), Strings{});
  // Only usable plugins that offer tools are asked, each once until forgotten.
  EXPECT_EQ(pool.asked, (std::map<std::string, int>{{"alpha", 1}, {"beta", 1}}));
  const auto core_validator = run_on_loop([&] { return registry.find("env", "agent"); })->validator;

  // forget() drops what the plugins answered but not the core's part: the validator of env is
  // equal before and after, while both plugins are asked a second time.
  registry.forget();
  EXPECT_EQ(listed(registry, "agent").size(), 4u);
  EXPECT_EQ(pool.asked, (std::map<std::string, int>{{"alpha", 2}, {"beta", 2}}));
  EXPECT_EQ(run_on_loop([&] { return registry.find("env", "agent"); })->validator, core_validator);
  // Each conflict once for the registry's life, across listings and forget().
  EXPECT_EQ(log.lines(), (Strings{
                             "warning plugin alpha: tool 'fetch' dropped, the name is already the core's",
                             "warning plugin beta: tool 'grab' dropped, the name is already alpha's",
                             "warning plugin beta: tool 'look' dropped, the name is already beta's",
                         }));
}

TEST(ToolRegistry, FindsByNameForOneAudienceOrAmongOnePluginsTools) {
  ks_test::LogCapture log("ks_core.mcp.registry");
  Pool pool;
  pool.plugins = {installed("alpha"), installed("beta")};
  pool.behaviour["alpha"] = lists({declared("catalog_check", {"core"}), declared("fetch", {"core"}),
                                   declared("panel", {"ui"}), declared("both", {"core", "ui"})});
  pool.behaviour["beta"] = lists({declared("catalog_check", {"core"}), declared("both", {"core", "ui"})});
  ToolRegistry registry({core_tool("fetch")}, pool.source(), pool.ask());

  // The core's names are settled without asking any plugin.
  EXPECT_EQ(found(registry, "fetch", "agent"), "core:fetch");
  EXPECT_EQ(found(registry, "fetch", "ui"), "none");
  EXPECT_EQ(pool.total(), 0);

  // Tools for the core audience alone may share a name across plugins, so both catalog_check
  // entries are listed. A name that also serves ui goes to the first plugin that claims it, so
  // beta's tool named both is missing even from the core listing.
  EXPECT_EQ(listed(registry, "core"), (Strings{"alpha:catalog_check", "alpha:fetch", "alpha:both", "beta:catalog_check"}));
  EXPECT_EQ(found(registry, "catalog_check", "core"), "alpha:catalog_check");
  EXPECT_EQ(found(registry, "catalog_check", "core", "beta"), "beta:catalog_check");
  // The core owns the name fetch, and its tool does not serve this audience. The search ends
  // there, although the listing above holds alpha:fetch; naming the plugin gets past the core's
  // claim.
  EXPECT_EQ(found(registry, "fetch", "core"), "none");
  EXPECT_EQ(found(registry, "fetch", "core", "alpha"), "alpha:fetch");
  EXPECT_EQ(found(registry, "panel", "ui"), "alpha:panel");
  EXPECT_EQ(found(registry, "panel", "agent"), "none");
  // Left out of the server's order, still found by its plugin.
  EXPECT_EQ(found(registry, "both", "ui"), "alpha:both");
  EXPECT_EQ(found(registry, "both", "ui", "beta"), "beta:both");
  EXPECT_EQ(found(registry, "fetch", "agent", "alpha"), "none");
  EXPECT_EQ(found(registry, "fetch", "core", ""), "none");
  // An unknown plugin does not fall back to the merged order, which would have given
  // alpha:catalog_check.
  EXPECT_EQ(found(registry, "catalog_check", "core", "omega"), "none");
  EXPECT_EQ(pool.total(), 2);
  EXPECT_EQ(log.lines(), (Strings{"warning plugin beta: tool 'both' dropped, the name is already alpha's"}));
}

TEST(ToolRegistry, KeepsEachDeclarationThatPassesAndLogsWhyTheOthersWereDropped) {
  ks_test::LogCapture log("ks_core.mcp.registry");
  Pool pool;
  pool.plugins = {installed("alpha"), installed("beta"), installed("gamma"), installed("delta")};
  Json no_hints = declared("fetch");
  no_hints.erase("hints");
  Json property = Json{{"type", "string"}, {"description", "A word."}, {"minLength", -1}};
  Json bad_schema = schema();
  // A key of the plugin's own that would start a line of its own in the log.
  bad_schema["properties"]["word\n2026-01-01 00:00:00 ERROR forged"] = property;
  // Positions count from 0 over the seven entries, dropped ones included. 42 is #3 and the empty
  // name is #4, and the log shows the position because neither has a name to print. Bad neighbours
  // do not cost alpha its tools one and two.
  pool.behaviour["alpha"] = lists({no_hints, declared("one"), declared("Bad Name"), 42, declared(""),
                                   declared("word", {"agent"}, bad_schema), declared("two")},
                                  "  Use one.\n");
  // Tools that are an object, null or absent, and instructions that are a number, are taken as
  // nothing offered. None of these three plugins adds a line to the log.
  pool.behaviour["beta"] = answers(Json{{"tools", Json::object()}, {"instructions", 7}});
  pool.behaviour["gamma"] = answers(Json{{"tools", nullptr}});
  pool.behaviour["delta"] = answers(Json::object());
  ToolRegistry registry({}, pool.source(), pool.ask());

  EXPECT_EQ(listed(registry, "agent"), (Strings{"alpha:one", "alpha:two"}));
  EXPECT_EQ(paragraphs(registry), Strings{"Use one."});
  // Heard with no tools is heard: not asked again.
  listed(registry, "agent");
  EXPECT_EQ(pool.total(), 4);
  const Strings lines = log.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("warning plugin alpha: tool 'fetch' dropped: plugin alpha: tool #0 'fetch': hints", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind("warning plugin alpha: tool 'Bad Name' dropped: tool 'Bad Name': the name must match", 0),
            0u)
      << lines[1];
  EXPECT_EQ(lines[2], "warning plugin alpha: tool '#3' dropped: plugin alpha: tool #3: a declaration must be an object");
  EXPECT_EQ(lines[3].rfind("warning plugin alpha: tool '#4' dropped: tool '': the name must match", 0), 0u) << lines[3];
  EXPECT_EQ(lines[4].rfind("warning plugin alpha: tool 'word' dropped: ", 0), 0u) << lines[4];
  EXPECT_NE(lines[4].find("minLength"), std::string::npos) << lines[4];
  // The property's line break shows as a backslash and an n. The message quotes the plugin's own
  // key, so this escape is what keeps one refusal on one line.
  EXPECT_NE(lines[4].find("(at '/properties/word\\n2026-01-01 00:00:00 ERROR forged"), std::string::npos) << lines[4];
  for (const std::string& line : lines) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  // Expected refusals carry no trace of where they were raised.
  for (const std::string& line : lines) EXPECT_EQ(line.find("ToolDeclarationError"), std::string::npos) << line;
}

TEST(ToolRegistry, APluginNotHeardIsAskedAgainAndAWorkerGivenUpOnIsWarnedOnce) {
  ks_test::LogCapture log("ks_core.mcp.registry");
  Pool pool;
  pool.plugins = {installed("alpha"), installed("beta"), installed("gamma")};
  const std::string given_up =
      "alpha: the tool worker was started 5 times without answering; restart Kestrin to try again";
  pool.behaviour["alpha"] = [given_up]() -> asio::awaitable<Json> {
    throw ks_core::plugins::WorkerUnavailable(given_up);
    // Not reached, but it makes the lambda a coroutine, so the exception is thrown when the ask is
    // awaited and not when the lambda is called.
    co_return Json();
  };
  pool.behaviour["beta"] = []() -> asio::awaitable<Json> {
    throw ks_core::plugins::ListTimeout("the tool worker of beta did not list its tools within 30.0s");
    co_return Json();
  };
  pool.behaviour["gamma"] = lists({declared("fetch")}, "Gamma.");
  ToolRegistry registry({}, pool.source(), pool.ask());

  for (int i = 0; i < 3; ++i) EXPECT_EQ(listed(registry, "agent"), Strings{"gamma:fetch"});
  EXPECT_EQ(paragraphs(registry), Strings{"Gamma."});
  // Three listings and one call for paragraphs make four loads. Alpha and beta fail in all four
  // and are asked again; gamma was heard the first time and is not.
  EXPECT_EQ(pool.asked, (std::map<std::string, int>{{"alpha", 4}, {"beta", 4}, {"gamma", 1}}));
  EXPECT_EQ(log.count("plugin alpha offers no tools: " + given_up), 1u);
  EXPECT_EQ(log.count("plugin beta did not list its tools (") + 0, 4u);
  EXPECT_EQ(log.lines().size(), 5u);
}

TEST(ToolRegistry, AsksEveryPluginAtOnceOnceForListingsThatMeetAndKeepsInstallationOrder) {
  Pool pool;
  pool.plugins = {installed("alpha"), installed("beta")};
  // Asking one plugin after the other would leave alpha waiting for an event that beta has not
  // been asked to set.
  ks_core::background::AsyncEvent alpha_may_answer;
  std::vector<std::string> answered;
  pool.behaviour["alpha"] = [&]() -> asio::awaitable<Json> {
    co_await alpha_may_answer.wait();
    answered.push_back("alpha");
    co_return Json{{"tools", Json::array({declared("a")})}, {"instructions", "A."}};
  };
  pool.behaviour["beta"] = [&]() -> asio::awaitable<Json> {
    answered.push_back("beta");
    // alpha answers only once beta has: both were asked at the same time.
    alpha_may_answer.set();
    co_return Json{{"tools", Json::array({declared("b")})}, {"instructions", "B."}};
  };
  ToolRegistry registry({}, pool.source(), pool.ask());

  std::vector<std::string> first, second;
  asio::io_context io;
  const std::string audience = "agent";
  // Both listings are queued before the loop starts, so the second can meet the first load in
  // progress and must share it: one ask per plugin. detached discards an exception, so a failed
  // listing would show as an empty vector.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = named(co_await registry.tools(audience)); },
                 asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { second = named(co_await registry.tools(audience)); },
                 asio::detached);
  io.run();
  EXPECT_EQ(answered, (Strings{"beta", "alpha"}));
  EXPECT_EQ(first, (Strings{"alpha:a", "beta:b"}));
  EXPECT_EQ(second, first);
  EXPECT_EQ(pool.asked, (std::map<std::string, int>{{"alpha", 1}, {"beta", 1}}));
  EXPECT_EQ(paragraphs(registry), (Strings{"A.", "B."}));
}

TEST(ToolRegistry, ACancelledListingCancelsItsAsksStoresNothingAndLetsTheNextLoad) {
  Pool pool;
  pool.plugins = {installed("alpha")};
  ks_core::background::AsyncEvent never;
  // The behaviour reads the flag at the time of the ask, so clearing it later lets the next one
  // answer.
  bool hang = true;
  pool.behaviour["alpha"] = [&]() -> asio::awaitable<Json> {
    if (hang) co_await never.wait();
    co_return Json{{"tools", Json::array({declared("a")})}};
  };
  ToolRegistry registry({}, pool.source(), pool.ask());
  const std::string audience = "agent";
  const std::string name = "listing";
  ks_core::background::Task::End end = ks_core::background::Task::End::running;
  run_on_loop([&]() -> asio::awaitable<void> {
    const auto loop = co_await asio::this_coro::executor;
    auto listing = ks_core::background::spawn(loop, name, [&]() -> asio::awaitable<void> {
      co_await registry.tools(audience);
    });
    // The pause gives the listing time to reach the hanging ask; cancelling sooner could stop it
    // before alpha was asked.
    co_await ks_core::background::sleep_for(std::chrono::milliseconds(20));
    listing->cancel();
    // join() waits until the cancellation has run through; end() read before that could still say
    // running.
    co_await listing->join();
    end = listing->end();
  });
  EXPECT_EQ(end, ks_core::background::Task::End::cancelled);
  hang = false;
  EXPECT_EQ(listed(registry, "agent"), Strings{"alpha:a"});
  // The cancelled ask and the new one. A count of 1 would mean that the first had left a result
  // behind, and a load still marked as open would have blocked the listing above.
  EXPECT_EQ(pool.asked["alpha"], 2);
}

TEST(ToolRegistry, ACoreSchemaThatIsNotJsonSchemaFailsEveryCaller) {
  Pool pool;
  // The minimum is the text "1" where JSON Schema wants a number. In a plugin's tool a bad schema
  // costs that one tool and a warning, but in the core's own it makes listings and searches throw.
  ToolRegistry registry({core_tool("fetch", Json{{"type", "object"},
                                                 {"additionalProperties", false},
                                                 {"properties", {{"n", {{"type", "integer"}, {"description", "N."}, {"minimum", "1"}}}}}})},
                        pool.source(), pool.ask());
  // Construction passes and the error comes with use. The second round shows that it is thrown
  // again and not remembered as an empty listing.
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(run_on_loop([&] { return registry.tools("agent"); }), ks_core::mcp::SchemaError);
    EXPECT_THROW(run_on_loop([&] { return registry.find("fetch", "agent"); }), ks_core::mcp::SchemaError);
  }
}

}  // namespace
