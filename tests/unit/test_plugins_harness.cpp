/*
 * Drives fixture scripts as worker processes through WorkerHarness and checks what a run and the
 * one-shot questions bring back. Work happens inside with_harness, which opens the harness's
 * scope, hands it to a coroutine and closes it again, while run_on_loop blocks until that
 * coroutine is done. In a run, start comes before collect, and the record callback may call stop;
 * probe, ask_about and searches are awaited one by one instead. Calls the worker makes meanwhile
 * go to the rpc handler in the options. CountingLeases shows that each scope gives back the lease
 * it took.
 */
#include "ipc_helpers.hpp"
#include "ks_core/plugins/harness.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace ks_core::plugins;
namespace asio = boost::asio;
using ks_sdk::Json;

namespace {

using ks_test::CountingLeases;

// The options keep the address of leases, so the counter must outlive the harness. The home folder
// set here is what the ask_about test expects to find in its question.
HarnessOptions options_with(CountingLeases& leases, RpcHandler rpc = {}) {
  HarnessOptions options;
  options.engines = &leases;
  options.rpc = std::move(rpc);
  options.program = ks_test::core_bin();
  options.grace = {0.5, 0.5};
  options.home_dir = "/home/h";
  return options;
}

WorkerPlugin conversation() { return WorkerPlugin{"fixture", ks_test::fixture("conversation.py")}; }

// Answers settings.get with the first requested key as the value of "k", so a request for "k"
// gives {"k": "k"}. Other methods throw, and the exception's text becomes the error the worker
// receives; dump() adds the quotes seen in that text.
RpcHandler settings_only() {
  return [](const std::string& method, const Json& params) -> asio::awaitable<Json> {
    if (method != "settings.get") throw std::runtime_error("unknown rpc method " + ks_sdk::Json(method).dump());
    Json answer = Json::object();
    answer["k"] = params["keys"][0];
    co_return answer;
  };
}

}  // namespace

TEST(WorkerHarness, ARunConversationArrivesInOrderAndHonoursAStop) {
  // The fixture runs with the mode "run" as its first argument, through a
  // wrapper script, because the harness starts the entry without arguments.
  CountingLeases leases;
  WorkerPlugin plugin{"fixture", ks_test::fixture("run_entry.py")};
  WorkerHarness harness(plugin, options_with(leases, settings_only()));
  std::vector<std::string> seen_keys;
  StartArgs args;
  args.run_id = "r1";
  args.project_dir = "/p";
  args.destination_root = "/d";
  args.sources = {"https://a.test/x"};
  // The coroutine holds locals by reference, which is sound because run_on_loop returns once it
  // has finished.
  RunResult result = ks_test::run_on_loop([&]() -> asio::awaitable<RunResult> {
    co_return co_await with_harness<RunResult>(harness, [&](WorkerHarness& h) -> asio::awaitable<RunResult> {
      h.start(args);
      co_return co_await h.collect([&](const Json& record) {
        if (record.contains("key")) seen_keys.push_back(record["key"]);
        // The stop is asked for from within the callback, while collect is still reading. Records
        // "c" and "o" arrive after "i5", so collect must go on to the end of the run and not
        // return at the stop.
        if (record.value("key", "") == "i5") h.stop();
      });
    });
  });
  EXPECT_EQ(leases.leased, 1);
  EXPECT_EQ(leases.released, 1);
  EXPECT_THAT(seen_keys, testing::ElementsAre("i1", "i2", "i3", "g", "i4", "i5", "c", "o"));
  ASSERT_EQ(result.items.size(), 5u);
  EXPECT_EQ(result.items[4]["key"], "i5");
  EXPECT_EQ(result.groups.size(), 1u);
  EXPECT_EQ(result.unknown, 2);  // the mystery record and the bogus frame
  EXPECT_EQ(result.result(), "stopped");
  EXPECT_TRUE(result.resumable());
  ASSERT_EQ(result.boards.size(), 1u);
  EXPECT_EQ(result.boards[0], (Json::array({Json{{"label", "x"}}})));
  ASSERT_EQ(result.rpc_calls.size(), 2u);
  EXPECT_EQ(result.rpc_calls[1], (std::pair<std::string, Json>("items.query", Json::object())));
  // The journal brings back what the worker received: first its start parameters, then the answers
  // to its two calls, "a" and "b".
  ASSERT_EQ(result.journal.size(), 2u);
  const Json start = result.journal[0]["params"]["start"];
  // Built from the project folder, "plugins" and the plugin's id: "/p" and "fixture" give
  // "/p/plugins/fixture".
  EXPECT_EQ(start["state_dir"], "/p/plugins/fixture");
  EXPECT_EQ(start["settings"], Json::object());
  EXPECT_EQ(start["locale"], "en");
  // The options do set a home folder, yet the start message leaves it out; it travels with the
  // ask_about question instead.
  EXPECT_FALSE(start.contains("home_dir"));
  const Json answers = result.journal[1]["params"];
  EXPECT_EQ(answers["a"]["result"], (Json{{"k", "k"}}));
  EXPECT_EQ(answers["b"]["error"], "unknown rpc method \"items.query\"");
  EXPECT_EQ(result.journal[1]["category"], nullptr);
}

TEST(WorkerHarness, OneShotQuestionsAnswerTheirOwnRequest) {
  CountingLeases leases;
  WorkerHarness harness(conversation(), options_with(leases, settings_only()));
  // The address can be read before the scope is entered: a fixed prefix and twelve lowercase hex
  // digits.
  EXPECT_THAT(harness.address(), testing::MatchesRegex("probe:[0-9a-f]{12}"));
  const std::vector<std::string> urls{"https://a.test/1", "https://a.test/2"};
  Json answers = Json::object();
  answers["main"] = Json{{"quality", "best"}};
  const std::string first = urls[0];
  auto [verdicts, asked, offers] = ks_test::run_on_loop([&]() -> asio::awaitable<std::tuple<Json, Json, Json>> {
    co_return co_await with_harness<std::tuple<Json, Json, Json>>(
        harness, [&](WorkerHarness& h) -> asio::awaitable<std::tuple<Json, Json, Json>> {
          // The three questions share one scope and so one worker and one lease, which is why a
          // single release is expected at the end.
          Json verdicts = co_await h.probe(urls);
          Json asked = co_await h.ask_about(first, answers, true);
          Json offers = co_await h.searches();
          co_return std::tuple{verdicts, asked, offers};
        });
  });
  // The verdicts come back as one per address, in the order the addresses were given.
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[1]["url"], "https://a.test/2");
  EXPECT_EQ(verdicts[0]["seen"], (Json{{"k", "k"}}));  // its own call was answered meanwhile
  EXPECT_EQ(asked["asked"]["answers"], (Json{{"main", {{"quality", "best"}}}}));
  EXPECT_EQ(asked["asked"]["wizard"], true);
  EXPECT_EQ(asked["asked"]["home_dir"], "/home/h");
  EXPECT_EQ(offers["offers"], Json::array());
  EXPECT_EQ(harness.stray_frames(), 3);  // one "weird" frame per question, counted and dropped
  EXPECT_EQ(leases.released, 1);
}

TEST(WorkerHarness, AQuestionHasAnOverallDeadlineEvenWhenTheWorkerKeepsTalking) {
  CountingLeases leases;
  HarnessOptions options = options_with(leases);
  // Limits the question as a whole, in seconds; the same value comes back in the message as
  // "1.0s".
  options.question_deadline = 1.0;
  WorkerPlugin plugin{"fixture", ks_test::fixture("talker_entry.py")};
  WorkerHarness harness(plugin, std::move(options));
  const std::vector<std::string> urls{"https://a.test/1"};
  std::string message = ks_test::run_on_loop([&]() -> asio::awaitable<std::string> {
    std::string message;
    try {
      co_await with_harness<Json>(harness, [&](WorkerHarness& h) -> asio::awaitable<Json> {
        co_return co_await h.probe(urls);
      });
    } catch (const QuestionTimeout& timeout) {
      message = timeout.what();
    }
    co_return message;
  });
  EXPECT_THAT(message, testing::MatchesRegex("worker pid=[0-9]+ gave no answer to the probe within 1.0s and was killed"));
  EXPECT_EQ(leases.released, 1);
}

TEST(WorkerHarness, OutsideItsScopeItRefuses) {
  // The harness is built but never entered, so there is no worker to stop and the call throws
  // instead of doing nothing.
  WorkerHarness harness(conversation());
  EXPECT_THROW(harness.stop(), std::logic_error);
  RunResult empty;
  EXPECT_EQ(empty.result(), std::nullopt);
  // An outcome record without a "result" field must read the same as having no outcome at all.
  empty.outcome = Json{{"kind", "outcome"}, {"key", "o"}};
  EXPECT_EQ(empty.result(), std::nullopt);  // no result named is no result, never "None"
  EXPECT_FALSE(empty.resumable());
}

namespace {

// Whether the built executable carries the SDK's serve loop.
bool sdk_serves() {
  const std::string command = ks_test::core_bin().string() + " --run-worker " +
                              ks_test::fixture("has_serve.py").string() + " >/dev/null 2>&1";
  // The exit status is the whole answer, so the command's output is thrown away; zero means the
  // serve loop is there.
  return std::system(command.c_str()) == 0;
}

}  // namespace

TEST(WorkerHarness, AnSdkPluginRunsInOrderStopsAndAnswersQuestions) {
  // A build without the serve loop skips the test instead of failing it.
  if (!sdk_serves()) GTEST_SKIP() << "this build's SDK has no serve loop";
  CountingLeases leases;
  std::vector<Json> calls;
  RpcHandler rpc = [&](const std::string& method, const Json& params) -> asio::awaitable<Json> {
    // Recorded before the method is checked, so refused calls are kept too. The vector is held by
    // reference and must outlive the three harnesses that get a copy of this handler.
    calls.push_back(params);
    if (method != "settings.get") throw std::runtime_error("no " + method);
    Json answer = Json::object();
    answer["k"] = "v";
    co_return answer;
  };
  WorkerPlugin plugin{"sdkfix", ks_test::fixture("sdk_plugin.py")};
  StartArgs args;
  args.run_id = "r2";
  args.project_dir = "/p";
  args.destination_root = "/d";
  args.sources = {"https://a.test/"};
  WorkerHarness run(plugin, options_with(leases, rpc));
  std::vector<std::string> keys;
  RunResult result = ks_test::run_on_loop([&]() -> asio::awaitable<RunResult> {
    co_return co_await with_harness<RunResult>(run, [&](WorkerHarness& h) -> asio::awaitable<RunResult> {
      h.start(args);
      co_return co_await h.collect([&](const Json& record) {
        // Filters by kind, so groups, outcomes and other keyed records stay out of the expected
        // order.
        if (record.value("kind", "") == "item") keys.push_back(record["key"]);
        if (record.value("key", "") == "i5") h.stop();
      });
    });
  });
  EXPECT_THAT(keys, testing::ElementsAre("i1", "i2", "i3", "i4", "i5"));
  EXPECT_EQ(result.result(), "stopped");

  const std::vector<std::string> urls{"https://a.test/1", "https://a.test/2"};
  const std::string first = urls[0];
  WorkerHarness probe(plugin, options_with(leases, rpc));
  Json verdicts = ks_test::run_on_loop([&]() -> asio::awaitable<Json> {
    // A plain lambda that passes on the awaitable of probe; urls lives outside the loop call and
    // so lasts until the answer is in.
    co_return co_await with_harness<Json>(probe, [&](WorkerHarness& h) { return h.probe(urls); });
  });
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[1]["url"], "https://a.test/2");
  EXPECT_EQ(verdicts[0]["verdict"], "mine");
  WorkerHarness ask(plugin, options_with(leases, rpc));
  Json asked = ks_test::run_on_loop([&]() -> asio::awaitable<Json> {
    co_return co_await with_harness<Json>(ask, [&](WorkerHarness& h) { return h.ask_about(first, Json::object(), true); });
  });
  EXPECT_EQ(asked["url"], "https://a.test/1");
  ASSERT_FALSE(calls.empty());
  // The owner is "plugin:" followed by the plugin's id, so settings are asked for under the
  // plugin's own name.
  EXPECT_EQ(calls.back()["owner"], "plugin:sdkfix");
  // The run, the probe and the question each had a harness of their own, hence three leases taken
  // and three returned.
  EXPECT_EQ(leases.leased, 3);
  EXPECT_EQ(leases.released, 3);
}
