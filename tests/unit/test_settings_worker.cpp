#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "ipc_helpers.hpp"
#include "ks_core/messaging/methods.hpp"
#include "ks_core/plugins/harness.hpp"
#include "ks_core/settings/service.hpp"
#include "ks_core/storage/core_db.hpp"
#include "temp_folder.hpp"

namespace asio = boost::asio;
using namespace ks_core::settings;
using ks_core::messaging::CommonMethods;
using ks_sdk::SettingType;

namespace {

class NoLeases : public ks_core::plugins::Leases {
 public:
  ks_core::plugins::Lease lease(const ks_core::plugins::WorkerPlugin&) override { return {{}, [] {}}; }
};

ks_sdk::Manifest manifest(const std::string& id) {
  ks_sdk::Manifest m;
  m.id = id;
  SettingSection section;
  section.id = "login";
  ks_sdk::SettingField user;
  user.id = "user";
  user.type = SettingType::STRING;
  user.default_ = id == "setfix" ? "me" : "them";
  ks_sdk::SettingField secret;
  secret.id = id == "setfix" ? "token" : "password";
  secret.type = SettingType::SECRET;
  section.fields = {user, secret};
  m.global_settings = {section};
  return m;
}

}  // namespace

// A real worker under the harness asks through the common methods and this
// service: its own values, another plugin's without that plugin's secret, and
// a write of its own that names it as a reader to tell.
TEST(SettingsThroughAWorker, ReadsOwnAndOthersAndStoresItsOwn) {
  ks_test::TempFolder dir;
  auto db = ks_core::storage::core_db::open_core_db(dir.path());
  auto registry = built_in_registry();
  registry.add_manifest(manifest("setfix"));
  registry.add_manifest(manifest("other"));
  const auto box = ks_core::storage::SecretBox::for_install(dir.path());
  SettingsStore store(db, std::move(registry), box);
  store.set("plugin:setfix", Json{{"token", "t0ken"}});
  store.set("plugin:other", Json{{"password", "their-secret"}});
  SettingsService service(store);
  CommonMethods methods(service);
  methods.writes_through([&](std::string owner, Json values) -> asio::awaitable<std::set<std::string>> {
    co_return store.set(owner, values);
  });

  const std::string address = "probe:0123456789ab";
  NoLeases leases;
  ks_core::plugins::HarnessOptions options;
  options.engines = &leases;
  options.program = ks_test::core_bin();
  options.grace = {0.5, 0.5};
  options.home_dir = dir.path().string();
  options.rpc = [&](const std::string& method, const Json& params) -> asio::awaitable<Json> {
    co_return co_await methods.dispatch(method, params, address, owner_of("setfix"));
  };
  ks_core::plugins::WorkerHarness ask({"setfix", ks_test::fixture("settings_plugin.py")}, options);
  const Json answer = ks_test::run_on_loop([&]() -> asio::awaitable<Json> {
    co_return co_await ks_core::plugins::with_harness<Json>(
        ask, [&](ks_core::plugins::WorkerHarness& h) { return h.ask_about("https://a.test/", Json::object(), false); });
  });
  const Json seen = ks_sdk::read_json(answer["i18n"]["en"]["seen"].get<std::string>());
  EXPECT_EQ(seen["own"], (Json{{"user", "me"}, {"token", "t0ken"}}));
  EXPECT_EQ(seen["other"], (Json{{"user", "them"}}));  // that plugin's secret stays away
  EXPECT_EQ(seen["changed"], Json::array({"user"}));
  EXPECT_EQ(store.get("plugin:setfix", {"user"})["user"], "new-user");
  // The worker is now a reader of what it read, and only of that.
  EXPECT_EQ(service.recipients("plugin:setfix", {"user"}), std::vector<std::string>{address});
  EXPECT_EQ(service.recipients("plugin:other", {"password"}), std::vector<std::string>{});
  EXPECT_EQ(service.changes_for(address, "plugin:setfix", {"user", "token"}),
            (Json{{"token", "t0ken"}, {"user", "new-user"}}));
}

// A run's worker reads the core's settings and its own; the change the core
// then announces names exactly the keys it read, reaches it in the middle of
// its run without disturbing it, and a read after it gives the new values.
TEST(SettingsThroughAWorker, ARunHearsOfWhatItReadAndReadsTheNewValues) {
  ks_test::TempFolder dir;
  auto db = ks_core::storage::core_db::open_core_db(dir.path());
  auto registry = built_in_registry();
  registry.add_manifest(manifest("setfix"));
  const auto box = ks_core::storage::SecretBox::for_install(dir.path());
  SettingsStore store(db, std::move(registry), box);
  SettingsService service(store);
  CommonMethods methods(service);
  const Json max_runs_default = store.get("core", {"max_runs"})["max_runs"];

  const std::string address = "run:abcdef012345";
  NoLeases leases;
  ks_core::plugins::HarnessOptions options;
  options.address = address;
  options.engines = &leases;
  options.program = ks_test::core_bin();
  options.grace = {0.5, 0.5};
  options.home_dir = dir.path().string();
  options.rpc = [&](const std::string& method, const Json& params) -> asio::awaitable<Json> {
    co_return co_await methods.dispatch(method, params, address, owner_of("setfix"));
  };
  std::vector<std::string> worker_lines;
  options.log_sink = [&](std::string_view, std::string_view line) { worker_lines.emplace_back(line); };
  ks_core::plugins::StartArgs args;
  args.run_id = "abcdef012345";
  args.project_dir = dir.path();
  args.destination_root = dir.path();
  args.sources = {"https://a.test/"};

  std::vector<Json> told;  // the frames the core sends, as it sends them
  ks_core::plugins::WorkerHarness run({"setfix", ks_test::fixture("settings_plugin.py")}, options);
  const auto result = ks_test::run_on_loop([&]() -> asio::awaitable<ks_core::plugins::RunResult> {
    co_return co_await ks_core::plugins::with_harness<ks_core::plugins::RunResult>(
        run, [&](ks_core::plugins::WorkerHarness& h) -> asio::awaitable<ks_core::plugins::RunResult> {
          h.start(args);
          co_return co_await h.collect([&](const Json& record) {
            if (record.value("key", "") != "read") return;
            // Each owner's save, then its notice to the reader of a changed key.
            for (const auto& [owner, values] :
                 {std::pair<std::string, Json>{"core", Json{{"max_runs", 7}, {"worker_silence_timeout", 99.0}}},
                  std::pair<std::string, Json>{"plugin:setfix", Json{{"user", "new-user"}, {"token", "t"}}}}) {
              const auto changed = store.set(owner, values);
              for (const auto& to : service.recipients(owner, changed)) {
                ASSERT_EQ(to, address);
                told.push_back(Json{{"owner", owner}, {"values", service.changes_for(to, owner, changed)}});
                h.session().send_control("settings_changed", told.back());
              }
            }
            h.stop();
          });
        });
  });
  EXPECT_EQ(told, (std::vector<Json>{Json{{"owner", "core"}, {"values", {{"max_runs", 7}}}},
                                     Json{{"owner", "plugin:setfix"}, {"values", {{"user", "new-user"}}}}}));
  ASSERT_TRUE(result.outcome);
  EXPECT_EQ(result.result(), "stopped");
  const Json& seen = (*result.outcome)["params"];
  EXPECT_EQ(seen["before"], (Json{{"core", {{"max_runs", max_runs_default}}}, {"own", {{"user", "me"}}}}));
  EXPECT_EQ(seen["after"], (Json{{"core", {{"max_runs", 7}}}, {"own", {{"user", "new-user"}}}}));
  // A run's worker leaves the notice queued: no warning about an unknown action.
  for (const auto& line : worker_lines) EXPECT_EQ(line.find("settings_changed"), std::string::npos) << line;
}
