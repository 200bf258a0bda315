// The update check against the stand-in update service of the scripted
// local server: what it offers and announces, what counts as reached, what
// "updates.json" keeps across a restart, and the daily beat on a virtual
// clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "ks_core/updates/client.hpp"
#include "ks_core/updates/service_checker.hpp"
#include "ks_core/updates/state.hpp"
#include "log_capture.hpp"
#include "run_parts.hpp"
#include "support/test_server.hpp"
#include "temp_folder.hpp"

namespace {

namespace asio = boost::asio;
namespace up = ks_core::updates;
using ks_sdk::Json;

// The wall time at which each test starts. It is fixed, so that stored and reported times can be
// compared as text.
const ks_core::isotime::UtcTime NOON = *ks_core::isotime::parse_iso("2026-12-27T12:00:00+00:00");

// Runs one coroutine to its end and hands back its result, or throws its exception in the caller.
// loop.run() returns only when the loop has no work left, so it does not suit a test with a
// background task, which needs its own way of turning the loop.
template <class T>
T run(asio::io_context& loop, asio::awaitable<T> work) {
  std::optional<T> out;
  std::exception_ptr failed;
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { out = co_await std::move(work); },
      [&](std::exception_ptr error) { failed = error; });
  loop.run();
  // A loop that has run out of work counts as stopped, and the next run() would return at once
  // without this.
  loop.restart();
  if (failed) std::rethrow_exception(failed);
  return std::move(*out);
}

// The server is shared by the whole suite, so its record of requests spans tests and must be
// filtered by base address. The folder, loop, clocks and announcements are new for each test.
// Checkers made within one test share the folder, and so the state file.
class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new ks_test::TestServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  // The base address whose every question is answered with `status` and `body`.
  static std::string answering(int status, const std::string& body) {
    // The answer is part of the address, so no set-up on the server is needed. Equal answers give
    // equal bases, and their requests are then counted together.
    return server->url("/updates/answer/" + std::to_string(status) + "/" + ks_test::base64url(body));
  }
  // There is no notes_url, which reads back as empty, and critical is set to show that it is
  // carried through.
  static std::string feed(const std::string& version, const std::string& url = "https://k.test/get") {
    return Json{{"version", version}, {"release_date", "2026-12-20"}, {"url", url}, {"critical", true}}.dump();
  }
  // The questions that reached the stand-in under `base`.
  static std::vector<std::string> asked(const std::string& base) {
    // Cuts off scheme, host and port, since the server records paths only. The slash added when
    // comparing keeps one base from matching another that merely begins with the same text.
    const std::string prefix = base.substr(base.find("/updates/"));
    std::vector<std::string> out;
    for (const auto& request : Json::parse(ks_test::fetch(server->url("/_requests")))) {
      const std::string path = request["path"];
      if (path.rfind(prefix + "/", 0) == 0) out.push_back(path.substr(prefix.size()));
      if (path.rfind(prefix + "/", 0) == 0) {
        // Looked at on each counted request, so a test that calls asked() also checks that no
        // cookie was sent.
        EXPECT_FALSE(request["headers"].contains("cookie"));
      }
    }
    return out;
  }

  // Each call builds a new checker that reads updates.json from the same folder, so calling it
  // again within a test plays a restart, with another service or running version if wished.
  std::unique_ptr<up::ServiceChecker> make(const std::string& base, const std::string& current = "6.1.0") {
    up::CheckerParts parts;
    parts.current_version = current;
    // Read through the fixture when the checker asks, so a test can turn checking on or off while
    // the beat runs.
    parts.enabled = [this] { return switched_on; };
    parts.clock = &clock;
    parts.now = [this] { return now; };
    auto checker = std::make_unique<up::ServiceChecker>(loop.get_executor(), up::UpdateClient(base),
                                                        up::UpdateStateFile(install.path()), std::move(parts));
    // The callback needs the checker itself. The reference outlives the move out of this function
    // because moving a unique_ptr does not move the object it owns.
    up::ServiceChecker& held = *checker;
    checker->on_change([this, &held]() -> asio::awaitable<void> {
      // Keeps the whole status as it was at the moment of the announcement, not only the offer.
      announced.push_back(up::status_of(held));
      co_return;
    });
    return checker;
  }

  // Forced by default, so a second check soon after the first still asks the service.
  std::optional<up::UpdateInfo> check(up::ServiceChecker& checker, bool force = true) {
    return run(loop, checker.run_once(force));
  }

  Json stored() {
    std::ifstream in(install / "updates.json");
    return Json::parse(in);
  }

  static inline ks_test::TestServer* server = nullptr;
  ks_test::TempFolder install;
  asio::io_context loop;
  ks_sdk::VirtualClock clock;
  ks_core::isotime::UtcTime now = NOON;
  bool switched_on = true;
  std::vector<Json> announced;
};

TEST(UpdateFeed, ReadTolerantlyWithLinksOnlyOverTheWeb) {
  const auto full = up::read_feed(R"({"version": "6.2.0", "release_date": "2026-12-20", "url": "HTTPS://k.test/",
                                      "notes_url": "http://k.test/notes", "critical": true, "more": 1})");
  EXPECT_EQ(full, (up::UpdateInfo{"6.2.0", "2026-12-20", "HTTPS://k.test/", "http://k.test/notes", true}));
  // Only the version is required. A date of the wrong type, links that are not http or https and a
  // critical flag that is not a boolean fall back to empty or false without losing the offer.
  EXPECT_EQ(up::read_feed(R"j({"version": "7", "release_date": 5, "url": "javascript:alert(1)",
                              "notes_url": "file:///etc/passwd", "critical": "yes"})j"),
            (up::UpdateInfo{"7", "", "", "", false}));
  // The version must be a string with something in it, inside an object. A number such as 6 is not
  // converted.
  for (const char* unreadable : {R"({"version": ""})", R"({"version": 6})", R"({"release": "6.2.0"})", "[]",
                                 R"("6.2.0")", "not json", ""})
    EXPECT_EQ(up::read_feed(unreadable), std::nullopt) << unreadable;
}

TEST(UpdateFeed, TheQuestionCarriesOnlyVersionSystemAndNewness) {
  const up::UpdateClient client("http://h.test/base");
  const std::string words = "&os=" + up::os_word() + "&arch=" + up::arch_word();
  EXPECT_EQ(up::os_word(), "linux");
  // The plus sign has to be sent as %2B, since a bare one in a query is commonly read as a space.
  EXPECT_EQ(client.address("6.1.0+b", true), "http://h.test/base/v1/updates/kestrin?version=6.1.0%2Bb" + words + "&new=1");
  EXPECT_EQ(client.address("6.1.0", false), "http://h.test/base/v1/updates/kestrin?version=6.1.0" + words);

  ::setenv("KS_API_URL", "https://updates.test/api//", 1);
  // Both trailing slashes go, so that joining a path to the address does not double them.
  EXPECT_EQ(up::api_url(), "https://updates.test/api");
  ::setenv("KS_API_URL", "", 1);
  // Set but empty and not set at all give the same result, no service.
  EXPECT_EQ(up::api_url(), "");
  ::unsetenv("KS_API_URL");
  EXPECT_EQ(up::api_url(), "");
}

TEST_F(UpdateCheck, ANewerVersionIsOfferedAndAnnouncedOnce) {
  // The link is not a web link. The offer must stand all the same, with the link emptied.
  const std::string base = answering(200, feed("6.2.0", "javascript:alert(1)"));
  auto checker = make(base);
  EXPECT_EQ(up::status_of(*checker), Json::parse(R"({"current": "6.1.0", "latest": null, "enabled": true,
      "checked_at": "", "reachable": false})"));
  const auto offer = check(*checker);
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, (up::UpdateInfo{"6.2.0", "2026-12-20", "", "", true}));
  now += std::chrono::hours(1);
  // An hour later the same offer comes back. It is returned again and the check time moves to
  // 13:00, but there is no second announcement.
  EXPECT_EQ(check(*checker), offer);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["latest"]["version"], "6.2.0");
  EXPECT_EQ(checker->checked_at(), "2026-12-27T13:00:00+00:00");
  EXPECT_TRUE(checker->reachable());
  const std::vector<std::string> questions = asked(base);
  ASSERT_EQ(questions.size(), 2u);
  // Only the first question is marked as new, because that one reached the service.
  EXPECT_NE(questions[0].find("?version=6.1.0&os=linux&arch="), std::string::npos) << questions[0];
  EXPECT_TRUE(questions[0].ends_with("&new=1"));
  EXPECT_EQ(questions[1].find("new=1"), std::string::npos);
  EXPECT_EQ(stored(), Json::parse(R"({"last_check": "2026-12-27T13:00:00+00:00", "reachable": true,
      "latest": {"version": "6.2.0", "release_date": "2026-12-20", "url": "", "notes_url": "", "critical": true},
      "first_check_done": true})"));
}

TEST_F(UpdateCheck, WhatCountsAsReachedWithNoOffer) {
  // Each after an offer was known, so each answer also takes it away.
  const std::vector<std::pair<std::string, const char*>> answers = {
      {answering(200, feed("6.1.0")), "the same version"},
      {answering(200, feed("6.0.9")), "an older version"},
      {answering(500, feed("9.0.0")), "an error status"},
      {answering(200, "<html>not a feed</html>"), "an unreadable body"},
      {server->url("/updates/big/65537"), "a body over 64 KiB"},
  };
  for (const auto& [base, what] : answers) {
    // The offer is left behind by a checker that is gone by the next statement, so the checker
    // under test can know it only from updates.json.
    check(*make(answering(200, feed("6.2.0"))));
    announced.clear();
    auto checker = make(base);
    ASSERT_TRUE(checker->latest()) << what;
    // An answer that offers nothing still counts as reached. It removes the remembered offer and
    // announces that once, with latest as null. The error status carries a feed for 9.0.0 to show
    // that its body is not used.
    EXPECT_EQ(check(*checker), std::nullopt) << what;
    EXPECT_TRUE(checker->reachable()) << what;
    EXPECT_EQ(announced.size(), 1u) << what;
    EXPECT_EQ(announced.at(0)["latest"], nullptr) << what;
  }
  // 65536 bytes is exactly 64 KiB and is still read; one byte more, as in the last case above, is
  // not.
  auto largest = make(server->url("/updates/big/65536"));
  EXPECT_EQ(check(*largest)->version, "99.0.0");
}

TEST_F(UpdateCheck, AnUnreachedServiceKeepsTheKnownOffer) {
  check(*make(answering(200, feed("6.2.0"))));
  announced.clear();
  // Neither address gives an answer that can be trusted to mean "no update", so the known offer
  // must not be dropped.
  const std::vector<std::string> unreached = {
      "http://127.0.0.1:1/v",                    // refused
      server->url("/updates/away"),               // a redirect to plain http off this machine
  };
  for (const auto& base : unreached) {
    now += std::chrono::hours(2);
    auto checker = make(base);
    EXPECT_EQ(check(*checker)->version, "6.2.0") << base;
    EXPECT_FALSE(checker->reachable()) << base;
    // The time of the check moves on even when nothing was reached: 14:00 for the first address
    // and 16:00 for the second.
    EXPECT_EQ(checker->checked_at(), ks_core::isotime::format_utc(now)) << base;
    EXPECT_TRUE(announced.empty()) << base;
  }
  EXPECT_EQ(asked(server->url("/updates/away")).size(), 1u);
}

// The time-out is the whole question's: a service that answers after it is
// not reached, and one that trickles its answer was reached but offers nothing.
TEST_F(UpdateCheck, TheTimeOutBoundsTheWholeQuestion) {
  // The first service answers after 1.6 seconds, past the 1.0 second limit set below. The bound of
  // 1.5 lies between the two, so waiting for the late answer would fail the test.
  const std::vector<std::pair<std::string, bool>> cases = {{server->url("/updates/late/1.6"), false},
                                                           {server->url("/updates/trickle"), true}};
  for (const auto& [base, reached] : cases) {
    const up::UpdateClient client(base, std::string(up::PRODUCT_ID), 1.0);
    const auto started = std::chrono::steady_clock::now();
    const up::Answer answer = run(loop, client.ask("6.1.0", false));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 1.5) << base;
    EXPECT_EQ(answer.reached, reached) << base;
    EXPECT_FALSE(answer.feed) << base;
  }
}

TEST_F(UpdateCheck, NewIsSentUntilACheckFirstReachesTheService) {
  check(*make("http://127.0.0.1:1/v"));
  // A check that reaches nothing is stored but does not count as the first.
  EXPECT_EQ(stored()["first_check_done"], false);
  const std::string base = answering(404, "gone");
  // A 404 counts as reached, so this question is the last one marked as new and the next checker,
  // reading the file, leaves the mark out.
  check(*make(base));
  check(*make(base));
  const auto questions = asked(base);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_TRUE(questions[0].ends_with("&new=1"));
  EXPECT_FALSE(questions[1].ends_with("&new=1"));
}

TEST_F(UpdateCheck, TheStateIsReadBackAfterARestart) {
  check(*make(answering(200, feed("6.2.0"))));
  const auto again = make(answering(200, feed("6.2.0")));
  // No check has been made by this checker: the offer, time and reachability all come from the
  // file.
  EXPECT_EQ(again->latest()->version, "6.2.0");
  EXPECT_EQ(again->checked_at(), "2026-12-27T12:00:00+00:00");
  EXPECT_TRUE(again->reachable());
  // The running version has caught up with the remembered offer.
  const auto updated = make(answering(200, feed("6.2.0")), "6.2.0");
  // 6.2.0 is no longer newer than the running version, so it is not offered.
  EXPECT_EQ(updated->latest(), std::nullopt);
  // Back on 6.1.0 the offer does not return, which shows that it was removed from the file and not
  // just hidden.
  EXPECT_EQ(make(answering(200, feed("6.2.0")), "6.1.0")->latest(), std::nullopt);

  // JSON cut short, valid JSON that is not an object, and bytes that are not UTF-8. Each must lead
  // to the same state as a first start.
  for (const char* damaged : {"{\"last_check\": ", "[1, 2]", "\xff\xfe"}) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the next checker reads it.
    std::ofstream(install / "updates.json", std::ios::trunc) << damaged;
    ks_test::LogCapture log("ks_core.updates.checker");
    const auto fresh = make(answering(200, feed("6.2.0")));
    EXPECT_EQ(up::status_of(*fresh), Json::parse(R"({"current": "6.1.0", "latest": null, "enabled": true,
        "checked_at": "", "reachable": false})"));
    // The message is matched in two pieces because the reason between the brackets differs with
    // the damage.
    ASSERT_EQ(log.count("the update state could not be read ("), 1u) << damaged;
    EXPECT_EQ(log.count("); starting fresh"), 1u);
  }
}

TEST_F(UpdateCheck, WithoutAServiceNothingIsAskedAndTheLogSaysSoOnce) {
  ks_test::LogCapture log("ks_core.updates.checker");
  auto checker = make("");
  // With an empty base neither a forced nor an unforced check does anything: no time is recorded
  // and no file is written. Two checks share one log line.
  EXPECT_EQ(check(*checker), std::nullopt);
  EXPECT_EQ(check(*checker, false), std::nullopt);
  EXPECT_EQ(checker->checked_at(), "");
  EXPECT_FALSE(checker->reachable());
  EXPECT_FALSE(std::filesystem::exists(install / "updates.json"));
  EXPECT_EQ(log.count("no update service is configured (KS_API_URL is not set)"), 1u);
}

TEST_F(UpdateCheck, TheBeatReadsTheSwitchAndChecksOnceADay) {
  // A base no other test asks.
  const std::string base = answering(200, feed("6.3.0"));
  auto checker = make(base);
  // Turns the loop until `work` is done; the beat's task sleeps on meanwhile.
  const auto drive = [&](asio::awaitable<void> work) {
    bool done = false;
    std::exception_ptr failed;
    asio::co_spawn(loop, std::move(work), [&](std::exception_ptr error) {
      failed = error;
      done = true;
    });
    // Short turns are used because the beat's task stays alive after the work is done. The limit
    // of 3000 turns of 10 ms stops a hang after about 30 seconds.
    for (int turns = 0; !done && turns < 3000; ++turns) loop.run_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    if (failed) std::rethrow_exception(failed);
  };
  // Until the beat sleeps again, having asked `questions` in all.
  const auto settle = [&](std::size_t questions) {
    for (int turns = 0; turns < 1000; ++turns) {
      // Turning the loop comes before looking, so that a beat woken by the clock can run before
      // its sleep is tested. Being asleep again is what shows that the beat has finished its
      // round.
      loop.run_for(std::chrono::milliseconds(10));
      if (clock.sleepers() == 1 && asked(base).size() >= questions) break;
    }
    return asked(base).size();
  };
  switched_on = false;
  // The lambda is a temporary, and its coroutine uses the captures through it. That holds because
  // drive() finishes the work before this statement ends.
  drive([&]() -> asio::awaitable<void> {
    co_await checker->start();
    co_await checker->start();  // a second start is none
  }());
  EXPECT_EQ(settle(0), 0u);
  // The virtual clock has not moved yet, so the first deadline is one beat from zero. Being
  // switched off does not end the task: it sleeps on and looks at the switch again at each beat.
  EXPECT_EQ(clock.next_deadline(), up::BEAT);
  clock.advance(up::BEAT);
  EXPECT_EQ(settle(0), 0u);

  // Nothing is restarted here. The next beat sees the switch on and, with no check made so far,
  // asks at once.
  switched_on = true;
  clock.advance(up::BEAT);
  EXPECT_EQ(settle(1), 1u);
  EXPECT_EQ(announced.size(), 1u);
  // Not due again within the day: the loop looks every hour.
  now += std::chrono::hours(23);
  // Two clocks are at work: clock wakes the beat, while now decides whether a check is due. At 23
  // hours the beat wakes and asks nothing; one hour more makes it a full day and the second
  // question goes out.
  clock.advance(up::BEAT);
  EXPECT_EQ(settle(1), 1u);
  now += std::chrono::hours(1);
  clock.advance(up::BEAT);
  EXPECT_EQ(settle(2), 2u);
  // A single sleeper shows that the second start() did not add another task.
  EXPECT_EQ(clock.sleepers(), 1u);

  drive([&]() -> asio::awaitable<void> {
    co_await checker->stop();
    co_await checker->stop();
  }());
  // Stopping ends the sleeping task itself, without the clock having to reach its deadline, and a
  // second stop() does no harm.
  EXPECT_EQ(clock.sleepers(), 0u);
}

}  // namespace
