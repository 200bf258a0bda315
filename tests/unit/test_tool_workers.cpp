// The long-lived tool workers, against real plugin workers started through
// the built ks-core.

#include "ipc_helpers.hpp"
#include "ks_core/plugins/tool_workers.hpp"
#include "temp_folder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace ks_core::plugins;
namespace asio = boost::asio;
using ks_sdk::Json;

namespace {

using ks_test::CountingLeases;

// Builds a new object each time, so the pool tests compare manifests by content, not by identity.
ks_sdk::Manifest manifest(const std::string& entry = "toolbox.py") { return ks_test::tool_plugin("toolbox", entry); }

// What one test's workers share: the home folder they write to, the counted leases and a record of
// the calls they make back. The options hold pointers into it, so a Bench must outlive the workers
// made from it.
struct Bench {
  ks_test::TempFolder home{"ks-tools"};
  CountingLeases leases;
  std::vector<std::pair<std::string, Json>> rpc_calls;
  ToolWorkerOptions options() {
    ToolWorkerOptions o;
    o.home_dir = home.path();
    o.engines = &leases;
    o.program = ks_test::core_bin();
    o.grace = {0.5, 0.5};
    o.rpc_handler = [this](const std::string& method, const Json& params) -> asio::awaitable<Json> {
      // Recorded first, then answered with a fixed value that the "setting" call is expected to
      // return.
      rpc_calls.emplace_back(method, params);
      co_return Json{{"k", "v"}};
    };
    return o;
  }
  // Lines "<pid> <request>" the workers wrote, in order.
  std::vector<std::pair<std::string, std::string>> served() const {
    // Read afresh from disk on each call; before a worker has written anything the result is
    // empty.
    std::vector<std::pair<std::string, std::string>> lines;
    std::ifstream in(home.path() / "served.txt");
    for (std::string line; std::getline(in, line);) {
      // Only the first blank separates: "123 slow 1" gives "123" and "slow 1". Trailing blanks are
      // cut below, so a request logged without a number compares as its bare name.
      const auto blank = line.find(' ');
      std::string what = line.substr(blank + 1);
      while (!what.empty() && what.back() == ' ') what.pop_back();
      lines.emplace_back(line.substr(0, blank), what);
    }
    return lines;
  }
};

asio::awaitable<void> pause(double seconds) {
  // Suspends this coroutine only. A blocking sleep would also stop the loop that carries the
  // workers' traffic.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits until the worker has taken up `request`: a condition, not a time.
asio::awaitable<void> until_served(const Bench& bench, const std::string& request) {
  // 3000 rounds of 10 ms give the worker about 30 seconds at least; then the helper throws, so a
  // stuck worker fails the test and does not hang it.
  for (int i = 0; i < 3000; ++i) {
    for (const auto& [pid, what] : bench.served())
      if (what == request) co_return;
    co_await pause(0.01);
  }
  throw std::runtime_error("the worker never took up " + request);
}

struct Failure {
  std::string kind;
  std::string code;
  std::string text;
};

// The failure a call ends with.
template <class F>
asio::awaitable<Failure> failure_of(F body) {
  // `body` is taken by value, so the callable lives in this coroutine's frame while it is
  // suspended. Normal completion gives the kind "none"; an exception of a type not listed passes
  // through and fails the test.
  try {
    co_await body();
  } catch (const WorkerUnavailable& e) {
    co_return Failure{std::string("WorkerUnavailable"), e.code(), std::string(e.what())};
  } catch (const WorkerDied& e) {
    co_return Failure{std::string("WorkerDied"), e.code(), std::string(e.what())};
  } catch (const WorkerStopped& e) {
    co_return Failure{std::string("WorkerStopped"), e.code(), std::string(e.what())};
  } catch (const ListTimeout& e) {
    co_return Failure{std::string("ListTimeout"), std::string(), std::string(e.what())};
  }
  co_return Failure{std::string("none"), std::string(), std::string()};
}

// One call whose answer lands in `out`; the last of `pending` wakes `all`.
asio::awaitable<void> call_into(std::shared_ptr<ToolWorker> worker, std::string tool, int n, Json* out, int* pending,
                                asio::steady_timer* all) {
  // The shared pointer keeps the worker alive for this detached coroutine. `out`, `pending` and
  // `all` are plain pointers, so the caller must not leave before the count reaches zero.
  Json arguments = {{"n", n}, {"seconds", 0.05}};
  *out = co_await worker->call(tool, std::move(arguments), "uk", "Claude 1.0");
  if (--*pending == 0) all->cancel();
}

}  // namespace

TEST(ToolWorkers, StartLazilyListInEnglishAndServeCallsInTurnWithTheCallersLocale) {
  Bench bench;
  int made = 0;
  ToolWorkers pool([&](const ks_sdk::Manifest& m) {
    ++made;
    return std::make_shared<ToolWorker>(m, bench.options());
  });
  auto worker = pool.of(manifest());
  // An equal manifest gets the same worker, and the factory ran once.
  EXPECT_EQ(pool.of(manifest()), worker);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(worker->address(), "tools:toolbox");
  // Making a worker starts no process and takes no lease; the first request does both.
  EXPECT_FALSE(worker->running());
  EXPECT_EQ(bench.leases.leased, 0);

  // Sized beforehand, because the spawned calls keep pointers to the elements and growth would
  // move them.
  std::vector<Json> answers(4);
  ks_test::run_on_loop([&]() -> asio::awaitable<void> {
    Json listing = co_await worker->tools();
    EXPECT_EQ(listing["instructions"], "Use echo.");
    EXPECT_EQ(listing["tools"].size(), 2u);
    auto executor = co_await asio::this_coro::executor;
    int pending = 4;
    // A timer that never expires by itself serves as an event: the last call to finish cancels it.
    asio::steady_timer all(executor, asio::steady_timer::time_point::max());
    // All four are spawned at once, three slow ones and then a quick echo. The served order
    // checked below shows that the echo did not overtake them.
    for (int n = 1; n <= 4; ++n)
      asio::co_spawn(executor, call_into(worker, n == 4 ? "echo" : "slow", n, &answers[n - 1], &pending, &all),
                     asio::detached);
    boost::system::error_code ec;
    // The cancel ends the wait with an error; redirect_error stores it in `ec` so that it is not
    // thrown.
    co_await all.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // While this call is open the worker asks the core for a setting, so requests must flow both
    // ways at once.
    Json seen = co_await worker->call("setting", Json::object(), "en", "");
    EXPECT_EQ(seen["result"]["seen"], (Json{{"k", "v"}}));
    // Closing ends the process, so the lease counts below are final.
    co_await pool.close();
  });
  EXPECT_EQ(answers[0]["result"]["n"], 1);
  EXPECT_EQ(answers[3]["result"]["locale"], "uk");
  EXPECT_EQ(answers[3]["result"]["client"], "Claude 1.0");
  const auto served = bench.served();
  std::vector<std::string> order;
  for (const auto& [pid, what] : served) {
    order.push_back(what);
    EXPECT_EQ(pid, served.front().first);  // one process served them all
  }
  EXPECT_THAT(order, testing::ElementsAre("tools", "slow 1", "slow 2", "slow 3", "echo 4", "setting"));
  ASSERT_EQ(bench.rpc_calls.size(), 1u);
  EXPECT_EQ(bench.rpc_calls[0].first, "settings.get");
  EXPECT_EQ(bench.leases.leased, 1);
  EXPECT_EQ(bench.leases.released, 1);
}

TEST(ToolWorkers, AWorkerThatDiesMidCallFailsThatCallAndTheNextStartsAfresh) {
  Bench bench;
  auto worker = std::make_shared<ToolWorker>(manifest(), bench.options());
  ks_test::run_on_loop([&]() -> asio::awaitable<void> {
    auto failed = co_await failure_of(
        [&]() -> asio::awaitable<void> { co_await worker->call("die", Json::object(), "en", ""); });
    EXPECT_EQ(failed.kind, "WorkerDied");
    EXPECT_EQ(failed.code, "INTERNAL");
    EXPECT_EQ(failed.text, "toolbox: the tool worker exited with the call unanswered");
    // The same object serves again with no reset: the call finds no process and starts one.
    Json echo = co_await worker->call("echo", Json::object(), "en", "");
    EXPECT_TRUE(echo["result"].contains("pid"));
    co_await worker->stop();
  });
  const auto served = bench.served();
  ASSERT_EQ(served.size(), 2u);
  EXPECT_NE(served[0].first, served[1].first);
  // One lease per process, and the first came back although its process died unasked.
  EXPECT_EQ(bench.leases.leased, 2);
  EXPECT_EQ(bench.leases.released, 2);
}

TEST(ToolWorkers, AWorkerThatNeverStartsIsGivenUpOnAfterFiveStarts) {
  Bench bench;
  auto worker = std::make_shared<ToolWorker>(manifest("no_start.py"), bench.options());
  std::vector<Failure> failures;
  ks_test::run_on_loop([&]() -> asio::awaitable<void> {
    // Seven tries: five real starts that fail, then two that are refused without a start.
    for (int i = 0; i < 7; ++i)
      failures.push_back(co_await failure_of([&]() -> asio::awaitable<void> { co_await worker->tools(); }));
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(failures[i].kind, "WorkerUnavailable");
    EXPECT_EQ(failures[i].code, "PLUGIN_UNAVAILABLE");
    EXPECT_THAT(failures[i].text, testing::StartsWith("toolbox: the tool worker did not start: "));
  }
  for (int i = 5; i < 7; ++i)
    EXPECT_EQ(failures[i].text,
              "toolbox: the tool worker was started 5 times without answering; restart Kestrin to try again");
  // The refused tries took no lease, and each failed start gave its own back.
  EXPECT_EQ(bench.leases.leased, 5);
  EXPECT_EQ(bench.leases.released, 5);
}

TEST(ToolWorkers, AStopAnswersTheCallInFlightAtOnceAndTheNextCallStartsAgain) {
  Bench bench;
  auto worker = std::make_shared<ToolWorker>(manifest(), bench.options());
  ks_test::run_on_loop([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Runs side by side with `stopping` through && below. As `stopping` yields nothing, the
    // combined result is just this Failure.
    auto waiting = [&]() -> asio::awaitable<Failure> {
      co_return co_await failure_of(
          [&]() -> asio::awaitable<void> { co_await worker->call("wait", Json::object(), "en", ""); });
    };
    auto stopping = [&]() -> asio::awaitable<void> {
      // Waits until the process has the call, so the stop hits one in flight and not one still
      // queued.
      co_await until_served(bench, "wait");
      co_await worker->stop();
    };
    auto failure = co_await (waiting() && stopping());
    EXPECT_EQ(failure.kind, "WorkerStopped");
    EXPECT_EQ(failure.code, "AGENT_STOPPED");
    EXPECT_EQ(failure.text, "the person stopped the agent");
    EXPECT_FALSE(worker->running());
    // A stop is not final, unlike the five failed starts: the next call starts a new process.
    co_await worker->call("echo", Json::object(), "en", "");
    EXPECT_TRUE(worker->running());
    bool asked = false;
    auto refused = co_await failure_of([&]() -> asio::awaitable<void> {
      // The assignment is also the returned value, so the callable both notes that it was asked
      // and answers true, which ends the call as stopped.
      co_await worker->call("echo", Json::object(), "en", "", [&] { return asked = true; });
    });
    EXPECT_TRUE(asked);
    EXPECT_EQ(refused.code, "AGENT_STOPPED");
    co_await worker->stop();
  });
  // One process for the stopped call and one for the echo; the refused call started none.
  EXPECT_EQ(bench.leases.leased, 2);
  EXPECT_EQ(bench.leases.released, 2);
}

TEST(ToolWorkers, ARetiredWorkerAnswersItsCallInFlightThenEnds) {
  Bench bench;
  ToolWorkers pool([&](const ks_sdk::Manifest& m) { return std::make_shared<ToolWorker>(m, bench.options()); });
  auto worker = pool.of(manifest());
  Json answer;
  ks_test::run_on_loop([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer done(executor, asio::steady_timer::time_point::max());
    // The lambda is handed over uncalled, so asio keeps it, and with it the captures, alive while
    // the coroutine runs.
    asio::co_spawn(executor, [&]() -> asio::awaitable<void> {
      Json arguments = {{"n", 1}, {"seconds", 0.3}};
      answer = co_await worker->call("slow", std::move(arguments), "en", "");
      done.cancel();
    }, asio::detached);
    // Retiring has to find the call already in flight, or the test would not show that it is still
    // answered.
    co_await until_served(bench, "slow 1");
    // The same manifest stays; a changed one goes.
    pool.retire_changed([](const std::string&) { return std::optional<ks_sdk::Manifest>(manifest()); });
    EXPECT_EQ(pool.of(manifest()), worker);
    ks_sdk::Manifest changed = manifest();
    changed.version = "2.0";
    // A different version alone is enough to count as changed.
    pool.retire_changed([&](const std::string&) { return std::optional<ks_sdk::Manifest>(changed); });
    EXPECT_NE(pool.of(manifest()), worker);
    boost::system::error_code ec;
    // First the answer arrives, then the loop below waits for the process to end: retiring must
    // not cut the call short.
    co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    while (worker->running()) co_await pause(0.01);
  });
  EXPECT_EQ(answer["result"]["n"], 1);
  // The replacement worker was made by pool.of but never called, so it took no lease.
  EXPECT_EQ(bench.leases.leased, 1);
  EXPECT_EQ(bench.leases.released, 1);
}

TEST(ToolWorkers, ACallWhoseCallerLeftHoldsTheWorkerOnlyUpToTheOrphanLimit) {
  Bench bench;
  auto options = bench.options();
  options.orphaned_call_limit = 0.5;
  auto worker = std::make_shared<ToolWorker>(manifest(), options);
  ks_test::run_on_loop([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto hang = [&]() -> asio::awaitable<void> {
      co_await worker->call("hang", Json::object(), "en", "");
    };
    auto give_up = [&]() -> asio::awaitable<void> { co_await until_served(bench, "hang"); };
    // || cancels the side that is still running once the other is done. give_up ends as soon as
    // the worker has the call, so the caller leaves while the process is still busy with it.
    co_await (hang() || give_up());
    // The late answer is nobody's; the next call waits for the orphan's end.
    Json echo = co_await worker->call("echo", Json::object(), "en", "");
    EXPECT_TRUE(echo.contains("result"));
    co_await worker->stop();
  });
  const auto served = bench.served();
  ASSERT_EQ(served.size(), 2u);
  // The echo ran in another process: the abandoned one was ended after the half-second limit set
  // above.
  EXPECT_NE(served[0].first, served[1].first);
  EXPECT_EQ(bench.leases.released, 2);
}

TEST(ToolWorkers, AListingThatRunsOutEndsASilentWorkerButNotOneBusyElsewhere) {
  Bench bench;
  auto options = bench.options();
  // Shorter than the 1.5 second call below, so a listing queued behind that call runs out of time
  // first.
  options.list_timeout = 0.5;
  auto worker = std::make_shared<ToolWorker>(manifest(), options);
  ks_test::run_on_loop([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // Busy with a call: the listing's wait runs out in the queue.
    Json answer;
    auto slow = [&]() -> asio::awaitable<void> {
      Json arguments = {{"n", 1}, {"seconds", 1.5}};
      answer = co_await worker->call("slow", std::move(arguments), "en", "");
    };
    auto listing = [&]() -> asio::awaitable<Failure> {
      co_await until_served(bench, "slow 1");
      co_return co_await failure_of([&]() -> asio::awaitable<void> { co_await worker->tools(); });
    };
    auto queued = co_await (slow() && listing());
    EXPECT_EQ(answer["result"]["n"], 1);
    EXPECT_EQ(queued.kind, "ListTimeout");
    // The listing had not reached the process, so its silence proves nothing and the process is
    // kept.
    EXPECT_TRUE(worker->running());
    // Asked and silent: that process is ended.
    std::ofstream(bench.home.path() / "mute") << "";
    // With the "mute" file in place the idle worker gets the listing and does not answer, so this
    // timeout ends the process.
    auto silent = co_await failure_of([&]() -> asio::awaitable<void> { co_await worker->tools(); });
    EXPECT_EQ(silent.kind, "ListTimeout");
    EXPECT_FALSE(worker->running());
    co_await worker->stop();
  });
  // One lease covers both halves: the busy process survived the first timeout and was the one
  // ended by the second.
  EXPECT_EQ(bench.leases.leased, 1);
  EXPECT_EQ(bench.leases.released, 1);
}
