// The worker's serving machinery against a recording outbox: the reader state,
// the control reader's sorting, rpc correlation and the run context's frames.
#include "ks_sdk/context.hpp"
#include "ks_sdk/plugin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using ks_sdk::Json;

namespace {

// Keeps what a context sends, one list per outbox method, so a test can tell a durable frame from
// a state record, a relay or a progress frame. Every method takes the lock, because the rpc test
// sends from eight threads and the ticker test reads the list under the same lock.
struct Recorder : ks_sdk::Outbox {
  std::mutex lock;
  std::vector<Json> durable, records, relays, progress;
  int flushes = 0;
  std::function<void(const Json&)> on_durable;

  void add_state(Json record) override {
    std::lock_guard g(lock);
    records.push_back(std::move(record));
  }
  void add_durable(Json frame) override {
    // The hook is copied under the lock and called after it is released. The mutex is not
    // recursive, so a hook that led to another send on this recorder would deadlock if the lock
    // were still held.
    std::function<void(const Json&)> hook;
    {
      std::lock_guard g(lock);
      // Copied rather than moved, since the hook below still needs the frame.
      durable.push_back(frame);
      hook = on_durable;
    }
    if (hook) hook(frame);
  }
  void add_relay(Json frame) override {
    std::lock_guard g(lock);
    relays.push_back(std::move(frame));
  }
  void set_progress(Json frame) override {
    std::lock_guard g(lock);
    progress.push_back(std::move(frame));
  }
  void flush_records() override {
    std::lock_guard g(lock);
    ++flushes;
  }
};

Json control(std::string action, Json extra = Json::object()) {
  Json frame = {{"class", "control"}, {"action", action}};
  // Extras are written last, so an extra named "class" or "action" would replace the default.
  for (auto& [k, v] : extra.items()) frame[k] = v;
  return frame;
}

}  // namespace

TEST(ReaderState, StopWithNobodyIsRememberedForTheNextContextOnly) {
  auto out = std::make_shared<Recorder>();
  ks_sdk::ReaderState state;
  // No context is set yet, so both requests return false. They leave a single pending stop, not a
  // count of two: the first context consumes it and the second starts unstopped.
  EXPECT_FALSE(state.request_stop());
  EXPECT_FALSE(state.request_stop());
  EXPECT_TRUE(state.stop_pending());
  auto first = std::make_shared<ks_sdk::ProbeContext>(out);
  state.set(first);
  EXPECT_TRUE(first->stopping());
  EXPECT_FALSE(state.stop_pending());
  auto second = std::make_shared<ks_sdk::ProbeContext>(out);
  state.set(second);
  EXPECT_FALSE(second->stopping());
  // With a context in place the stop reaches it at once, and the return value says so.
  EXPECT_TRUE(state.request_stop());
  EXPECT_TRUE(second->stopping());
}

TEST(ReaderState, LastViewerCountIsToldToRunContextsOnly) {
  auto out = std::make_shared<Recorder>();
  ks_sdk::ReaderState state;
  // Seen before any run exists; set() hands the count over afterwards.
  state.saw_viewers(3);
  auto run = std::make_shared<ks_sdk::RunContext>(out, "r1");
  state.set(run);
  EXPECT_EQ(run->viewers(), 3);
  // Detaches the run, so the next count reaches only the state until the run is set again.
  state.set(nullptr);
  state.saw_viewers(-2);
  // The state keeps the raw -2 while the run reports 0, so the negative count is raised to zero
  // only on its way to the run.
  EXPECT_EQ(state.viewers_seen(), -2);
  state.set(run);
  EXPECT_EQ(run->viewers(), 0);
}

TEST(ReadLoop, SortsFramesAndStopsTheContextAtTheEnd) {
  auto out = std::make_shared<Recorder>();
  ks_sdk::ReaderState state;
  ks_sdk::CommandQueue commands;
  auto run = std::make_shared<ks_sdk::RunContext>(out, "r1");
  state.set(run);
  // One frame per path through the sorter. The first has no class and is unreadable, the second
  // has a class other than control. The viewer count and the rpc result are dealt with by the
  // reader itself, while settings_changed and probe are queued. The result for "r-9" matches no
  // waiting call and must pass without a warning.
  std::vector<Json> frames = {
      {{"action", "probe"}},
      {{"class", "state"}},
      control("viewers", {{"count", "4"}}),
      control("settings_changed"),
      control("rpc_result", {{"request_id", "r-9"}, {"result", 1}}),
      control("probe", {{"request_id", "x"}}),
  };
  std::size_t i = 0;
  std::vector<std::string> warnings;
  // An empty optional marks the end of the stream. The reader then stops the current context,
  // which is what stopping() checks below.
  ks_sdk::read_loop([&]() -> std::optional<Json> { return i < frames.size() ? std::optional(frames[i++]) : std::nullopt; },
                    commands, state, [&](const std::string& w) { warnings.push_back(w); });
  EXPECT_EQ(warnings, (std::vector<std::string>{"ignoring an unreadable frame from the core",
                                                "ignoring a non-control frame from the core"}));
  EXPECT_EQ(run->viewers(), 4);
  EXPECT_TRUE(run->stopping());
  EXPECT_EQ(commands.take()->at("action"), "settings_changed");
  EXPECT_EQ(commands.take()->at("action"), "probe");
  // After the two queued commands, in arrival order, the ended queue gives an empty optional.
  EXPECT_FALSE(commands.take().has_value());
}

TEST(ReadLoop, FailureEndsTheReaderWithAWarning) {
  ks_sdk::ReaderState state;
  ks_sdk::CommandQueue commands;
  std::vector<std::string> warnings;
  // The source returns the same bad frame without end, so this test finishes only because the
  // failure on frame 1 ends the loop.
  ks_sdk::read_loop([]() -> std::optional<Json> { return control("viewers", {{"count", {1, 2}}}); }, commands, state,
                    [&](const std::string& w) { warnings.push_back(w); });
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 is a prefix test.
  EXPECT_EQ(warnings[0].rfind("reader stopped: ", 0), 0u);
  // The failure's place closes the line.
  EXPECT_TRUE(warnings[0].ends_with("viewer count is not a number\n  while handling frame 1, the control 'viewers'"))
      << warnings[0];
  EXPECT_FALSE(commands.take().has_value());
}

TEST(ViewerCount, ReadsWhatPythonsIntWould) {
  // Null counts as 0 and true as 1. Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives
  // -2. Text may have spaces around it but must hold a whole number: "1.5" throws although the
  // number 2.9 is accepted.
  EXPECT_EQ(ks_sdk::viewer_count(nullptr), 0);
  EXPECT_EQ(ks_sdk::viewer_count(true), 1);
  EXPECT_EQ(ks_sdk::viewer_count(2.9), 2);
  EXPECT_EQ(ks_sdk::viewer_count(-2.9), -2);
  EXPECT_EQ(ks_sdk::viewer_count(" 12 "), 12);
  EXPECT_EQ(ks_sdk::viewer_count(""), 0);
  EXPECT_THROW(ks_sdk::viewer_count("1.5"), std::invalid_argument);
}

TEST(ProbeContext, CallsAreCorrelatedUnderConcurrentThreads) {
  auto out = std::make_shared<Recorder>();
  auto ctx = std::make_shared<ks_sdk::ProbeContext>(out, 5.0);
  // Each request is answered from its own detached thread, so answers may come out of order or
  // before the caller has begun to wait. The thread holds its own copy of the context pointer,
  // which keeps the context alive until it is done. The id that was never issued must be ignored.
  out->on_durable = [&](const Json& frame) {
    const std::string id = frame["request_id"];
    std::thread([ctx, id, method = frame["method"].get<std::string>()] {
      ctx->resolve("never-issued", 0, nullptr);
      ctx->resolve(id, method + "/" + id, nullptr);
    }).detach();
  };
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 20; ++n) {
        const std::string method = "m" + std::to_string(t);
        const Json answer = ctx->call(method);
        // The answer repeats the method, which differs per thread, so an answer delivered to
        // another thread's call would fail this prefix check.
        if (answer.get<std::string>().rfind(method + "/r-", 0) == 0) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Eight threads with twenty calls each.
  EXPECT_EQ(good.load(), 160);
  EXPECT_EQ(out->durable.front()["params"], Json::object());
}

TEST(ProbeContext, RefusalAndTimeOutMessages) {
  auto out = std::make_shared<Recorder>();
  // No hook is set and the time allowed is zero, so the call gives up at once; the message shows
  // the limit with one decimal.
  auto ctx = std::make_shared<ks_sdk::ProbeContext>(out, 0.0);
  try {
    ctx->call("settings.get");
    FAIL();
  } catch (const ks_sdk::RpcError& error) {
    EXPECT_STREQ(error.what(), "the core did not answer settings.get within 0.0s");
  }
  auto answering = std::make_shared<ks_sdk::ProbeContext>(out, 5.0);
  // The hook runs inside add_durable, on the caller's own thread. The request must therefore be
  // registered before its frame is sent, or this refusal would find nobody to give itself to.
  out->on_durable = [&](const Json& frame) { answering->resolve(frame["request_id"], nullptr, ""); };
  try {
    answering->call("settings.put");
    FAIL();
  } catch (const ks_sdk::RpcError& error) {
    EXPECT_STREQ(error.what(), "settings.put: ");
  }
}

TEST(RunContext, FrameCarriesOnlyWhatIsThere) {
  auto out = std::make_shared<Recorder>();
  ks_sdk::RunContext ctx(out, "r1");
  // Comparing the dumped text also pins the order of the keys.
  EXPECT_EQ(ctx.frame().dump(), R"({"class":"progress","to":"core","rows":[]})");
  ctx.transfer("a", 10, std::nullopt);
  ctx.transfer("b", 5, 100);
  // A second report for "a" replaces the first but keeps its place ahead of "b".
  ctx.transfer("a", 20, 50);
  ctx.still_finding(true);
  // The callback is asked when a frame is built. An empty list leaves the key out, and so does a
  // callback that throws, which must not spoil the rest of the frame.
  ctx.watch_waiting([] { return Json::array(); });
  EXPECT_EQ(ctx.frame()["transfers"].dump(),
            R"([{"key":"a","downloaded":20,"total":50},{"key":"b","downloaded":5,"total":100}])");
  EXPECT_EQ(ctx.frame()["finding"], true);
  EXPECT_FALSE(ctx.frame().contains("waiting"));
  ctx.watch_waiting([]() -> Json { throw std::runtime_error("gates gone"); });
  EXPECT_FALSE(ctx.frame().contains("waiting"));
}

TEST(RunContext, AnOutcomeEmittedDirectlyFinishesTheRun) {
  auto out = std::make_shared<Recorder>();
  ks_sdk::RunContext ctx(out, "r1");
  ctx.emit({{"kind", "item"}});
  EXPECT_FALSE(ctx.finished());
  // Only the kind "outcome" marks the run finished, whatever its result; the item above did not.
  // Logging still works afterwards.
  ctx.emit({{"kind", "outcome"}, {"result", "failed"}});
  EXPECT_TRUE(ctx.finished());
  ctx.log("k");
  EXPECT_EQ(out->durable.back().dump(),
            R"({"class":"log","to":"core","key":"k","params":{},"category":null,"request_id":null})");
}

TEST(RunContext, AskPersonAnsweredAndNobody) {
  auto out = std::make_shared<Recorder>();
  auto ctx = std::make_shared<ks_sdk::RunContext>(out, "r7");
  try {
    // No viewer is present and the wait for one is zero, so the question fails as "nobody". It is
    // still relayed, as the event "asked", and uses up the first ask id.
    ctx->ask_person({{"text", "hi"}}, 0.0, 1.0);
    FAIL();
  } catch (const ks_sdk::NoAnswer& error) {
    EXPECT_EQ(error.reason(), "nobody");
    EXPECT_STREQ(error.what(), "nothing is watching run r7; nobody to ask");
  }
  ASSERT_EQ(out->relays.size(), 1u);
  EXPECT_EQ(out->relays[0]["payload"]["event"], "asked");
  ctx->viewers_changed(1);
  // ask_person blocks its caller, so the answer has to come from another thread. It must name
  // "q-2", the id of the second question; the pause gives the question time to be sent first.
  std::thread answer([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx->relayed({{"do", "answer"}, {"ask_id", "q-2"}, {"value", 5}});
  });
  const Json got = ctx->ask_person({{"text", "hi"}}, 1.0, 10.0);
  answer.join();
  EXPECT_EQ(got["value"], 5);
  EXPECT_EQ(out->relays[1]["payload"].dump(), R"({"event":"ask","ask_id":"q-2","text":"hi"})");
  try {
    // A viewer is present this time, so the zero in the last argument, the time allowed for an
    // answer, is what runs out.
    ctx->ask_person(Json::object(), 1.0, 0.0);
    FAIL();
  } catch (const ks_sdk::NoAnswer& error) {
    EXPECT_STREQ(error.what(), "nobody answered within 0s");
  }
}

TEST(BoardTicker, PushesOnlyChangesAndOnceMoreAtStop) {
  auto out = std::make_shared<Recorder>();
  std::atomic<int> value{0};
  // With a 10 ms interval several ticks pass during the 60 ms sleep, yet the unchanged value is
  // pushed once. The change to 1 is pushed either by a tick just before the stop or by stop()
  // itself, so the total is two in both cases.
  ks_sdk::BoardTicker ticker([&] { return Json{{"v", value.load()}}; }, out, 0.01);
  ticker.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  value = 1;
  ticker.stop();
  std::lock_guard g(out->lock);
  ASSERT_EQ(out->progress.size(), 2u);
  EXPECT_EQ(out->progress[0]["v"], 0);
  EXPECT_EQ(out->progress[1]["v"], 1);
}
