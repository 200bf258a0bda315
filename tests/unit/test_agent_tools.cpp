// The agent service's tool registry over the installed fixture tool plugins,
// each asked through its real tool worker started from the built ks-core.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>

#include "ipc_helpers.hpp"
#include "ks_core/agent/service.hpp"
#include "ks_core/events.hpp"
#include "ks_core/paths.hpp"
#include "ks_core/plugins/registry.hpp"
#include "ks_core/storage/core_db.hpp"
#include "log_capture.hpp"
#include "temp_folder.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ks_sdk::Json;

std::vector<std::string> named(const std::vector<ks_core::mcp::Registered>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back((record.plugin ? record.plugin->id : "core") + ":" + record.name());
  return out;
}

struct Agent {
  ks_test::TempFolder install{"ks-agent-tools"};
  fs::path plugins_dir = fs::path(KS_FIXTURES_DIR) / "tool_plugins";
  ks_core::paths::CorePaths paths{install.path(), install.path() / "projects", install.path() / "downloads",
                                  plugins_dir};
  ks_core::storage::Connection db = ks_core::storage::core_db::open_core_db(install.path());
  ks_core::events::Broadcaster events{0};
  std::shared_ptr<ks_core::plugins::PluginRegistry> plugins =
      std::make_shared<ks_core::plugins::PluginRegistry>(plugins_dir);

  std::shared_ptr<ks_core::agent::AgentService> build(std::optional<std::map<std::string, std::string>> environ,
                                                      bool journal) {
    ks_core::agent::AgentSetup setup;
    setup.core_db = &db;
    setup.events = &events;
    setup.paths = &paths;
    setup.plugins = plugins;
    setup.rpc_for = [](const ks_sdk::Manifest&) {
      return [](const std::string&, const Json&) -> asio::awaitable<Json> { co_return Json::object(); };
    };
    setup.words = [](const ks_sdk::Manifest*, std::string_view key, const Json&, std::string_view) {
      return std::string(key);
    };
    setup.ask = [](std::string) -> asio::awaitable<std::vector<ks_core::plugins::Candidate>> {
      co_return std::vector<ks_core::plugins::Candidate>{};
    };
    setup.language = [] { return std::string(); };
    if (journal) setup.journal = std::make_shared<ks_core::mcp::DevJournal>(install.path() / "agent-journal");
    setup.environ = std::move(environ);
    setup.program = ks_test::core_bin();
    return ks_core::agent::AgentService::build(std::move(setup));
  }
};

using ks_test::run_on_loop;

TEST(AgentTools, TheFirstInstalledPluginHoldsASharedNameAndASilentOneIsLeftOutAfterItsDeadline) {
  // The silent plugin's 30 seconds pass quickly on the product clock, yet
  // slowly enough (3 s) for the others' workers to start and answer on a
  // loaded machine under the sanitizers.
  ::setenv("KS_TEST_CLOCK_SCALE", "0.1", 1);
  static const std::string GIVEN_UP =
      "plugin gamma offers no tools: gamma: the tool worker was started 5 times without answering; "
      "restart Kestrin to try again";
  ks_test::LogCapture log("ks_core.mcp.registry");
  Agent agent;
  auto service = agent.build(std::nullopt, false);
  auto& registry = *service->registry;
  // One loop for the whole test: a live tool worker keeps its loop busy
  // until it is closed.
  const std::string audience = "agent", name = "fetch", beta = "beta";
  std::vector<std::vector<std::string>> listings;
  std::vector<std::string> paragraphs;
  std::optional<ks_core::mcp::Registered> found;
  // The MCP endpoint over the same registry.
  const std::vector<Json> messages = {
      Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
           {"params", {{"protocolVersion", "2025-06-18"}, {"clientInfo", {{"name", "Claude"}, {"version", "1"}}}}}},
      Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}}};
  const std::string client = "Claude 1";
  std::vector<std::optional<Json>> answers;
  run_on_loop([&]() -> asio::awaitable<void> {
    for (int listing = 0; listing < 2; ++listing) {
      const auto tools = co_await registry.tools(audience);
      listings.push_back(named(tools));
    }
    paragraphs = co_await registry.instructions();
    found = co_await registry.find(name, audience, beta);
    for (const Json& message : messages) answers.push_back(co_await service->protocol->handle(message, client));
    // A start slower than the deadline (a loaded machine) is not one the
    // worker was asked at, so the giving up may need a listing or two more.
    for (int more = 0; more < 6 && log.count(GIVEN_UP) == 0; ++more) co_await registry.tools(audience);
    co_await service->close();
  });
  for (const auto& listing : listings)
    EXPECT_EQ(listing, (std::vector<std::string>{"core:identify", "core:get_environment", "alpha:fetch", "alpha:alpha",
                                                 "beta:beta"}));
  EXPECT_EQ(paragraphs, (std::vector<std::string>{"Ask alpha.", "Ask beta."}));
  EXPECT_TRUE(found && found->plugin->id == "beta");
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(answers[0] && answers[1]);
  const std::string instructions = (*answers[0])["result"]["instructions"];
  const std::string paragraphs_of_plugins = "\n\nAsk alpha.\n\nAsk beta.";
  ASSERT_GT(instructions.size(), paragraphs_of_plugins.size());
  EXPECT_EQ(instructions.substr(instructions.size() - paragraphs_of_plugins.size()), paragraphs_of_plugins);
  std::vector<std::string> listed;
  for (const Json& tool : (*answers[1])["result"]["tools"]) listed.push_back(tool["name"]);
  EXPECT_EQ(listed, (std::vector<std::string>{"identify", "get_environment", "fetch", "alpha", "beta"}));
  EXPECT_EQ(log.count("plugin beta: tool 'fetch' dropped, the name is already alpha's"), 1u);
  // Asked at every listing, since it was never heard; the unusable one never.
  // Silent at each of its five starts, then given up on: warned once.
  EXPECT_GE(log.count("plugin gamma did not list its tools"), 5u);
  EXPECT_EQ(log.count(GIVEN_UP), 1u);
  EXPECT_EQ(log.count("delta"), 0u);
}

TEST(AgentTools, TheCoresOwnToolsReadTheEnvironmentAndTheJournalAddsReportIssue) {
  struct Case {
    std::map<std::string, std::string> environ;
    bool window, browser;
  };
  const std::vector<Case> cases = {
      {{}, false, false},
      {{{"KS_BROWSER_SOCKET", " \t"}, {"KS_BROWSER_HOST", ""}}, false, false},
      {{{"KS_BROWSER_HOST", "/opt/browser"}}, false, true},
      {{{"KS_BROWSER_SOCKET", "/run/shell.sock"}}, true, true},
  };
  for (const Case& c : cases) {
    Agent agent;
    auto service = agent.build(c.environ, false);
    const std::string name = "get_environment", audience = "agent";
    const Json environment = run_on_loop([&]() -> asio::awaitable<Json> {
      const auto tool = co_await service->registry->find(name, audience);
      const auto answer = co_await tool->handler(Json::object());
      co_return answer.result();
    });
    EXPECT_EQ(environment["window"], c.window);
    EXPECT_EQ(environment["browser"], c.browser);
    EXPECT_EQ(environment["mode"], c.window ? "desktop" : "server");
  }
  Agent agent;
  auto with_journal = agent.build(std::map<std::string, std::string>{}, true);
  // One of the core's own: found without asking any plugin. Without a
  // journal the listing of the test above has no report_issue.
  EXPECT_TRUE(run_on_loop([&] { return with_journal->registry->find("report_issue", "agent"); }).has_value());
  // Nothing was started for these lookups, and no journal line written.
  EXPECT_FALSE(fs::exists(agent.install.path() / "agent-journal"));
}

}  // namespace
