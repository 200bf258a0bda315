#include "ks_sdk/log.hpp"
#include "ks_sdk/transfer/client.hpp"
#include "ks_sdk/transfer/hosts.hpp"
#include "ks_sdk/transfer/walls.hpp"
#include "temp_folder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace ks_sdk;
using namespace ks_sdk::transfer;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void spill(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

struct Captured {
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> lines;
};

class CapturedLog {
 public:
  CapturedLog() {
    log::set_sink([this](auto, std::string_view logger, std::string_view message) {
      std::lock_guard guard(captured_.lock);
      captured_.lines.emplace_back(logger, message);
    });
  }
  ~CapturedLog() { log::set_sink({}); }
  std::vector<std::pair<std::string, std::string>> lines() {
    std::lock_guard guard(captured_.lock);
    return captured_.lines;
  }

 private:
  Captured captured_;
};

TEST(BotWall, TellsAChallengeFromAnOrdinaryRefusal) {
  struct Case {
    int status;
    Json headers;
    bool walled;
  };
  const std::vector<Case> cases = {
      {403, {{"content-type", "text/html; charset=utf-8"}}, true},
      {503, {{"server", "cloudflare"}}, true},
      {403, {{"cf-mitigated", "challenge"}}, true},
      {429, {{"content-type", "text/html"}}, false},
      {429, {{"server", "ddos-guard"}}, true},
      {403, {{"content-type", "application/json"}}, false},
      {404, {{"content-type", "text/html"}}, false},
      {500, {{"cf-mitigated", "challenge"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_walled(c.status, c.headers), c.walled) << c.status << c.headers.dump();

  EXPECT_TRUE(is_walled(PermanentError("download.http_status", {{"status", 403}, {"url", "u"}},
                                       {{"Content-Type", "text/html"}})));
  EXPECT_FALSE(is_walled(TransientError("download.connection", {{"url", "u"}, {"detail", "reset"}})));
  EXPECT_FALSE(is_walled(TransferError("download.http_status", {{"status", 403}})));
}

TEST(WireMemory, RemembersPerHostAndUsesOnlyTheClientsPresent) {
  WireMemory absent(false, true);
  EXPECT_EQ(absent.wire_for("https://IMG.gallery.test:8443/a.jpg"), WireKind::plain);
  EXPECT_EQ(absent.above(WireKind::plain), WireKind::browser);
  EXPECT_TRUE(absent.remember("https://img.gallery.test/a", WireKind::second, 403));
  EXPECT_EQ(absent.wire_for("http://img.gallery.test/b"), WireKind::plain);  // kept, not used
  EXPECT_TRUE(absent.remember("https://img.gallery.test/a", WireKind::browser, 403));
  EXPECT_FALSE(absent.remember("https://img.gallery.test/c", WireKind::browser, 403));
  EXPECT_EQ(absent.wire_for("http://img.gallery.test/b"), WireKind::browser);
  EXPECT_THROW(absent.wire_for("gallery.test/a.jpg"), InvalidHostPolicy);

  WireMemory present(true, false);
  EXPECT_EQ(present.above(WireKind::plain), WireKind::second);
  EXPECT_EQ(present.above(WireKind::second), std::nullopt);
}

TEST(WireMemory, IsWrittenBesideAndRenamedThenReadBack) {
  ks_test::TempFolder folder;
  const fs::path state = folder.path() / "plugins" / "gallery";
  WireMemory memory(true, true);
  memory.remember("https://a.test/x", WireKind::second, 403, "2026-11-02T10:00:00+00:00");
  memory.remember("https://b.test/x", WireKind::browser, std::nullopt, "2026-11-03T10:00:00+00:00");
  memory.save(state);
  EXPECT_FALSE(fs::exists(state / "wires.json.part"));
  const Json written = read_json(slurp(state / "wires.json"));
  EXPECT_EQ(written, Json::parse(R"({"version": 1, "hosts": {
      "a.test": {"wire": "second", "since": "2026-11-02T10:00:00+00:00", "status": 403},
      "b.test": {"wire": "browser", "since": "2026-11-03T10:00:00+00:00"}}})"));

  WireMemory again(true, true);
  again.load(state, *utc_text_seconds("2026-11-10T00:00:00+00:00"));
  EXPECT_EQ(again.to_json(), written);
  // A month on, both moves are forgotten and the hosts try the plain client again.
  WireMemory later(true, true);
  later.load(state, *utc_text_seconds("2026-12-20T00:00:00+00:00"));
  EXPECT_EQ(later.wire_for("https://a.test/"), WireKind::plain);
}

TEST(WireMemory, ABadFileIsAnEmptyMemory) {
  ks_test::TempFolder folder;
  CapturedLog log;
  const double now = *utc_text_seconds("2026-11-04T00:00:00Z");
  for (const std::string& text :
       {std::string("not json"), std::string("[1, 2]"), std::string("{\"hosts\": 3}"), std::string("\xEF\xBB\xBF{}"),
        std::string(R"({"hosts": {"a.test": {"wire": "teleport", "since": "2026-11-02T10:00:00+00:00"},
                                  "b.test": {"wire": "second", "since": "yesterday"},
                                  "c.test": "second"}})")}) {
    spill(folder.path() / "wires.json", text);
    WireMemory memory(true, true);
    EXPECT_NO_THROW(memory.load(folder.path(), now)) << text;
    EXPECT_EQ(memory.to_json()["hosts"], Json::object()) << text;
  }
  WireMemory missing;
  missing.load(folder.path() / "nowhere", now);
  EXPECT_EQ(missing.to_json()["hosts"], Json::object());
  EXPECT_FALSE(log.lines().empty());
}

TEST(SecondClient, IsAbsentHereAndSaidSoOnce) {
  client_testing::forget_load();
  CapturedLog log;
  boost::asio::io_context io;
  const Wires first = new_wires(io.get_executor());
  const Wires second = new_wires(io.get_executor());
  EXPECT_NE(first.plain, nullptr);
  EXPECT_EQ(first.second, nullptr);
  EXPECT_EQ(second.second, nullptr);
  EXPECT_FALSE(second_client_present());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, "ks_sdk.transfer.client");
  EXPECT_EQ(lines[0].second.rfind("the second HTTP client is unavailable, so walled hosts will stay walled: ", 0), 0u)
      << lines[0].second;
  EXPECT_NE(lines[0].second.find("libks_second_wire.so"), std::string::npos);
}

TEST(SecondClient, AComponentThatDoesNotLoadIsUnavailable) {
  ks_test::TempFolder folder;
  const fs::path broken = folder.path() / "libks_second_wire.so";
  spill(broken, "not a shared object");
  EXPECT_THROW(load_second_client_from(broken), SecondClientUnavailable);
  EXPECT_THROW(load_second_client_from(folder.path() / "missing.so"), SecondClientUnavailable);
}

}  // namespace
